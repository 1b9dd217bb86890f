// The native window, loaded with dlopen by the desktop module.
extern "C" int varnel_open_window(const char*, const char*, int, int, const char*) { return 2; }
