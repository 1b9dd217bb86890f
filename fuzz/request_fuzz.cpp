// The request reader and the route dispatch under libFuzzer: any bytes a
// client may send, read as the service reads them (framing, limits, the checks
// on other sites) and answered by the real route table in a temporary HOME,
// with every outside call refused in-process. Whatever the bytes, an answer
// is well-formed HTTP/1.0 with an exact Content-Length, and a JSON answer
// parses.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/http_server.h"
#include "platform/json_text.h"
#include "service/server.h"

namespace {

struct Setup {
    varnel::HttpServerOptions options;
    varnel::ScopedTransport offline{
        [](const varnel::HttpRequest&) { return varnel::HttpResponse{599, "no outside calls while fuzzing"}; }};

    Setup() {
        static char home[] = "/tmp/varnel-request-fuzz-XXXXXX";
        if (::mkdtemp(home) == nullptr || ::setenv("HOME", home, 1) != 0) std::abort();
        options = varnel::server::_http_options({});
    }
};

[[noreturn]] void broken(const char* what, std::string_view answer) {
    std::fprintf(stderr, "malformed answer (%s):\n%.*s\n", what, static_cast<int>(answer.size()), answer.data());
    std::abort();
}

void check(std::string_view answer) {
    if (!answer.starts_with("HTTP/1.0 ") || answer.size() < 12) broken("status line", answer);
    const std::size_t end = answer.find("\r\n\r\n");
    if (end == std::string_view::npos) broken("no end of headers", answer);
    const std::string_view head = answer.substr(0, end + 2);
    const std::string_view body = answer.substr(end + 4);
    const std::size_t length_at = head.find("\r\nContent-Length: ");
    if (length_at == std::string_view::npos) broken("no length", answer);
    const std::string_view length = head.substr(length_at + 18, head.find("\r\n", length_at + 2) - length_at - 18);
    if (length != std::to_string(body.size())) broken("length", answer);
    if (head.find("\r\nContent-Type: application/json\r\n") != std::string_view::npos &&
        !varnel::Json::accept(body.begin(), body.end())) {
        broken("JSON body", answer);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto answer = varnel::_answer_bytes(bytes, 4371, setup.options)) check(*answer);
    return 0;
}
