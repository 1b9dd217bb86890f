// varnel: the desktop program. Opens the window on the local service.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "app/desktop.h"

int main() {
    try {
        varnel::desktop::main();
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
