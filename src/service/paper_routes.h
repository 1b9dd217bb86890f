#pragma once
// The paper account's routes. Each runs under the desk lock and calls
// nothing outside this computer; the switch and the reset hold the records
// lock around their read-modify-write, as the stop watcher reads the
// settings and the paper account under it.
#include "platform/json_text.h"
#include "platform/thread_safety.h"
#include "trade/session.h"

namespace varnel::server {

// GET /api/paper (quick): {"enabled": bool, "returns_to": the network that
// turning paper off trades on ("testnet" or "mainnet"), "start_balance",
// "balance", "realized", "fees", "funding" (numbers, the paper account's as
// kept in paper.json), "positions": how many are open}.
[[nodiscard]] Json _paper() REQUIRES(session::desk_lock());

// POST /api/paper {"enabled": bool}: turns paper trading on or off in
// config.toml ([paper] enabled) and answers as GET /api/paper. Throws
// std::invalid_argument("Say whether paper trading is on, as true or
// false.") for any other body, before anything is saved.
[[nodiscard]] Json _paper_set(const Json& body) REQUIRES(session::desk_lock());

// POST /api/paper/reset {"reset": true}: starts the paper account again at
// the configured balance, its positions gone, and answers as GET
// /api/paper. The hidden stops of the gone positions are left to the stop
// watcher, which drops stops whose position is gone. Throws
// std::invalid_argument("Confirm the reset with {\"reset\": true}. Nothing
// was changed.") for any other body.
[[nodiscard]] Json _paper_reset(const Json& body) REQUIRES(session::desk_lock());

}  // namespace varnel::server
