/*
 * Keeps one parsed market list per key in a single mutex-guarded map made on first use. keep_list
 * parses a meta answer outside the lock and then puts it in under the lock; kept_market looks up
 * under the lock and treats a list as gone once MARKETS_KEPT has passed since it was parsed. Ages
 * are measured on the steady clock, so wall-clock changes do not affect them.
 */
#include "exchange/market_list.h"

#include <map>
#include <unordered_map>
#include <utility>

#include "exchange/order_failures.h"
#include "platform/thread_safety.h"

namespace varnel::exchange {
namespace {

using Clock = std::chrono::steady_clock;

struct List {
    Clock::time_point read_at;
    std::unordered_map<std::string, Market> markets;
};

struct Lists {
    Mutex mutex;
    std::map<std::string, List> by_key GUARDED_BY(mutex);
};

Lists& lists() {
    // A function-local static, made once on first use, even when several threads call at once.
    static Lists kept;
    return kept;
}

// An asset index is the position in the whole list, delisted perps included.
List read_list(const Json& meta) {
    if (!meta.is_object() || !meta.contains("universe") || !meta["universe"].is_array()) {
        fail_order_shape("the market list has no universe list");
    }
    List list;
    list.read_at = Clock::now();
    const Json& universe = meta["universe"];
    for (std::size_t i = 0; i < universe.size(); ++i) {
        const Json& entry = universe[i];
        // A skipped entry still takes up its index, so later perps keep their position in the
        // whole list.
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
        Market market;
        market.asset = static_cast<std::uint32_t>(i);
        // A szDecimals that is absent or not an integer leaves sz_decimals empty.
        if (entry.contains("szDecimals") && entry["szDecimals"].is_number_integer()) {
            market.sz_decimals = entry["szDecimals"].get<int>();
        }
        list.markets.emplace(entry["name"].get<std::string>(), market);  // the first entry of a name counts
    }
    return list;
}

}  // namespace

std::string list_key(std::string_view base, std::string_view network) {
    return std::string(base) + " " + std::string(network);
}

std::optional<Market> kept_market(const std::string& key, std::string_view coin) {
    Lists& all = lists();
    MutexLock lock(all.mutex);
    const auto list = all.by_key.find(key);
    // The comparison is at or above, so a list exactly MARKETS_KEPT old already counts as stale.
    if (list == all.by_key.end() || Clock::now() - list->second.read_at >= MARKETS_KEPT) return std::nullopt;
    const auto market = list->second.markets.find(std::string(coin));
    if (market == list->second.markets.end()) return std::nullopt;
    return market->second;
}

std::optional<Market> keep_list(const std::string& key, const Json& meta, std::string_view coin) {
    // Parsing happens before the lock, so a meta that throws leaves the previously kept list in
    // place.
    List list = read_list(meta);
    const auto it = list.markets.find(std::string(coin));
    const std::optional<Market> market = it == list.markets.end() ? std::nullopt : std::optional<Market>(it->second);
    Lists& all = lists();
    MutexLock lock(all.mutex);
    all.by_key[key] = std::move(list);
    return market;
}

void forget_markets() {
    Lists& all = lists();
    MutexLock lock(all.mutex);
    all.by_key.clear();
}

}  // namespace varnel::exchange
