#pragma once
// The local HTTP service: page files, the state record and the POST routes,
// on 127.0.0.1 only. One thread per connection, one request per connection,
// HTTP/1.0 answers. The API routes run one at a time under the service lock;
// page files are served without it. Nothing is logged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/json_text.h"
#include "session.h"

namespace varnel::server {

// A POST route: takes the request body (any JSON value; {} when the request
// had none) and returns the answer record, sent with status 200. Whatever it
// throws is answered 400 with {"error": what()}. Runs with the service lock
// held, so it may use session::LAST() and the home folder's files freely.
using Route = std::function<Json(const Json& body)>;
using RouteTable = std::map<std::string, Route, std::less<>>;

// The POST routes of the program, by exact path. A path without an entry is
// answered 404 "not found".
[[nodiscard]] const RouteTable& ROUTES();

// The parameters of a request's query, percent-decoded ("+" as a space); of a
// name given twice the first counts.
using Query = std::map<std::string, std::string, std::less<>>;

// What a GET route of the API is given.
struct GetRequest {
    Query query;
    std::string address;  // the service's own address, "http://127.0.0.1:{port}"
};

// A GET route of the API that touches no state under the service lock, so it
// runs without it: returns the answer record, sent with status 200; whatever
// it throws is answered 400 with {"error": what()}.
using GetRoute = std::function<Json(const GetRequest& request)>;
using GetRouteTable = std::map<std::string, GetRoute, std::less<>>;

// The GET routes of the API beside /api/state, by exact path.
[[nodiscard]] const GetRouteTable& GET_ROUTES();

// The page files: the install folder's web folder.
[[nodiscard]] std::filesystem::path WEB();

// The state record: settings, which keys are set, guardrails, hidden stops and
// the journal's last 4000 characters. Reads the home folder's files afresh
// (creating what is missing). Throws when the configuration example, the
// secrets file or the journal cannot be read. Call with the service lock held.
[[nodiscard]] Json _state();

// POST /api/model: stores the settings and keys of the body and returns the
// state record. Throws std::invalid_argument("The settings must be a JSON
// object.") for a body that is not a record, before anything is stored.
[[nodiscard]] Json _model(const Json& body);

// POST /api/plan: the trade proposal for the body's "text" (the empty text
// when not given) in auto mode when "auto" is given; on success it replaces
// LAST() and is returned. Throws, leaving LAST() as it was, for a body that
// is not a record ("The plan request must be a JSON object."), a "text" that
// is given but not text ("The plan must be text.") and whatever the proposal
// fails with.
// A body member "origin" of exactly "tool" marks the proposal as made by the
// tool server (session::Origin::tool); anything else, or none, as the page's.
[[nodiscard]] Json _plan(const Json& body);

// POST /api/export: writes the agent pack into the body's "folder" when given
// (else ~/Varnel/agent-pack) and answers {"path": the absolute folder}.
// Throws for a body that is not a record ("The export request must be a JSON
// object."), a folder that is given but not text ("The folder must be text,
// not {value}.") and whatever pack::export_pack fails with.
[[nodiscard]] Json _export(const Json& body);

// GET /api/market?coin=BTC: the market snapshot of that perp from mainnet.
// Throws "Name a market with ?coin=: BTC, ETH, SOL, or HYPE." when the coin
// is missing, "{coin} is not one of Varnel's markets: BTC, ETH, SOL, or
// HYPE." for another, and whatever the exchange read fails with.
[[nodiscard]] Json _market(const GetRequest& request);

// GET /api/candles?coin=BTC: the 1-hour candles of the last 72 hours from
// mainnet, oldest first, as [{"t", "o", "h", "l", "c"}]. Fails as _market.
[[nodiscard]] Json _candles(const GetRequest& request);

// GET /api/last: {"seq", "origin", "proposal"} of what LAST holds
// (session::last_record).
[[nodiscard]] Json _last(const GetRequest& request);

// GET /api/mcp-snippet: the tool server's command and the configuration text
// a desktop model client needs to start it (tool_server::client_config).
[[nodiscard]] Json _mcp_snippet(const GetRequest& request);

// What a service serves: the page-file folder, the POST routes and the GET
// routes that run without the lock.
struct Options {
    std::filesystem::path web = WEB();
    RouteTable routes = ROUTES();
    GetRouteTable get_routes = GET_ROUTES();
};

// One bound service. Safe to stop from any thread.
class Service {
public:
    // Listens on 127.0.0.1:port with address reuse (port 0: any free port).
    // Throws std::runtime_error("Varnel cannot listen on 127.0.0.1:{port}.")
    // when the port cannot be bound.
    explicit Service(std::uint16_t port, Options options = {});
    // Stops accepting; requests in flight finish on their own threads.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "http://127.0.0.1:{port}".
    [[nodiscard]] std::string address() const;

    // Accepts connections on the calling thread until stop(); each connection
    // is handled on a detached thread of its own.
    void run();
    // Runs the accept loop on a thread of its own, until stop() or the end
    // of this object.
    void start();
    // Runs the accept loop on a detached thread for the rest of the process;
    // this object may then be destroyed without stopping it.
    void keep_serving();
    // Ends the accept loop (and joins its thread when start() made one).
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Binds the first free port of port .. port + 19 and serves on a detached
// thread that does not hold the process. Returns the service address.
// Throws std::runtime_error("No free local port for Varnel") when none binds.
[[nodiscard]] std::string background(int port = 4371);

// The headless mode: binds this one port, prints "Varnel is at {address}" on
// standard output and serves on the calling thread until the process is
// stopped. Throws when the port cannot be bound (nothing printed then).
void serve(int port = 4371);

}  // namespace varnel::server
