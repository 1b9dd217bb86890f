// varnel-serve: the service without a window, for scripts and browsers.
// Usage: varnel-serve [port]   (4371 by default)
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "app/desktop.h"

int main(int argc, char** argv) {
    int port = 4371;
    // More than one argument is refused with status 2 before anything starts.
    if (argc > 2) {
        std::fputs("usage: varnel-serve [port]\n", stderr);
        return 2;
    }
    if (argc == 2) {
        const std::string_view text = argv[1];
        // from_chars must consume the whole text: "80x" stops early and is refused, "-1" parses
        // but fails the range check, and "+80" or a value beyond int sets ec.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
            std::fputs("usage: varnel-serve [port]   (port: a number from 0 to 65535)\n", stderr);
            return 2;
        }
    }
    try {
        // headless serves on this thread; another Varnel or a port that will not bind comes back
        // as an exception, printed to standard error with EXIT_FAILURE.
        varnel::desktop::headless(port);
    } catch (const std::exception& e) {
        const std::string line = std::string(e.what()) + "\n";
        std::fputs(line.c_str(), stderr);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
