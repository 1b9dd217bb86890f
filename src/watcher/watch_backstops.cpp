/*
 * Works out, without acting, what one watcher look must do about the backstops: look_at_backstops
 * walks each watchable hidden stop bound to this network and account, compares the backstop its
 * binding keeps with the open orders, the position summary and the fills, and sorts it into place,
 * cancel or fired lists. It then sweeps the open orders for cloids in `ours` that no such binding
 * names. backstops_placed builds `ours` from the order log's backstop intents.
 */
#include "watcher/watch_backstops.h"

#include <algorithm>
#include <cmath>

#include "platform/text.h"
#include "trade/backstop.h"
#include "watcher/watch_decision.h"

namespace varnel::watcher {
namespace {

// Fill cloids are lowercased before the compare, so `cloid` must already be lowercase to match.
// The first matching fill with a string or numeric px gives the price.
std::optional<double> fill_price_of(const Json& fills, const std::string& cloid) {
    if (!fills.is_array()) return std::nullopt;
    for (const Json& fill : fills) {
        const Json& of = member_of(fill, "cloid");
        if (!of.is_string() || ascii_lower(of.get<std::string>()) != cloid) continue;
        const Json& px = member_of(fill, "px");
        if (px.is_string()) return read_decimal(px.get<std::string>());
        if (px.is_number()) return px.get<double>();
    }
    return std::nullopt;
}

std::optional<double> number_member(const Json& record, const char* key) {
    const Json& value = member_of(record, key);
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

}  // namespace

// `named` collects every kept cloid seen in the record loop, so the final sweep cancels only
// orders that are in `ours` but that no bound record still names.
BackstopLook look_at_backstops(const Json& records, const bindings::Bindings& bound, const Json& summary,
                               const std::vector<exchange::OpenOrder>& open, const Json& fills,
                               const std::set<std::string>& ours, std::optional<double> percent,
                               const std::string& network, const std::string& account, std::int64_t read_at) {
    BackstopLook look;
    std::set<std::string> named;  // the backstops the hidden stops name
    if (records.is_array()) {
        for (const Json& record : records) {
            if (!watchable(record)) continue;
            const std::string id = record["id"].get<std::string>();
            const auto binding = bound.find(id);
            if (binding == bound.end() || !bindings::same_place(binding->second, network, account)) continue;
            const std::string coin = record["coin"].get<std::string>();
            const std::string side = record["side"].get<std::string>();
            const Json* position = matching_position(summary, record);
            // With no matching position, held is 0. Its sign gives the direction of any size
            // placed below.
            const double held = position ? member_of(*position, "size").get<double>() : 0.0;
            const auto& kept = binding->second.backstop;
            if (kept) {
                named.insert(kept->cloid);
                // A resting backstop is cancelled only when its position is gone. Either way it
                // needs nothing more at this look.
                const bool resting = exchange::order_with_cloid(open, kept->cloid).has_value();
                if (resting && !position) look.cancel.push_back({id, coin, kept->cloid});
                if (resting) continue;
                if (const auto price = fill_price_of(fills, kept->cloid)) {
                    look.fired.push_back({id, coin, side, *price});
                    continue;
                }
                // Missing and unfilled: placed again only once the grace has passed. For example,
                // with read_at 100000 and placed_ms 80000, 80000 > 70000, so it waits.
                if (!position || kept->placed_ms > read_at - BACKSTOP_GRACE_MS) continue;
                // Never more than the position or the kept size: held -3 with a kept size of 5
                // gives -3.
                const double size = std::min(std::fabs(held), kept->size);
                look.place.push_back({id, coin, held < 0 ? -size : size, kept->trigger});
                continue;
            }
            // A send places its own right after it binds the stop: not twice.
            if (!percent || !position || binding->second.since_ms > read_at - BACKSTOP_GRACE_MS) continue;
            const auto stop = level_of(record, "stop");
            const auto entry = number_member(record, "entry");
            // A new backstop needs both a stop level and an entry, and trigger_of must yield a
            // trigger.
            if (!stop || !entry) continue;
            const auto trigger = backstop::trigger_of(*entry, *stop, *percent);
            if (!trigger) continue;
            const Size wanted = size_of(record);
            // Capped by the record's own amount when it has one, otherwise the whole position.
            const double size = wanted.amount ? std::min(*wanted.amount, std::fabs(held)) : std::fabs(held);
            look.place.push_back({id, coin, held < 0 ? -size : size, *trigger});
        }
    }
    for (const exchange::OpenOrder& order : open) {
        if (order.cloid.empty() || !ours.contains(order.cloid) || named.contains(order.cloid)) continue;
        look.cancel.push_back({"", order.coin, order.cloid});
    }
    return look;
}

std::set<std::string> backstops_placed(const std::vector<Json>& log_lines, const std::string& network,
                                       const std::string& account) {
    std::set<std::string> out;
    for (const Json& line : log_lines) {
        // Only backstop intents count. Network must match exactly, while account and cloid are
        // compared lowercased.
        if (member_of(line, "event") != "intent" || member_of(line, "side") != "backstop") continue;
        if (member_of(line, "network") != network) continue;
        const Json& of = member_of(line, "account");
        if (!of.is_string() || ascii_lower(of.get<std::string>()) != ascii_lower(account)) continue;
        const Json& cloid = member_of(line, "cloid");
        if (cloid.is_string()) out.insert(ascii_lower(cloid.get<std::string>()));
    }
    return out;
}

}  // namespace varnel::watcher
