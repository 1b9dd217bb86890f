// varnel-mcp: the tool server that a desktop model client starts. It speaks
// the Model Context Protocol on standard input and output and reaches the
// running Varnel app over loopback HTTP.
// Usage: varnel-mcp [--url URL]   (else $VARNEL_URL, else the address the
// running app wrote in ~/.varnel/varnel.address, else http://127.0.0.1:4371)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "mcp/app_client.h"
#include "mcp/tool_server.h"
#include "records/instance.h"

namespace {

constexpr const char* USAGE =
    "usage: varnel-mcp [--url URL]\n"
    "Serves Varnel's tools to a model client over standard input and output.\n"
    "URL is the Varnel app's address: --url, else $VARNEL_URL, else the running app's address\n"
    "from ~/.varnel/varnel.address, else http://127.0.0.1:4371.\n";

// Standard output carries protocol messages only: everything else goes to
// standard error.
int usage_error(const std::string& message) {
    const std::string text = message + "\n" + USAGE;
    std::fputs(text.c_str(), stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // A client that goes away must end this process through a failed write,
    // not through a signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::optional<std::string> flag;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stderr);
            return 0;
        }
        if (arg == "--url" && i + 1 < argc && !flag) {
            flag = argv[++i];
        } else if (arg.starts_with("--url=") && !flag) {
            flag = std::string(arg.substr(6));
        } else {
            return usage_error("varnel-mcp does not understand " + std::string(arg) + ".");
        }
    }
    std::string url;
    try {
        const char* env = std::getenv("VARNEL_URL");
        // The running app's own address file, read only when nothing else names the address.
        std::optional<std::string> published;
        if (!flag && !(env && *env)) published = varnel::instance::running_address();
        url = varnel::tool_server::app_url(flag, env, published);
    } catch (const std::invalid_argument& e) {
        return usage_error(e.what());
    }
    std::ios::sync_with_stdio(false);
    varnel::tool_server::serve(std::cin, std::cout, url);
    return 0;
}
