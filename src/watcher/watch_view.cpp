// The stop watcher's views: GET /api/watch (and its switch) and GET
// /api/positions with each position's hidden stops.
#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "exchange/account.h"
#include "exchange/market.h"
#include "platform/clock.h"
#include "records/bindings.h"
#include "records/order_log.h"
#include "records/paper_book.h"
#include "records/records_lock.h"
#include "records/stops.h"
#include "records/store.h"
#include "trade/costs.h"
#include "trade/paper_orders.h"
#include "watcher/watch_core.h"
#include "watcher/watcher.h"

namespace varnel::watcher {

// Serves the watcher's two pages and the switch that turns it on or off. `status` first gathers
// each watchable coin once from the hidden stops and reads the settings, all without the core
// mutex. It then reports price freshness under the mutex: `last_price_at` is on the watcher's own
// clock, so `last_price_ms` is the wall time minus that age (age 1200 gives W - 1200). An alarm is
// raised for a crossed stop that the runner cannot act on, for each doubted stop, and for an
// unwritten order log. `positions` reuses `status`'s alarms, so both views agree on which crossed
// stops are open.
Json Watcher::status() {
    const Settings settings = read_settings();
    Json coins = Json::array();
    const Json records = stops::all_stops();
    if (records.is_array()) {
        for (const Json& record : records) {
            if (!watchable(record)) continue;
            const Json& coin = record["coin"];
            if (std::find(coins.begin(), coins.end(), coin) == coins.end()) coins.push_back(coin);
        }
    }
    const std::int64_t now = impl_->clock.now_ms();
    const std::int64_t wall_now = epoch_ms();
    MutexLock lock(impl_->mutex);
    const bool priced = settings.enabled && impl_->last_price_at.has_value();
    // Clamped at zero so a price stamped after `now` was read never shows a negative age.
    const std::int64_t age = priced ? std::max<std::int64_t>(0, now - *impl_->last_price_at) : 0;
    Json record = Json::object();
    record["enabled"] = settings.enabled;
    record["network"] = settings.network;
    record["coins"] = std::move(coins);
    record["flowing"] = priced && age <= STALE_MS;
    record["source"] = priced ? Json(impl_->last_source == Source::websocket ? "websocket" : "polling") : Json(nullptr);
    record["last_price_ms"] = priced ? Json(wall_now - age) : Json(nullptr);
    record["age_ms"] = priced ? Json(age) : Json(nullptr);
    // On but blind for more than 10 seconds is as red as a crossed stop left open.
    const bool stalled = settings.enabled && (!priced || age > STALLED_MS);
    Json alarms = Json::array();
    if (settings.enabled && records.is_array()) {
        for (const Json& r : records) {
            if (!watchable(r)) continue;
            const auto price = impl_->prices.find(r["coin"].get<std::string>());
            // A coin with no recorded mid (none yet, or cleared when the feed ended) cannot be
            // judged crossed, so it raises no alarm here.
            if (price == impl_->prices.end()) continue;
            const auto crossing = crossing_of(r, price->second.mid);
            if (!crossing) continue;
            const std::string id = r["id"].get<std::string>();
            // `retry_at` holds the time before which a stop whose close failed may not fire again;
            // while that pause runs, the crossing is shown as an alarm.
            const bool waiting = impl_->retry_at.contains(id) && now < impl_->retry_at.at(id);
            // A fresh mid with no pause means the runner's next look closes it, so only a stale
            // price or a waiting retry leaves a crossed stop as an alarm.
            if (now - price->second.at <= STALE_MS && !waiting) continue;  // the watcher acts on it
            alarms.push_back(Json::object({{"id", id}, {"coin", r["coin"]}, {"side", r["side"]},
                                           {"level_name", crossing->level_name}, {"level", crossing->level},
                                           {"price", crossing->mid}, {"text", alarm_text(r, *crossing)}}));
        }
    }
    if (settings.enabled) {
        // Doubted stops are alarms whether or not they are crossed; `scan` also keeps them from
        // being closed.
        for (const auto& [id, why] : impl_->doubted) alarms.push_back(Json::object({{"id", id}, {"text", why}}));
    }
    // The order-log alarm does not depend on the switch, but while off `health` still reads "off".
    if (order_log::pending_since()) {
        alarms.push_back(Json::object({{"id", "order-log"}, {"text", std::string(order_log::UNWRITTEN_ALARM)}}));
    }
    record["stalled"] = stalled;
    record["health"] = !settings.enabled ? "off" : (stalled || !alarms.empty()) ? "red" : "ok";
    record["alarms"] = std::move(alarms);
    Json events = Json::array();
    // Copied in the order kept: newest first, at most the event limit.
    for (const Json& event : impl_->events) events.push_back(event);
    record["events"] = std::move(events);
    return record;
}

// All or nothing: one missing or stale coin, or a feed on another network, gives nullopt. `age_ms`
// is the oldest coin's age, and `source` is where the last recorded batch came from, not each
// coin's. An empty `coins` list gives empty mids with age 0 whenever the feed runs on `network`.
std::optional<FeedMids> Watcher::feed_mids(std::string_view network, const std::vector<std::string>& coins) const {
    const std::int64_t now = impl_->clock.now_ms();
    MutexLock lock(impl_->mutex);
    // The prices are those of the running feed alone: they are dropped when it ends.
    if (!impl_->feed || impl_->feed->network() != network) return std::nullopt;
    FeedMids found;
    found.mids = Json::object();
    found.source = impl_->last_source;
    for (const std::string& coin : coins) {
        const auto price = impl_->prices.find(coin);
        if (price == impl_->prices.end()) return std::nullopt;
        const std::int64_t age = std::max<std::int64_t>(0, now - price->second.at);
        if (age > STALE_MS) return std::nullopt;
        found.mids[coin] = price->second.mid;
        found.age_ms = std::max(found.age_ms, age);
    }
    return found;
}

Json watch_record() { return shared().status(); }

Json set_watch(const Json& body) {
    // Checked before the records lock is taken, so a bad body changes nothing.
    if (!body.is_object() || !body.contains("enabled") || !body["enabled"].is_boolean()) {
        throw std::invalid_argument(R"(Say whether to watch: {"enabled": true} or {"enabled": false}.)");
    }
    {
        // The block ends before `wake`, so the records lock is never held while the watcher is
        // woken.
        const records::RecordsHold held;  // the watcher may be reading the settings
        store::Loaded loaded = store::load();
        Json& config = loaded.config;
        // A missing or non-object "watch" entry is replaced by an empty table; the rest of the
        // config is saved as loaded.
        if (!config.contains("watch") || !config["watch"].is_object()) config["watch"] = Json::object();
        config["watch"]["enabled"] = body["enabled"].get<bool>();
        store::save_config(config);
    }
    // The runner rereads the settings at once instead of at its next tick; the returned record may
    // come before it has done so, with `flowing` still false after turning on.
    shared().wake();
    return shared().status();
}

Json positions() {
    const Settings settings = read_settings();
    // On paper `read_settings` fills in the paper account, so this only stops a live setup without
    // an address.
    if (settings.account.empty()) throw std::runtime_error("Add your account address to see your positions.");
    const Json summary = paper::enabled(settings.config) ? paper::view_now(settings.config)
                                                         : account::view(settings.account, settings.network);
    // Taken after the summary read, so it is no earlier than the figures it stamps.
    const std::int64_t read_at = epoch_ms();  // every figure below is of this one read
    const Json records = stops::all_stops();
    const bindings::Bindings bound = bindings::all();
    // A level the mark has crossed is an alarm unless the watcher is on it
    // with a fresh price and no failed close.
    const Json watch = shared().status();
    // Unguarded (off, or no fresh feed), every crossed stop is an open alarm; guarded, only those
    // `status` itself lists as alarms.
    const bool guarded = watch["enabled"] == true && watch["flowing"] == true;
    std::set<std::string> alarmed;
    for (const Json& a : watch["alarms"]) alarmed.insert(a["id"].get<std::string>());
    Json rows = Json::array();
    for (const Json& position : summary["positions"]) {
        Json row = position;
        const Json mark = position.value("mark", Json());
        Json attached = Json::array();
        if (records.is_array()) {
            for (const Json& record : records) {
                // Only stops that `belongs` matches to this position are attached; a stop matching
                // no position is not shown.
                if (!belongs(record, position)) continue;
                Json shown = record;
                for (const auto& [key, field] : {std::pair{"stop", "stop_distance_pct"},
                                                 std::pair{"take_profit", "take_profit_distance_pct"}}) {
                    const auto level = level_of(record, key);
                    const bool usable = level && mark.is_number() && mark.get<double>() > 0.0;
                    // Signed distance from the mark: stop 60000 at mark 63000 gives (60000 -
                    // 63000) / 63000 * 100 ≈ -4.76.
                    shown[field] = usable ? Json((*level - mark.get<double>()) / mark.get<double>() * 100.0)
                                          : Json(nullptr);
                }
                // Judged against the position's mark, not the feed's mid; no numeric mark means no
                // crossing.
                const auto crossing = mark.is_number() ? crossing_of(record, mark.get<double>()) : std::nullopt;
                const bool open_alarm =
                    crossing && (!guarded || (text_of(record, "id") && alarmed.contains(*text_of(record, "id"))));
                shown["result_at_stop"] = costs::result_at_stop(record, position);
                shown["crossed"] = crossing.has_value();
                shown["alarm"] = open_alarm ? Json(alarm_text(record, *crossing)) : Json(nullptr);
                // A stop without a text id gets no binding, and it also gets no alarm from the
                // alarmed set.
                const auto binding = text_of(record, "id") ? bound.find(*text_of(record, "id")) : bound.end();
                shown["bound"] = binding == bound.end() ? Json(nullptr)
                                                        : Json::object({{"network", binding->second.network},
                                                                        {"account", binding->second.account}});
                // Only where there is one, so a stop without either reads as before.
                if (binding != bound.end() && binding->second.backstop) {
                    shown["bound"]["backstop"] = Json::object({{"trigger", binding->second.backstop->trigger},
                                                               {"size", binding->second.backstop->size},
                                                               {"cloid", binding->second.backstop->cloid}});
                }
                if (binding != bound.end() && binding->second.trail) {
                    const bindings::Trail& trail = *binding->second.trail;
                    // A fixed distance is shown when set; otherwise the trail is shown by its
                    // percent.
                    shown["bound"]["trail"] = trail.distance ? Json::object({{"distance", *trail.distance}})
                                                             : Json::object({{"percent", *trail.percent}});
                }
                attached.push_back(std::move(shown));
            }
        }
        row["stops"] = std::move(attached);
        rows.push_back(std::move(row));
    }
    Json answer = Json::object();
    answer["network"] = settings.network;
    answer["equity"] = summary["equity"];
    answer["positions"] = std::move(rows);
    // Further account figures from the summary are added beside equity, before `read_at` is set.
    account::add_view_figures(answer, summary);
    answer["read_at"] = read_at;
    return answer;
}

}  // namespace varnel::watcher
