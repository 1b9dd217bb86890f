#pragma once
// The one HTTP client layer: every outside call of the program (exchange,
// models, orders, the tool server's calls to the app) goes through http_post
// or http_get. Safe from many threads at once.
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace varnel {

struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::string body;
    std::chrono::milliseconds timeout{20000};
    // "GET" when the request came through http_get; the transport sends that
    // method and no body.
    std::string method = "POST";
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Sends one POST and returns the status and the whole body, whatever the
// status. A transport failure (no connection, time-out, TLS) throws
// std::runtime_error whose text names the host and what happened and never
// holds a header value or the body. TLS is verified against the system store.
[[nodiscard]] HttpResponse http_post(const HttpRequest& request);

// Sends one GET (the request's body is not sent) and returns like http_post,
// with the same failures. The request's method is set to "GET".
[[nodiscard]] HttpResponse http_get(HttpRequest request);

// The real transport (libcurl), which http_post uses unless a test replaced it.
[[nodiscard]] HttpResponse curl_transport(const HttpRequest& request);

// Tests replace the transport in-process; while a ScopedTransport lives,
// http_post calls it instead of the network. Not for use outside tests.
using HttpTransport = std::function<HttpResponse(const HttpRequest&)>;
class ScopedTransport {
public:
    explicit ScopedTransport(HttpTransport transport);
    ~ScopedTransport();
    ScopedTransport(const ScopedTransport&) = delete;
    ScopedTransport& operator=(const ScopedTransport&) = delete;

private:
    HttpTransport previous_;
};

}  // namespace varnel
