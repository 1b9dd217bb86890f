#pragma once
// The local service: the route table, the routes and the state record, served
// on 127.0.0.1 by the HTTP layer (platform/http_server.h), one request per
// connection, HTTP/1.0 answers. The API routes run one at a time under the
// service lock; page files are served without it, on a thread that never
// waits for it. Nothing is logged.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/http_server.h"
#include "platform/json_text.h"
#include "trade/session.h"

namespace varnel::server {

// What a route is given.
struct Request {
    Json body = Json::object();  // POST: the request body (any JSON value; {} when none). GET: {}.
    std::string_view query;      // GET and POST: the target's query, not decoded ("" when none)
    std::string_view address;    // the service's own address, "http://127.0.0.1:{port}"

    // The first query parameter of this name, percent-decoded ("+" a space);
    // nothing when absent. Any bytes: check before use.
    [[nodiscard]] std::optional<std::string> param(std::string_view name) const;
};

// A route returns the answer record, sent with status 200.
using Route = std::function<Json(const Request&)>;

// Whether a route runs under the service lock. Waiting for it is bounded
// (Options::lock_wait): past the bound the request is answered 503 with
// {"error": "Varnel is busy with another request; try again in a moment."}
// and the route does not run.
enum class Lock { service, none };

// What a failing route answers: 400 (a NotReady: its own status) with
// {"error": sentence}, or (GET /api/state) nothing: a report line on standard
// error and the connection closed. JSON library failures are answered with a sentence of our own.
enum class OnFailure { answer_400, close };

struct RouteEntry {
    Route run;
    Lock lock = Lock::service;
    OnFailure failure = OnFailure::answer_400;
    // Only reads this computer's files, briefly (no outside call, no flush to
    // disk): may then run on the HTTP layer's own thread, when the service
    // lock is free at once, without the hop to a worker.
    bool quick = false;
    // When set, the route answers with this JSON text instead of run's
    // record written out: for a record kept ready as text between requests.
    std::function<std::string(const Request&)> text = nullptr;
};
using Routes = std::map<std::string, RouteEntry, std::less<>>;

// The routes of the program by method and exact path. A GET path without an
// entry is a page file or 404 "not found"; a POST path without one answers
// 404 "not found" after its body has been read as JSON.
struct RouteTable {
    Routes get;
    Routes post;
};
[[nodiscard]] const RouteTable& ROUTES();

// The page files: the install folder's web folder.
[[nodiscard]] std::filesystem::path WEB();

// The state record: settings, which keys are set, guardrails, hidden stops and
// the journal's last 4000 characters, as the home folder's files are now:
// the record is kept in memory only until the kernel reports a change in the
// home folder (or where one of its files links to), and is then made again
// from the files (creating what is missing). Throws when the configuration
// example, the secrets file or the journal cannot be read; a failure is never
// kept. Call with the service lock held.
[[nodiscard]] Json _state();
// The same record as one-line JSON, as an answer carries it.
[[nodiscard]] std::string _state_text();

// POST /api/model: stores the settings and keys of the body and returns the
// state record. Throws std::invalid_argument("The settings must be a JSON
// object.") for a body that is not a record, before anything is stored.
[[nodiscard]] Json _model(const Json& body);

// POST /api/plan: the trade proposal for the body's "text" (the empty text
// when not given) in auto mode when "auto" is given; on success it replaces
// LAST() and is returned. Throws, leaving LAST() as it was, for a body that
// is not a record ("The plan request must be a JSON object."), a "text" that
// is given but not text ("The plan must be text.") and whatever the proposal
// fails with. A body member "origin" of exactly "tool" marks the proposal as made by the
// tool server (session::Origin::tool); anything else, or none, as the page's.
[[nodiscard]] Json _plan(const Json& body);

// POST /api/send: approves the proposal in LAST() and commits it; answers
// {"ok": true, "result": {"exchange": ..., "hidden_stop": ...}}. Throws
// std::invalid_argument("Show a trade first.") when LAST() is empty. When the
// body is a record holding "proposal" (the proposal as the page shows it)
// that differs from LAST() other than in "approved", throws NotReady with status 409
// ("The trade on the desk changed: a new proposal arrived. Look at it before
// sending.") and nothing is approved, sent or written. Whatever the commit
// fails with passes on; LAST() then stays approved.
[[nodiscard]] Json _send_trade(const Json& body);

// GET /api/preflight: the setup checklist (preflight.h). Runs without the
// service lock and never fails.
[[nodiscard]] Json _preflight();

// POST /api/export: writes the agent pack into the body's "folder" when given
// (else ~/Varnel/agent-pack) and answers {"path": the absolute folder}.
// Throws for a body that is not a record ("The export request must be a JSON
// object."), a folder that is given but not text ("The folder must be text,
// not {value}.") and whatever pack::export_pack fails with.
[[nodiscard]] Json _export(const Json& body);

// GET /api/market?coin=BTC (no service lock): the market snapshot of that
// perp from mainnet. Throws "Name a market with ?coin=: BTC, ETH, SOL, or HYPE." when the coin
// is missing, "{coin} is not one of Varnel's markets: BTC, ETH, SOL, or
// HYPE." for another, and whatever the exchange read fails with.
[[nodiscard]] Json _market(const Request& request);

// GET /api/candles?coin=BTC (no service lock): the 1-hour candles of the
// last 72 hours from mainnet, oldest first, as [{"t", "o", "h", "l", "c"}].
// Fails as _market.
[[nodiscard]] Json _candles(const Request& request);

// GET /api/last (no service lock): {"seq", "origin", "proposal"} of what
// LAST holds (session::last_record).
[[nodiscard]] Json _last(const Request& request);

// GET /api/mcp-snippet (no service lock): the tool server's command and the
// configuration text a desktop model client needs to start it, naming this
// service's address (tool_server::client_config).
[[nodiscard]] Json _mcp_snippet(const Request& request);

// GET /api/positions: the account summary with each position's hidden stops
// (watcher::positions). Fails without an account address.
[[nodiscard]] Json _positions();

// POST /api/stops/remove {"id": "..."}: drops that hidden stop and returns the
// remaining list. Throws std::invalid_argument("Name the hidden stop to remove
// by its id, as text.") when the id is not text, before anything is changed.
[[nodiscard]] Json _stops_remove(const Json& body);

// GET /api/watch: the stop watcher's record (watcher::watch_record).
[[nodiscard]] Json _watch();

// POST /api/watch {"enabled": bool}: turns the stop watcher on or off
// (watcher::set_watch) and returns its record.
[[nodiscard]] Json _watch_set(const Json& body);

// GET /api/changes (no service lock, quick): {"seq": the change counter}
// (changes.h). Every POST route that may change a record (model, plan, send,
// stops/remove, watch) moves it when it ends, failed or not; the watcher
// moves it when it acts.
[[nodiscard]] Json _changes(const Request& request);

// GET /api/account (quick): {"account": the configured account address
// shortened to its first 6 and last 4 characters around "…", or null when
// none is set}. The whole address is never served.
[[nodiscard]] Json _account();

// What a service serves, and its bounds.
struct Options {
    std::filesystem::path web = WEB();
    RouteTable routes = ROUTES();
    // The longest a request waits for the service lock, counted from its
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
    // Listens on 127.0.0.1:port with address reuse (port 0: any free port).
    // Throws std::runtime_error("Varnel cannot listen on 127.0.0.1:{port}.")
    // when the port cannot be bound.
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
    // Runs the accept loop on a thread of its own, until stop() or the end
    // of this object.
    void start();
    // Runs the accept loop on a detached thread for the rest of the process;
    // this object may then be destroyed without stopping it.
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
