// varnel: the desktop program. Opens the window on the local service.
// The service takes the first free of the ports 4371-4390. VARNEL_PORT=N
// starts the search at N instead, and VARNEL_PORT=0 takes any free port: for
// tests, which must not take the ports of a Varnel already running. Any other
// value is refused with a sentence and status 2, before anything starts.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop.h"

namespace {

// The first port to try: 4371 unless VARNEL_PORT names one; empty when it
// holds anything but a number from 0 to 65535.
std::optional<int> first_port() {
    const char* given = std::getenv("VARNEL_PORT");
    if (given == nullptr || *given == '\0') return 4371;
    const std::string_view text = given;
    int port = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
    return port;
}

}  // namespace

int main() {
    const std::optional<int> port = first_port();
    if (!port) {
        std::fputs("VARNEL_PORT must be a port number from 0 to 65535.\n", stderr);
        return 2;
    }
    try {
        varnel::desktop::main(*port);
    } catch (const std::exception& e) {
        const std::string line = std::string(e.what()) + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(nullptr);
        // The service may already be serving: end without running static
        // destructors under its threads.
        std::_Exit(EXIT_FAILURE);
    }
    // The window has closed. Request threads may still be running: end the
    // process without running static destructors under them.
    std::fflush(nullptr);
    std::_Exit(EXIT_SUCCESS);
}
