// The stop watcher moves trailing hidden stops with the best mid: stops.json
// keeps its format and only its "stop" value moves; the trail's state lives
// in the binding. The journal hears of the moves and the backstop follows at
// most once a minute.
#include <exception>
#include <vector>

#include "platform/clock.h"
#include "records/bindings.h"
#include "records/records_lock.h"
#include "records/stops.h"
#include "trade/backstop.h"
#include "trade/backstop_orders.h"
#include "watcher/watch_core.h"
#include "watcher/watch_trail.h"
#include "watcher/watch_words.h"

namespace varnel::watcher {

// Copies the prices and the clock under the mutex, then under the records lock moves each trailing
// stop of this network and account with a fresh price, saving stops and bindings once after the
// loop; backstop replacements are only collected there and sent after the lock is let go.
void WatcherCore::trail_stops(const Settings& seen) {
    Prices now_prices;
    std::int64_t now_clock = 0;
    {
        MutexLock own(mutex);
        now_prices = prices;
        now_clock = clock.now_ms();
    }
    std::optional<double> percent;
    // A config whose backstop percent cannot be read leaves percent empty: stops still trail but
    // no backstop follows.
    try {
        percent = backstop::percent_of(seen.config);
    } catch (const std::invalid_argument&) {
    }
    struct Follow {
        backstop::Kept old;
        double signed_size;
        double trigger;
    };
    std::vector<Follow> follow;
    std::vector<std::string> moved;  // events, shown once the lock is let go
    {
        const records::RecordsHold held;
        try {
            Json records = stops::all_stops();
            bindings::Bindings bound = bindings::all();
            bool records_changed = false;
            bool bindings_changed = false;
            const std::int64_t wall = epoch_ms();
            for (Json& record : records) {
                if (!watchable(record)) continue;
                const auto it = bound.find(record["id"].get<std::string>());
                if (it == bound.end() || !it->second.trail || !bindings::same_place(it->second, seen.network, seen.account)) {
                    continue;
                }
                const std::string coin = record["coin"].get<std::string>();
                const auto price = now_prices.find(coin);
                const auto stop = level_of(record, "stop");
                // A coin without a price, a price older than STALE_MS or a record without a stop
                // level leaves that stop where it is.
                if (price == now_prices.end() || now_clock - price->second.at > STALE_MS || !stop) continue;
                const bool is_long = record["side"] == "long";
                bindings::Trail& trail = *it->second.trail;
                const TrailStep step = trail_step(is_long, *stop, price->second.mid, trail);
                // The best mid is kept even when the stop does not move, so the next step starts
                // from it.
                if (trail.best != step.best) {
                    trail.best = step.best;
                    bindings_changed = true;
                }
                if (!step.stop) continue;
                record["stop"] = *step.stop;
                records_changed = true;
                // The journal line and the backstop follow each keep their own wall-clock time, so
                // each happens at most once per TRAIL_FOLLOW_MS even while the stop moves every
                // tick.
                if (wall - trail.journaled_ms >= TRAIL_FOLLOW_MS) {
                    trail.journaled_ms = wall;
                    const std::string text = "The trailing stop " + it->first + " of the " + coin + " " +
                                             record["side"].get<std::string>() + " moved to " +
                                             price_words(*step.stop) + " (best mid " + price_words(step.best) + ").";
                    moved.push_back(text + write_journal(coin, {text}));
                }
                const auto& kept = it->second.backstop;
                const auto entry = member_of(record, "entry");
                if (kept && percent && entry.is_number() && wall - trail.backstop_ms >= TRAIL_FOLLOW_MS) {
                    // Without a trigger from the entry, the new stop and the percent, no follow is
                    // queued and its time stays, so the next move tries again.
                    if (const auto trigger = backstop::trigger_of(entry.get<double>(), *step.stop, *percent)) {
                        trail.backstop_ms = wall;
                        follow.push_back({backstop::Kept{it->first, coin, !is_long, *kept},
                                          is_long ? kept->size : -kept->size, *trigger});
                    }
                }
            }
            if (records_changed) stops::save(records);
            // Bindings are saved whenever stops are, since a move may have changed the journal or
            // backstop times held in the trail.
            if (records_changed || bindings_changed) bindings::save(bound);
        } catch (const std::exception& e) {
            // A failure is told under the "trail" note and sends no backstop follow.
            note("trail", e.what(), "The trailing stops could not be moved: " + sentence(e.what()));
            return;
        }
    }
    for (std::string& text : moved) add_event("note", std::move(text));
    for (const Follow& f : follow) {
        const Json placed =
            backstop::place_for(seen.config, seen.secrets, f.old.id, f.old.coin, f.signed_size, f.trigger, "watcher");
        // The new backstop is placed before the old one is cancelled, so a failed placement leaves
        // the old one covering the position.
        if (placed.contains("error")) continue;  // the old one stays where it was
        (void)backstop::cancel(seen.config, seen.secrets, f.old, "watcher");
    }
}

}  // namespace varnel::watcher
