#include "app/desktop.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "platform/termination.h"
#include "platform/window.h"
#include "records/home.h"
#include "records/instance.h"
#include "service/server.h"
#include "trade/engine.h"
#include "trade/session.h"
#include "watcher/watcher.h"

namespace varnel::desktop {
namespace {

// How long a closed window waits for a send in flight: a few seconds beyond
// the order client's worst case (its reads, then the order, 20 s each).
constexpr std::chrono::seconds SENDS_GRACE{45};

// Nothing new fires while the program ends, and an order already on its way
// (from a click or the watcher) still gets its records before the process ends.
void finish_sends() {
    watcher::shared().halt();
    (void)session::wait_for_sends(SENDS_GRACE);
}

}  // namespace

std::filesystem::path _window_library() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "libvarnel_window.so";
    // Beside the executable in the build folder; PREFIX/lib/varnel installed.
    const std::filesystem::path beside = exe.parent_path() / "libvarnel_window.so";
    const std::filesystem::path installed = exe.parent_path().parent_path() / "lib" / "varnel" / "libvarnel_window.so";
    return std::filesystem::exists(beside, ec) || !std::filesystem::exists(installed, ec) ? beside : installed;
}

WindowEnd _window(const std::filesystem::path& library, const std::string& url) {
    void* module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return WindowEnd::unavailable;
    const auto open_window = reinterpret_cast<varnel_open_window_fn>(::dlsym(module, "varnel_open_window"));
    if (open_window == nullptr) return WindowEnd::unavailable;
    // The module stays loaded: GTK and WebKit cannot be unloaded safely.
    switch (open_window(url.c_str(), "Varnel", 1100, 760, "#04181C")) {
        case VARNEL_WINDOW_CLOSED: return WindowEnd::closed;
        case VARNEL_WINDOW_NO_DISPLAY: return WindowEnd::unavailable;
        default: throw std::runtime_error("The window could not be opened.");
    }
}

void main(int first_port) {
    instance::hold();
    home::secure();
    end_orderly_on_signal(finish_sends);
    engine::recover_in_background();
    const std::string url = server::background(first_port);
    instance::publish(url);
    watcher::shared().start();
    if (_window(_window_library(), url) == WindowEnd::closed) {
        finish_sends();
        return;
    }
    const std::string line = "The window library is not installed. Open " + url + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    // Serve until the process is interrupted or terminated (see finish_sends).
    for (;;) ::pause();
}

void headless(int port) {
    if (port < 0 || port > 65535) throw std::invalid_argument("A port is a number from 0 to 65535.");
    instance::hold();
    home::secure();
    end_orderly_on_signal(finish_sends);
    engine::recover_in_background();
    server::Service service(static_cast<std::uint16_t>(port));
    instance::publish(service.address());
    watcher::shared().start();
    const std::string line = "Varnel is at " + service.address() + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    service.run();
}

}  // namespace varnel::desktop
