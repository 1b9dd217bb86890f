#pragma once
// The reads that never take the desk lock: GET /api/preflight,
// /api/market, /api/candles, /api/last, /api/mcp-snippet, /api/positions,
// /api/prices, /api/watch and /api/changes. They wait on the exchange or read what is
// published or replaced whole, so a plan or a send that holds the lock never
// holds them back, and they never hold back a route that takes it.
#include "platform/json_text.h"
#include "service/routes.h"

namespace varnel::server {

// GET /api/preflight: the setup checklist (preflight.h). Never fails.
[[nodiscard]] Json _preflight();

// GET /api/market?coin=BTC: the market snapshot of that perp from mainnet.
// Throws "Name a market with ?coin=: BTC, ETH, SOL, or HYPE." when the coin
// is missing, "{coin} is not one of Varnel's markets: BTC, ETH, SOL, or
// HYPE." for another, and whatever the exchange read fails with.
[[nodiscard]] Json _market(const Request& request);

// GET /api/candles?coin=BTC: the 1-hour candles of the last 72 hours from
// mainnet, oldest first, as [{"t", "o", "h", "l", "c"}]. Fails as _market.
[[nodiscard]] Json _candles(const Request& request);

// GET /api/last: {"seq", "origin", "proposal"} of what LAST holds
// (session::last_record, the slot's published copy).
[[nodiscard]] Json _last(const Request& request);

// GET /api/mcp-snippet: the tool server's command and the configuration text
// a desktop model client needs to start it, naming this service's address
// (tool_server::client_config).
[[nodiscard]] Json _mcp_snippet(const Request& request);

// GET /api/positions: the account summary with each position's hidden stops
// (watcher::positions). Fails without an account address.
[[nodiscard]] Json _positions();

// GET /api/prices: the price line's four mids and their age
// (watcher::price_line).
[[nodiscard]] Json _prices();

// GET /api/watch: the stop watcher's record (watcher::watch_record).
[[nodiscard]] Json _watch();

// GET /api/changes (quick): {"seq": the change counter} (changes.h). Every
// POST route that may change a record (model, plan, send, stops/remove,
// watch) moves it when it ends, failed or not; the watcher moves it when it
// acts.
[[nodiscard]] Json _changes(const Request& request);

}  // namespace varnel::server
