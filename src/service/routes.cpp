// The program's route table. Each entry that runs under the desk lock
// says so twice: Lock::service for the dispatch, which takes the lock, and
// REQUIRES on its lambda, which the analysis checks against what it calls.
#include "service/routes.h"

#include <utility>

#include "platform/http_server.h"
#include "platform/thread_safety.h"
#include "records/changes.h"
#include "service/desk_routes.h"
#include "service/paper_routes.h"
#include "service/read_routes.h"
#include "service/results_route.h"
#include "service/settings_routes.h"
#include "service/state_record.h"
#include "trade/session.h"

namespace varnel::server {

std::optional<std::string> Request::param(std::string_view name) const { return query_param(query, name); }

namespace {

// A route that may change Varnel's records moves the change counter when it
// ends, failed or not: a failed send may still have written its journal entry.
Route changing(Route run) {
    return [run = std::move(run)](const Request& request) {
        struct After {
            ~After() { changes::bump(); }
        } after;
        return run(request);
    };
}

}  // namespace

const RouteTable& ROUTES() {
    static const RouteTable table = {
        .get =
            {
                {"/api/state",
                 {[](const Request&) REQUIRES(session::desk_lock()) { return _state(); }, Lock::service,
                  OnFailure::close, true,
                  [](const Request&) REQUIRES(session::desk_lock()) { return _state_text(); }}},
                {"/api/preflight", {[](const Request&) { return _preflight(); }, Lock::none}},
                {"/api/market", {_market, Lock::none}},
                {"/api/candles", {_candles, Lock::none}},
                // Quick: they call nothing outside this computer, so they never
                // queue behind the reads that wait on the exchange.
                {"/api/last", {_last, Lock::none, OnFailure::answer_400, true}},
                {"/api/mcp-snippet", {_mcp_snippet, Lock::none, OnFailure::answer_400, true}},
                // Neither holds the desk lock: the positions wait on the
                // exchange, and the desk's state must not wait behind them.
                // The files they read are replaced whole, never rewritten in place.
                {"/api/positions", {[](const Request&) { return _positions(); }, Lock::none}},
                {"/api/prices", {[](const Request&) { return _prices(); }, Lock::none}},
                {"/api/watch", {[](const Request&) { return _watch(); }, Lock::none, OnFailure::answer_400, true}},
                {"/api/results", {[](const Request&) { return _results(); }, Lock::none}},
                {"/api/changes", {_changes, Lock::none, OnFailure::answer_400, true}},
                {"/api/account",
                 {[](const Request&) REQUIRES(session::desk_lock()) { return _account(); }, Lock::service,
                  OnFailure::answer_400, true}},
                {"/api/protect",
                 {[](const Request&) REQUIRES(session::desk_lock()) { return _protect(); }, Lock::service,
                  OnFailure::answer_400, true}},
                {"/api/paper",
                 {[](const Request&) REQUIRES(session::desk_lock()) { return _paper(); }, Lock::service,
                  OnFailure::answer_400, true}},
            },
        .post =
            {
                {"/api/model",
                 {changing([](const Request& r) REQUIRES(session::desk_lock()) { return _model(r.body); })}},
                {"/api/plan",
                 {changing([](const Request& r) REQUIRES(session::desk_lock()) { return _plan(r.body); })}},
                {"/api/stops/propose",
                 {changing([](const Request& r) REQUIRES(session::desk_lock()) { return _stops_propose(r.body); })}},
                {"/api/send",
                 {changing([](const Request& r) REQUIRES(session::desk_lock()) { return _send_trade(r.body); })}},
                {"/api/export", {[](const Request& r) REQUIRES(session::desk_lock()) { return _export(r.body); }}},
                {"/api/stops/remove",
                 {changing([](const Request& r) REQUIRES(session::desk_lock()) { return _stops_remove(r.body); })}},
                {"/api/stops/trail",
                 {changing([](const Request& r) REQUIRES(session::desk_lock()) { return _stops_trail(r.body); })}},
                {"/api/watch",
                 {changing([](const Request& r) REQUIRES(session::desk_lock()) { return _watch_set(r.body); })}},
                {"/api/paper",
                 {changing([](const Request& r) REQUIRES(session::desk_lock()) { return _paper_set(r.body); })}},
                {"/api/paper/reset",
                 {changing([](const Request& r) REQUIRES(session::desk_lock()) { return _paper_reset(r.body); })}},
            },
    };
    return table;
}

}  // namespace varnel::server
