// The stop watcher's part in the exchange backstops: at each look that reads
// the positions, the open orders read beside them say which backstop is
// missing, which fired and which is left over; the files are read and
// changed under the records lock, the exchange asked with no lock held.
#include <exception>
#include <set>

#include "exchange/open_orders.h"
#include "platform/clock.h"
#include "platform/threads.h"
#include "records/bindings.h"
#include "records/order_log.h"
#include "records/paper_book.h"
#include "records/records_lock.h"
#include "records/stops.h"
#include "trade/backstop.h"
#include "trade/backstop_orders.h"
#include "trade/broker.h"
#include "watcher/watch_backstops.h"
#include "watcher/watch_core.h"
#include "watcher/watch_words.h"

namespace varnel::watcher {
namespace {

constexpr std::int64_t BACKSTOP_RETRY_MS = 60000;  // after a backstop could not be placed

std::string retry_key(const std::string& id) { return "backstop " + id; }

}  // namespace

std::future<Json> WatcherCore::read_open_orders(const Settings& seen, bool any_backstop) {
    bool wanted = any_backstop;
    try {
        wanted = wanted || backstop::percent_of(seen.config).has_value();
        clear_note("backstop setting");
    } catch (const std::invalid_argument& e) {
        note("backstop setting", e.what(), e.what());
    }
    if (!wanted) {
        // A backstop Varnel placed here may outlive its hidden stop (a cancel
        // that failed): the log names it, and the open orders show it.
        try {
            wanted = !backstops_placed(order_log::read_all(), seen.network, seen.account).empty();
        } catch (const std::exception&) {
        }
    }
    if (!wanted) return {};
    if (paper::enabled(seen.config)) return paper_open_orders();
    return std::async(std::launch::async, [this, config = seen.config] {
        name_this_thread("watch-orders");
        try {
            Json orders = broker::read_open_orders(config);
            clear_note("open orders");
            return orders;
        } catch (const std::exception& e) {
            note("open orders", "failed",
                 "Could not read your open orders, so the exchange backstops were not checked: " +
                     sentence(shortened(e.what())));
            return Json(nullptr);
        }
    });
}

void WatcherCore::look_while_off(const Settings& seen) {
    {
        MutexLock own(mutex);
        const std::int64_t now = clock.now_ms();
        if (next_off_look && now < *next_off_look) return;
        next_off_look = now + OFF_LOOK_MS;
    }
    if (seen.account.empty()) return;
    bool wanted = false;
    try {
        wanted = backstop::percent_of(seen.config).has_value();
    } catch (const std::invalid_argument&) {
        // The look reads the open orders and shows the setting's fault when a binding keeps a backstop.
    }
    // Those who never turned the backstop on see no reads while the watcher is off.
    if (!wanted && !bound_here(seen).any_backstop) return;
    (void)read_and_tend(seen, false);
}

void WatcherCore::tend_backstops(const Settings& seen, const Json& summary, const Json& open_orders,
                                 const Json& fills) {
    if (open_orders.is_null()) return;
    std::vector<exchange::OpenOrder> open;
    try {
        open = exchange::open_orders_of(open_orders);
    } catch (const std::exception& e) {
        note("open orders", "unreadable", std::string(e.what()) + " The exchange backstops were not checked.");
        return;
    }
    std::optional<double> percent;
    try {
        percent = backstop::percent_of(seen.config);
    } catch (const std::invalid_argument&) {
        // Shown by the look; the backstops already there are still kept in step.
    }
    std::set<std::string> ours;
    try {
        ours = backstops_placed(order_log::read_all(), seen.network, seen.account);
    } catch (const std::exception&) {
        // Without the log no order is known to be a left-over backstop this time.
    }
    // On paper the backstops are Varnel's own triggers, and every word about them says so.
    const bool on_paper = paper::enabled(seen.config);
    const std::string kind = on_paper ? "paper backstop" : "exchange backstop";
    BackstopLook look;
    {
        const records::RecordsHold held;
        try {
            look = look_at_backstops(stops::all_stops(), bindings::all(), summary, open, fills, ours, percent,
                                     seen.network, seen.account, epoch_ms());
        } catch (const std::exception&) {
            return;  // the tending of the records reports a file it cannot read
        }
    }

    for (const BackstopLook::Fired& fired : look.fired) {
        {
            MutexLock own(mutex);
            if (in_flight.contains(fired.id)) continue;  // the watcher's own close settles it
        }
        std::string journaled;
        {
            const records::RecordsHold held;
            try {
                if (!stops::remove(fired.id)) continue;
                bindings::forget(fired.id);
            } catch (const std::exception& e) {
                note("remove " + fired.id, e.what(),
                     "The hidden stop " + fired.id + " could not be removed: " + sentence(e.what()));
                continue;
            }
            journaled = write_journal(fired.coin, {"The " + fired.side + " " + fired.coin +
                                                       " position was closed by the exchange backstop at " +
                                                       price_words(fired.price) + ".",
                                                   "hidden stop: " + fired.id + " (removed)"});
        }
        add_event("fired", "Closed " + fired.coin + " (" + fired.side + ") by the exchange backstop at " +
                               price_words(fired.price) + "; hidden stop " + fired.id + " removed." + journaled);
    }

    for (const BackstopLook::Cancel& left : look.cancel) {
        const backstop::Kept kept{left.id, left.coin, false, bindings::Backstop{left.cloid, 0.0, 0.0, 0}};
        if (backstop::cancel(seen.config, seen.secrets, kept, "watcher")) {
            clear_note("cancel " + left.cloid);
        } else {
            note("cancel " + left.cloid, "failed",
                 "The exchange backstop " + left.cloid + " on " + left.coin +
                     " protects no position of Varnel's any more and could not be cancelled; the watcher tries "
                     "again at its next look.");
        }
    }

    for (const BackstopLook::Place& place : look.place) {
        {
            MutexLock own(mutex);
            if (stopping) return;  // the program is ending: nothing new goes out
            const auto it = retry_at.find(retry_key(place.id));
            if (it != retry_at.end() && clock.now_ms() < it->second) continue;
            if (in_flight.contains(place.id)) continue;
        }
        const Json placed = backstop::place_for(seen.config, seen.secrets, place.id, place.coin, place.signed_size,
                                                place.trigger, "watcher");
        if (const Json& error = member_of(placed, "error"); error.is_string()) {
            {
                MutexLock own(mutex);
                retry_at[retry_key(place.id)] = clock.now_ms() + BACKSTOP_RETRY_MS;
            }
            note(retry_key(place.id), error.get<std::string>(),
                 "The " + place.coin + " position of hidden stop " + place.id + " has no " + kind + ": " + error.get<std::string>() +
                     " The watcher tries again in a minute.");
            continue;
        }
        {
            MutexLock own(mutex);
            retry_at.erase(retry_key(place.id));
        }
        clear_note(retry_key(place.id));
        add_event("backstop", (on_paper ? "Kept the paper backstop of hidden stop " : "Placed the exchange backstop of hidden stop ") +
                                  place.id + " (" + place.coin + ") at " + price_words(placed["trigger"].get<double>()) +
                                  (on_paper ? ": it acts while Varnel runs, and nothing is on the exchange." : "."));
    }

    if (on_paper) fire_paper_backstops(seen, summary);
}

}  // namespace varnel::watcher
