#pragma once
// The trade desk's routes: POST /api/plan, POST /api/stops/propose and POST
// /api/send, all under the desk lock, since they replace and approve the
// proposal in session::LAST(). GET /api/last, which reads the slot's published copy
// without the lock, is in read_routes.h.
#include "platform/json_text.h"
#include "platform/thread_safety.h"
#include "trade/session.h"

namespace varnel::server {

// POST /api/plan: the trade proposal for the body's "text" (the empty text
// when not given) in auto mode when "auto" is given; on success it replaces
// LAST() and is returned. Throws, leaving LAST() as it was, for a body that
// is not a record ("The plan request must be a JSON object."), a "text" that
// is given but not text ("The plan must be text.") and whatever the proposal
// fails with. A body member "origin" of exactly "tool" marks the proposal as made by the
// tool server (session::Origin::tool); anything else, or none, as the page's.
[[nodiscard]] Json _plan(const Json& body) REQUIRES(session::desk_lock());

// POST /api/stops/propose {"coin", "id"?, and one of "stop": price,
// "break_even": true, "take_profit": price, "trail": {"distance" | "percent"}}:
// the proposal of a change to that position's protection
// (stop_change::propose), which replaces LAST() and is returned; POST
// /api/send makes it. Throws std::invalid_argument, leaving LAST() as it
// was, for a body that asks for no change, for two, or for a level that is
// not a price above zero.
[[nodiscard]] Json _stops_propose(const Json& body) REQUIRES(session::desk_lock());

// POST /api/send: approves the proposal in LAST() and commits it; answers
// {"ok": true, "result": {"exchange": ..., "hidden_stop": ...}}. Throws
// std::invalid_argument("Show a trade first.") when LAST() is empty. When the
// body is a record holding "proposal" (the proposal as the page shows it)
// that differs from LAST() other than in "approved", throws NotReady with status 409
// ("The trade on the desk changed: a new proposal arrived. Look at it before
// sending.") and nothing is approved, sent or written. Whatever the commit
// fails with passes on; LAST() then stays approved.
[[nodiscard]] Json _send_trade(const Json& body) REQUIRES(session::desk_lock());

}  // namespace varnel::server
