// The stop watcher's part in the paper account: its funding charged by the
// watcher's own clock, whether the watcher is on or off, and its backstops,
// triggers kept on this computer that close the paper position when the mid
// reaches them (while Varnel runs: nothing of them is on the exchange).
#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <stdexcept>

#include "exchange/market.h"
#include "platform/errors.h"
#include "records/bindings.h"
#include "records/journal.h"
#include "records/order_log.h"
#include "records/paper_book.h"
#include "records/records_lock.h"
#include "records/stops.h"
#include "trade/backstop_orders.h"
#include "trade/paper_orders.h"
#include "trade/session.h"
#include "watcher/watch_core.h"
#include "watcher/watch_words.h"

namespace varnel::watcher {
namespace {

// A paper backstop whose position is open now.
struct Armed {
    backstop::Kept kept;
    std::string side;
    double held = 0.0;  // the position's size, unsigned
};

// Whether the mid reached the backstop: a long's sells at or below its
// trigger, a short's buys at or above it.
bool reached(const Armed& armed, double mid) {
    return armed.kept.is_buy ? mid >= armed.kept.order.trigger : mid <= armed.kept.order.trigger;
}

// The order log's last line for the close: its journal entry is written, so
// a later start leaves it be. A log that cannot be written undoes nothing.
void recorded(const std::string& cloid) {
    try {
        order_log::write_recorded(cloid, nullptr);
    } catch (const std::exception&) {
    }
}

}  // namespace

void WatcherCore::charge_paper_funding(const Settings& seen) {
    if (!paper::enabled(seen.config)) return;
    {
        MutexLock own(mutex);
        const std::int64_t now = clock.now_ms();
        if (next_funding_look && now < *next_funding_look) return;
        next_funding_look = now + FUNDING_LOOK_MS;
    }
    try {
        (void)paper::charge_funding_now(seen.config);
        clear_note("paper funding");
    } catch (const std::exception& e) {
        note("paper funding", "failed",
             "The paper account's funding could not be charged: " + sentence(shortened(e.what())) +
                 " The watcher tries again in a minute.");
    }
}

std::future<Json> WatcherCore::paper_open_orders() {
    std::promise<Json> orders;
    try {
        orders.set_value(backstop::paper_open_orders());
    } catch (const std::exception& e) {
        note("open orders", "paper", "Could not read the paper backstops: " + sentence(shortened(e.what())));
        orders.set_value(nullptr);
    }
    return orders.get_future();
}

void WatcherCore::fire_paper_backstops(const Settings& seen, const Json& summary) {
    std::vector<Armed> armed;
    {
        const records::RecordsHold held;
        try {
            const Json records = stops::all_stops();
            const bindings::Bindings bound = bindings::all();
            for (const Json& record : records.is_array() ? records : Json::array()) {
                if (!watchable(record)) continue;
                const std::string id = record["id"].get<std::string>();
                const auto binding = bound.find(id);
                if (binding == bound.end() || !binding->second.backstop ||
                    !bindings::same_place(binding->second, seen.network, seen.account)) {
                    continue;
                }
                const Json* position = matching_position(summary, record);
                if (!position) continue;
                const std::string side = record["side"].get<std::string>();
                armed.push_back({backstop::Kept{id, record["coin"].get<std::string>(), side != "long",
                                                *binding->second.backstop},
                                 side, std::fabs(member_of(*position, "size").get<double>())});
            }
        } catch (const std::exception&) {
            return;  // the tending of the records reports a file it cannot read
        }
    }
    if (armed.empty()) return;
    const std::optional<Json> mids = mids_for_close(seen.network);
    if (!mids) return;
    for (const Armed& one : armed) {
        const auto mid = mid_of(*mids, one.kept.coin);
        if (!mid || !reached(one, *mid)) continue;
        const std::string& id = one.kept.id;
        const std::string& coin = one.kept.coin;
        const CloseClaim claim(*this, id);
        if (!claim.held()) continue;  // the watcher's own close settles it
        const session::SendInFlight sending;
        {
            MutexLock own(mutex);
            if (stopping) return;  // the program is ending: nothing new goes out
        }
        // Never more than the backstop's size; at or above the position, all of it.
        const std::optional<double> size =
            one.kept.order.size < one.held ? std::optional<double>(one.kept.order.size) : std::nullopt;
        Outcome outcome;
        std::string failure;
        const std::string cloid = order_log::new_cloid();
        try {
            outcome = outcome_of(send(seen.config, seen.secrets, coin, size, cloid));
            if (!outcome.filled) failure = outcome.error;
        } catch (const std::exception& e) {
            failure = sentence(e.what());
        }
        if (!failure.empty() || !outcome.amount || !(*outcome.amount > 0)) {
            note("paper backstop " + id, failure,
                 "The paper backstop of hidden stop " + id + " (" + coin +
                     ") was reached but the paper position could not be closed: " + sentence(failure) +
                     " The watcher tries again at its next look.");
            continue;
        }
        clear_note("paper backstop " + id);
        const double filled = *outcome.amount;
        const double price = outcome.price.value_or(*mid);
        const double asked = size.value_or(one.held);
        if (filled < asked * (1.0 - 1e-9)) {
            // What the book held: the rest stays protected by a backstop of its size.
            const std::string left = number_text(tidy(asked - filled));
            std::string journaled;
            {
                const records::RecordsHold held;
                journaled = write_journal(coin, {"The paper backstop closed " + number_text(filled) + " " + coin +
                                                     " of the " + one.side + " position at " + price_words(price) +
                                                     "; " + left + " is left.",
                                                 "hidden stop: " + id + " (kept)", journal::order_line(cloid),
                                                 std::string(paper::JOURNAL_NOTE)});
            }
            recorded(cloid);
            backstop::after_close(seen.config, seen.secrets, {one.kept}, filled, "watcher");
            add_event("fired", "Closed on paper " + number_text(filled) + " " + coin + " (" + one.side +
                                   ") by the paper backstop at " + price_words(price) + "; " + left +
                                   " left, hidden stop " + id + " kept." + journaled);
            continue;
        }
        std::string journaled;
        {
            const records::RecordsHold held;
            try {
                (void)stops::remove(id);
                bindings::forget(id);
            } catch (const std::exception& e) {
                note("remove " + id, e.what(), "The hidden stop " + id + " could not be removed: " + sentence(e.what()));
            }
            journaled = write_journal(coin, {"The " + one.side + " " + coin +
                                                 " position was closed by the exchange backstop at " +
                                                 price_words(price) + ".",
                                             "hidden stop: " + id + " (removed)", journal::order_line(cloid),
                                             std::string(paper::JOURNAL_NOTE)});
        }
        recorded(cloid);
        add_event("fired", "Closed on paper " + coin + " (" + one.side + ") by the paper backstop at " +
                               price_words(price) + "; hidden stop " + id + " removed." + journaled);
    }
}

}  // namespace varnel::watcher
