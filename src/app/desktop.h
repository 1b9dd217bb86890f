#pragma once
// The program's start: the service on a background thread and the window on
// the main thread. GTK and WebKit are loaded at run time from
// libvarnel_window.so, beside the executable (PREFIX/lib/varnel installed).
#include <filesystem>
#include <string>

namespace varnel::desktop {

// Takes the home folder's one-Varnel lock, starts the service with
// server::background(first_port) and the stop watcher, and shows the service
// in a window titled "Varnel" (1100x760, background #04181C); returns when the
// window is closed and no send is in flight any more (waiting a bounded time
// for one to write its records; the watcher fires nothing new meanwhile).
// Without the window library, WebKitGTK or a display it prints "The window
// library is not installed. Open {url}" and serves until the process is
// stopped. Throws std::runtime_error("Varnel is already running at
// {address}.") when another Varnel holds the home folder,
// std::runtime_error("No free local port for Varnel") when no port binds,
// and std::runtime_error("The window could not be opened.") when the window
// library loads but cannot make the window. `first_port` 0 binds any free
// port (tests, which must leave 4371-4390 to a Varnel already running).
void main(int first_port = 4371);

// The headless mode of varnel-serve: takes the home folder's lock, binds this
// one port, starts the stop watcher, prints "Varnel is at {address}" on
// standard output and serves on the calling thread until the process is
// stopped. Throws as main() for another Varnel, and when the port cannot be
// bound (nothing printed then).
void headless(int port);

enum class WindowEnd { closed, unavailable };

// Runs a window on `url` with the window library at `library` until it is
// closed (closed), or gives unavailable at once when the library, one of its
// dependencies or a display is missing. Throws std::runtime_error("The window
// could not be opened.") when the library loads but fails. Main thread only.
[[nodiscard]] WindowEnd _window(const std::filesystem::path& library, const std::string& url);

// libvarnel_window.so in the running executable's folder, or in
// ../lib/varnel from it when installed, as an absolute path (dlopen then does
// not depend on the search path).
[[nodiscard]] std::filesystem::path _window_library();

}  // namespace varnel::desktop
