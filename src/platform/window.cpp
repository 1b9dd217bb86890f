// The native window: a GTK window holding one WebKit web view. Built as a
// module of its own and loaded at run time, so the program still serves its
// page where WebKitGTK is not installed.
#include "window.h"

#include <cstring>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

// The page's own desktop notifications (a watcher's close, a crossed stop
// nothing closed) are allowed; every other request of any page is refused,
// as it was before there was a handler.
gboolean _on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer own_url) {
    const char* at = webkit_web_view_get_uri(view);
    const char* own_text = static_cast<const char*>(own_url);
    const std::size_t length = std::strlen(own_text);
    const bool own = at != nullptr && length > 0 && std::strncmp(at, own_text, length) == 0 &&
                     (at[length] == '\0' || at[length] == '/' || own_text[length - 1] == '/');
    if (own && WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

// Granted before the page loads, so that it need not ask.
void _on_initialize_notifications(WebKitWebContext* context, gpointer own_url) {
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(static_cast<const char*>(own_url));
    GList* allowed = g_list_append(nullptr, origin);
    webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
    g_list_free(allowed);
    webkit_security_origin_unref(origin);
}

}  // namespace

extern "C" int varnel_open_window(const char* url, const char* title, int width, int height,
                                  const char* background) {
    // GTK would otherwise switch the process to the desktop's locale, and
    // number formatting elsewhere must not follow it.
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) return VARNEL_WINDOW_NO_DISPLAY;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr) return VARNEL_WINDOW_FAILED;
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);

    // Nothing of the page is kept between runs: no cookies, no stored data.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    g_signal_connect(context, "initialize-notification-permissions", G_CALLBACK(_on_initialize_notifications),
                     const_cast<char*>(url));
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_object_unref(context);
    if (view == nullptr) return VARNEL_WINDOW_FAILED;
    GdkRGBA colour;
    if (gdk_rgba_parse(&colour, background)) {
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &colour);
    }
    g_signal_connect(view, "permission-request", G_CALLBACK(_on_permission), const_cast<char*>(url));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(window);
    gtk_main();
    return VARNEL_WINDOW_CLOSED;
}
