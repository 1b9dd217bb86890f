// The reads without the desk lock: the checklist, the market, the slot's
// published copy, the tool server's snippet, the positions, the watcher and
// the change counter.
#include "service/read_routes.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "exchange/market.h"
#include "mcp/client_config.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "records/changes.h"
#include "service/preflight.h"
#include "trade/plan.h"
#include "trade/session.h"
#include "watcher/price_board.h"
#include "watcher/watcher.h"

namespace varnel::server {
namespace {

constexpr int CANDLE_HOURS = 72;

// The ?coin= of a market route: one of the markets Varnel trades.
std::string market_coin(const Request& request) {
    const std::optional<std::string> coin = request.param("coin");
    if (!coin || coin->empty()) throw std::invalid_argument("Name a market with ?coin=: BTC, ETH, SOL, or HYPE.");
    if (std::find(plan::MARKETS.begin(), plan::MARKETS.end(), *coin) == plan::MARKETS.end()) {
        throw std::invalid_argument(printable(*coin, QUOTED_BYTES, '?') + " is not one of Varnel's markets: BTC, ETH, SOL, or HYPE.");
    }
    return *coin;
}

}  // namespace

Json _preflight() { return preflight::checklist(); }

Json _market(const Request& request) { return market::snapshot(market_coin(request), "mainnet"); }

Json _candles(const Request& request) {
    const std::string coin = market_coin(request);
    return market::hourly_candles(coin, CANDLE_HOURS, epoch_ms(), "mainnet");
}

Json _last(const Request&) { return session::last_record(); }

Json _mcp_snippet(const Request& request) { return tool_server::client_config(request.address); }

Json _positions() { return watcher::positions(); }

Json _prices() { return watcher::price_line(); }

Json _watch() { return watcher::watch_record(); }

Json _changes(const Request&) {
    Json answer = Json::object();
    answer["seq"] = changes::count();
    return answer;
}

}  // namespace varnel::server
