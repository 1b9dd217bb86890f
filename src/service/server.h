#pragma once
// The local service: the route table (routes.h) and the page files
// (pages.h), served on 127.0.0.1 and [::1] by the HTTP layer
// (platform/http_server.h), one request per connection, HTTP/1.0 answers; its
// address is always written as http://127.0.0.1:{port}. Under the desk lock
// (session::desk_lock()), one at a time, run GET /api/state, GET
// /api/account and every POST route (/api/model, /api/plan, /api/send,
// /api/export, /api/stops/remove, /api/watch); the other GET routes
// (/api/preflight, /api/market, /api/candles, /api/last, /api/mcp-snippet,
// /api/positions, /api/watch, /api/changes), the page files and 404 answers
// never take it, on threads that never wait for it. Nothing is logged.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/http_server.h"
#include "service/pages.h"
#include "service/routes.h"

namespace varnel::server {

// What a service serves, and its bounds.
struct Options {
    std::filesystem::path web = WEB();
    RouteTable routes = ROUTES();
    // The longest a request waits for the desk lock, counted from its
    // arrival; then it is answered 503.
    std::chrono::milliseconds lock_wait{5000};
    HttpServerLimits limits;
    uid_t owner = ::getuid();  // whose connections are served: see HttpServerOptions
};

// The HTTP layer's options for these: the request handler that answers by
// the route table, the lanes it runs them on, the limits and the owner.
[[nodiscard]] HttpServerOptions _http_options(Options options);

// One bound service. Safe to stop from any thread.
class Service {
public:
    // Listens on 127.0.0.1:port and [::1]:port (see HttpServer; port 0: any
    // free port). Throws std::runtime_error("Varnel cannot listen on
    // {address}:{port}.") when the port cannot be bound at either.
    explicit Service(std::uint16_t port, Options options = {});
    // Stops accepting; requests already handed to a worker finish there.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "http://127.0.0.1:{port}".
    [[nodiscard]] std::string address() const;

    // Serves on the calling thread until stop(): accepting, reading and
    // writing there, the API routes on a few worker threads started once.
    void run();
    // Runs the accept loop on a thread of its own ("service-loop"), until
    // stop() or the end of this object.
    void start();
    // Runs the accept loop on a detached thread ("service-loop") for the
    // rest of the process; this object may then be destroyed without
    // stopping it.
    void keep_serving();
    // Ends the accept loop (and joins its thread when start() made one, once,
    // however many threads call it).
    void stop();

    // Connection and memory counters of the HTTP layer.
    [[nodiscard]] HttpServerCounts counts() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Binds the first free port of port .. port + 19 and serves on a detached
// thread that does not hold the process. Returns the service address.
// Throws std::runtime_error("No free local port for Varnel") when none binds.
[[nodiscard]] std::string background(int port = 4371);

}  // namespace varnel::server
