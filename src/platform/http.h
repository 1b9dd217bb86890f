#pragma once
// The one HTTP client layer: every outside call of the program (exchange,
// models, orders, the tool server's calls to the app) goes through http_post
// or http_get. Safe from many threads at once.
//
// A call connected to a loopback address (127.0.0.0/8, ::1, ::ffff:127.x,
// or 0.0.0.0 and ::, which reach this computer) writes nothing before the
// kernel has named this user as the owner of the socket that answers on that
// connection, whatever spelling of the address the URL used: another user of
// this computer could otherwise listen there first and read a key or a plan.
//
// Connections are kept alive between calls: a call reuses an idle connection
// to the same host that an earlier call left open (and its TLS session), so
// the order that follows a look at the market pays no new connection. Each
// connection serves one call at a time.
//
// libcurl is loaded at the first call (platform/curl_loader), so a process
// that never calls outside never maps it; when it cannot be loaded, the call
// fails with "The HTTP client library (libcurl) could not be loaded: ...".
#include <chrono>
#include <functional>
#include <stdexcept>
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
    // For a request that must never arrive twice (an order). A kept-alive
    // connection that dies under a request would otherwise make the client
    // send the same request again on a fresh one; with send_once it fails
    // instead, and the failure may then come after the request left.
    bool send_once = false;
    // Who answers at the URL, for the person ("The exchange"): a time-out then
    // reads "The exchange (api.hyperliquid.xyz) did not answer within 8
    // seconds. ..."; empty names the host alone.
    std::string who;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// A transport failure: no answer came (no connection, time-out, TLS, the
// connection dropped). The server may have seen the request unless it is
// also an HttpNotSent.
class HttpNoAnswer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A transport failure that happened before any byte of the request left this
// computer (unknown host, connection refused, TLS handshake or certificate,
// unsupported address): the server cannot have seen the request.
class HttpNotSent : public HttpNoAnswer {
public:
    using HttpNoAnswer::HttpNoAnswer;
};

// A call stopped on the connection it made, before any byte of the request
// was written to it: the program listening there, at a loopback address of
// this computer, belongs to another user, or its user could not be told.
// The text says so ("The program listening at 127.0.0.1:11434 belongs to
// another user of this computer; Varnel sent it nothing."); `address` is the
// connected one, as "127.0.0.1:11434" or "[::1]:11434".
class HttpForeignListener : public HttpNotSent {
public:
    HttpForeignListener(std::string address, bool owner_known);
    [[nodiscard]] const std::string& address() const noexcept { return address_; }
    // Whether the kernel named another user (rather than no one).
    [[nodiscard]] bool owner_known() const noexcept { return owner_known_; }

private:
    std::string address_;
    bool owner_known_;
};

// Sends one POST and returns the status and the whole body, whatever the
// status. A transport failure (no connection, time-out, TLS) throws
// HttpNoAnswer (a std::runtime_error) whose text names the host and what happened and never
// holds a header value or the body ("Could not reach api.hyperliquid.xyz:
// Couldn't connect to server (...)"); it is an HttpNotSent when the request cannot
// have left. A time-out reads "{who} ({host}) did not answer within {n}
// seconds. Check the internet connection and try again in a minute." (the
// host alone without a `who`; a send_once request's text stops after the
// first sentence: trying again could send it twice, and its caller says what
// to check). TLS is verified against the system store.
[[nodiscard]] HttpResponse http_post(const HttpRequest& request);

// Sends one GET (the request's body is not sent) and returns like http_post,
// with the same failures and the same kept-alive connections. The request's
// method is set to "GET"; http_post always sends "POST".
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
