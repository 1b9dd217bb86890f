#pragma once
// The route table: which request runs what, and whether it takes the service
// lock (session::desk_lock()). The table of the program
// (ROUTES(), routes.cpp) holds:
//   under the desk lock: GET /api/state, GET /api/account and every POST
//     route: /api/model, /api/plan, /api/send, /api/export,
//     /api/stops/remove, /api/watch;
//   without it: GET /api/preflight, /api/market, /api/candles, /api/last,
//     /api/mcp-snippet, /api/positions, /api/watch, /api/changes; of these,
//     /api/last, /api/mcp-snippet, /api/watch and /api/changes are quick
//     (they call nothing outside), so reads waiting on the exchange never
//     hold them up.
// Page files and paths without a route never take it. The route functions
// are declared by group: desk_routes.h (the trade desk), settings_routes.h
// (settings and records), read_routes.h (the reads) and state_record.h.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace varnel::server {

// How much of a request-controlled text is quoted back; a line break in it
// shows as "?", as every other unprintable byte.
inline constexpr std::size_t QUOTED_BYTES = 200;

// What a route is given.
struct Request {
    Json body = Json::object();  // POST: the request body (any JSON value; {} when none). GET: {}.
    std::string_view query;      // GET and POST: the target's query, not decoded ("" when none)
    std::string_view address;    // the service's own address, "http://127.0.0.1:{port}"

    // The first query parameter of this name, percent-decoded ("+" a space);
    // nothing when absent. Any bytes: check before use.
    [[nodiscard]] std::optional<std::string> param(std::string_view name) const;
};

// A route returns the answer record, sent with status 200. A route of the
// table that runs under the desk lock is a lambda marked
// REQUIRES(session::desk_lock()), the dispatch holding the lock around
// the call.
using Route = std::function<Json(const Request&)>;

// Whether a route runs under the desk lock. Waiting for it is bounded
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
    // lock is free at once, without the hop to a worker. A route without the
    // lock that is not quick runs on the lane of the reads that wait on the
    // exchange and the model (its few threads may all be taken for up to
    // their 20 s time-outs): every route that calls nothing outside is quick.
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

}  // namespace varnel::server
