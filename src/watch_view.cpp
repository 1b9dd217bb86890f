// The stop watcher's views: GET /api/watch (and its switch) and GET
// /api/positions with each position's hidden stops.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "account.h"
#include "market.h"
#include "stops.h"
#include "store.h"
#include "watch_core.h"

namespace varnel::watcher {

// Reads the settings and lists the stops before taking the watcher's mutex, so no file read
// happens while the lock is held. Coins come only from watchable records and keep the order in
// which they are first seen.
Json Watcher::status() {
    const Settings settings = read_settings();
    Json coins = Json::array();
    const Json records = stops::all_stops();
    if (records.is_array()) {
        for (const Json& record : records) {
            if (!watchable(record)) continue;
            const Json& coin = record["coin"];
            // A linear search keeps each coin once: two records on BTC and one on ETH give ["BTC",
            // "ETH"].
            if (std::find(coins.begin(), coins.end(), coin) == coins.end()) coins.push_back(coin);
        }
    }
    // Both clocks are read before locking. The age is measured on the watcher's own clock, and
    // last_price_ms turns it back into wall time: a wall time of 1,000,000 with an age of 1,200
    // reports 998,800.
    const std::int64_t now = impl_->clock();
    const std::int64_t wall_now = wall_ms();
    std::lock_guard lock(impl_->mutex);
    // Prices count only while watching is on, so a disabled watcher reports flowing false and null
    // source, time and age, even when old prices are still held.
    const bool priced = settings.enabled && impl_->last_price_at.has_value();
    // Clamped at zero, so a clock reading earlier than the stored price time gives an age of 0
    // rather than a negative one.
    const std::int64_t age = priced ? std::max<std::int64_t>(0, now - *impl_->last_price_at) : 0;
    Json record = Json::object();
    record["enabled"] = settings.enabled;
    record["network"] = settings.network;
    record["coins"] = std::move(coins);
    // The bound is inclusive: an age of 5000 ms still counts as flowing, and 5001 does not.
    record["flowing"] = priced && age <= STALE_MS;
    record["source"] = priced ? Json(impl_->last_source == Source::websocket ? "websocket" : "polling") : Json(nullptr);
    record["last_price_ms"] = priced ? Json(wall_now - age) : Json(nullptr);
    record["age_ms"] = priced ? Json(age) : Json(nullptr);
    Json events = Json::array();
    for (const Json& event : impl_->events) events.push_back(event);
    record["events"] = std::move(events);
    return record;
}

Json watch_record() { return shared().status(); }

// Only a JSON boolean is accepted, so "true" as text or the number 1 throws before anything is
// loaded or saved.
Json set_watch(const Json& body) {
    if (!body.is_object() || !body.contains("enabled") || !body["enabled"].is_boolean()) {
        throw std::invalid_argument(R"(Say whether to watch: {"enabled": true} or {"enabled": false}.)");
    }
    store::Loaded loaded = store::load();
    Json& config = loaded.config;
    // A "watch" value that is not an object is replaced, and its old content is lost. Other keys
    // inside an existing watch object stay as they were.
    if (!config.contains("watch") || !config["watch"].is_object()) config["watch"] = Json::object();
    config["watch"]["enabled"] = body["enabled"].get<bool>();
    store::save_config(config);
    // The wake comes after the save, so the runner's next early pass reads the new setting. The
    // returned status shows the saved flag, but the price feed may not have started or stopped
    // yet.
    shared().wake();
    return shared().status();
}

// Needs an account address. Each position row is copied and given a "stops" list holding every
// record that belongs to it, meaning the same coin with a side that matches the sign of the size.
Json positions() {
    const Settings settings = read_settings();
    if (settings.account.empty()) throw std::runtime_error("Add your account address to see your positions.");
    const Json summary = account::view(settings.account, settings.network);
    const Json records = stops::all_stops();
    Json rows = Json::array();
    for (const Json& position : summary["positions"]) {
        Json row = position;
        // A missing mark becomes null, which makes both distances null.
        const Json mark = position.value("mark", Json());
        Json attached = Json::array();
        if (records.is_array()) {
            for (const Json& record : records) {
                if (!belongs(record, position)) continue;
                Json shown = record;
                for (const auto& [key, field] : {std::pair{"stop", "stop_distance_pct"},
                                                 std::pair{"take_profit", "take_profit_distance_pct"}}) {
                    const auto level = level_of(record, key);
                    const bool usable = level && mark.is_number() && mark.get<double>() > 0.0;
                    // The distance is (level − mark) / mark × 100. With a mark of 100, a stop of
                    // 95 gives −5 and a take-profit of 110 gives 10. The field is null when the
                    // level is unusable or the mark is not a positive number.
                    shown[field] = usable ? Json((*level - mark.get<double>()) / mark.get<double>() * 100.0)
                                          : Json(nullptr);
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
    // The account module adds its own figures to the answer once the rows are in place.
    account::add_view_figures(answer, summary);
    return answer;
}

}  // namespace varnel::watcher
