#pragma once
// The one symbol of libvarnel_window.so, loaded with dlopen so that the
// program itself never links GTK or WebKit.
extern "C" {

// Opens one window on the calling (main) thread, loads `url` in a web view and
// returns when the window has been closed.
// Returns VARNEL_WINDOW_CLOSED after the window closed, VARNEL_WINDOW_NO_DISPLAY
// when no display can be opened (nothing was shown), VARNEL_WINDOW_FAILED when
// the window could not be made.
enum { VARNEL_WINDOW_CLOSED = 0, VARNEL_WINDOW_FAILED = 1, VARNEL_WINDOW_NO_DISPLAY = 2 };
typedef int (*varnel_open_window_fn)(const char* url, const char* title, int width, int height,
                                     const char* background);
int varnel_open_window(const char* url, const char* title, int width, int height, const char* background);

}  // extern "C"
