// The native window: a GTK window holding one WebKit web view. Built as a
// module of its own and loaded at run time, so the program still serves its
// page where WebKitGTK is not installed.
#include "window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_object_unref(context);
    if (view == nullptr) return VARNEL_WINDOW_FAILED;
    GdkRGBA colour;
    if (gdk_rgba_parse(&colour, background)) {
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &colour);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(window);
    gtk_main();
    return VARNEL_WINDOW_CLOSED;
}
