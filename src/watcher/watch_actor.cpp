// The stop watcher's actor: reads the files again under the records lock,
// confirms the crossing and closes through the broker with no lock held,
// and settles a lost answer; watch_outcome tells and records what a close came to.
#include <algorithm>
#include <cmath>
#include <future>
#include <stdexcept>

#include "exchange/market.h"
#include "exchange/order_fate.h"
#include "exchange/wire.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/threads.h"
#include "records/bindings.h"
#include "records/home_files.h"
#include "records/journal.h"
#include "records/order_log.h"
#include "records/paper_book.h"
#include "records/records_lock.h"
#include "records/stops.h"
#include "trade/backstop_orders.h"
#include "trade/broker.h"
#include "trade/costs.h"
#include "trade/order_settle.h"
#include "trade/paper_orders.h"
#include "trade/session.h"
#include "trade/trade_record.h"
#include "watcher/watch_core.h"
#include "watcher/watch_words.h"

namespace varnel::watcher {
namespace {

// The positions the watcher guards: the paper account's on paper (at
// mainnet's marks), else the exchange's.
Json positions_of(const Settings& settings) {
    if (paper::enabled(settings.config)) return paper::summary_now(settings.config);
    return market::positions(settings.account, settings.network);
}

struct Files {
    Settings settings;
    Json records;
    bindings::Bindings bound;
};

// Everything read again, so that a send, a removal or an edit made since the
// look counts; nothing when a file cannot be read (the next look reports it),
// another user may have changed one (a note says which), or the watcher was
// turned off or moved to another network or account meanwhile.
std::optional<Files> files_again(WatcherCore& core, const Settings& seen) REQUIRES(records::records_lock()) {
    if (const std::vector<std::string> refused = home::changed_by_others(); !refused.empty()) {
        core.note("home_files", refused.front(), refused.front());
        return std::nullopt;
    }
    core.clear_note("home_files");
    Files files;
    try {
        files.settings = read_settings();
        files.records = stops::all_stops();
        files.bound = bindings::all();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const Settings& now = files.settings;
    if (!now.enabled || now.network != seen.network || now.account != seen.account) return std::nullopt;
    return files;
}

}  // namespace

void WatcherCore::watch_for_stall(bool enabled) {
    {
        MutexLock own(mutex);
        const std::int64_t now = clock.now_ms();
        if (!enabled || (last_price_at && now - *last_price_at <= STALLED_MS)) {
            blind_since.reset();
            blind_told = false;
            return;
        }
        if (!blind_since) blind_since = last_price_at.value_or(now);
        if (blind_told || now - *blind_since <= STALLED_MS) return;
        blind_told = true;
        add_event_locked("stalled",
                         "No price for more than 10 seconds: hidden stops cannot act until prices come back.");
    }
    keep_events();
}

void WatcherCore::act(const Scan& scan) {
    (void)order_log::flush_pending();  // order log lines a full disk refused, once it has room
    watch_for_stall(scan.settings.enabled);
    charge_paper_funding(scan.settings);
    if (!scan.settings.enabled) {
        look_while_off(scan.settings);
        return;
    }
    bool sweep = false;
    {
        MutexLock own(mutex);
        const std::int64_t now = clock.now_ms();
        sweep = scan.any_watchable && (!next_sweep || now >= *next_sweep);
        if (sweep) next_sweep = now + SWEEP_MS;
    }
    // A trail follows the freshest mid at every check, not only at the sweep,
    // so that the best price between two sweeps is not missed.
    if (sweep || scan.any_trailing) trail_stops(scan.settings);
    if (scan.candidates.empty() && !sweep) return;
    if (scan.settings.account.empty()) {
        note("account", "missing", "Add your account address: without it the watcher cannot see your positions.");
        return;
    }
    clear_note("account");
    const std::optional<Json> summary = read_and_tend(scan.settings, true);
    if (!summary) return;
    for (const Candidate& candidate : scan.candidates) {
        bool earlier = false;
        {
            MutexLock own(mutex);
            earlier = uncertain.contains(candidate.record["id"].get<std::string>());
        }
        // Without a position only an earlier close that may have gone through
        // is left to settle.
        if (!matching_position(*summary, candidate.record) && !earlier) continue;
        fire(candidate, scan.settings);
    }
}

BoundHere WatcherCore::bound_here(const Settings& seen) {
    BoundHere here;
    try {
        const records::RecordsHold held;
        for (const auto& [id, binding] : bindings::all()) {
            if (!bindings::same_place(binding, seen.network, seen.account)) continue;
            here.since = std::min(here.since.value_or(binding.since_ms), binding.since_ms);
            here.any_backstop = here.any_backstop || binding.backstop.has_value();
        }
    } catch (const std::exception&) {
        here = {};  // the tending reports it
    }
    return here;
}

std::optional<Json> WatcherCore::read_and_tend(const Settings& seen, bool with_records) {
    // The fills since the earliest binding here, read beside the positions:
    // a position closed and opened again between two looks (or while
    // Varnel was off) is flat only there.
    BoundHere here = bound_here(seen);
    std::future<Json> orders_read = read_open_orders(seen, here.any_backstop);
    std::future<Json> fills_read;
    if (paper::enabled(seen.config)) here.since.reset();  // the paper account has no fills to read
    if (here.since) {
        fills_read = std::async(std::launch::async, [network = seen.network, account = seen.account,
                                                     start = *here.since] {
            name_this_thread("watch-fills");
            return market::user_fills(network, account, start);
        });
    }
    Json summary;
    Json fills;
    try {
        summary = positions_of(seen);
        clear_note("positions");
    } catch (const std::exception& e) {
        note("positions", "failed", "Could not read your positions: " + sentence(shortened(e.what())));
        if (fills_read.valid()) fills_read.wait();
        if (orders_read.valid()) orders_read.wait();
        return std::nullopt;
    }
    if (fills_read.valid()) {
        try {
            fills = fills_read.get();
        } catch (const std::exception&) {
            fills = nullptr;  // the positions alone decide this time
        }
    }
    if (orders_read.valid()) tend_backstops(seen, summary, orders_read.get(), fills);
    if (with_records) tend_records(seen, summary, fills);
    return summary;
}

// Binds each unbound record to the open position it matches and removes
// the records whose position was closed, reading the files again and
// changing them under the records lock; the positions and fills were read
// before it was taken.
void WatcherCore::tend_records(const Settings& seen, const Json& summary, const Json& fills) {
    std::vector<std::string> removed;  // shown once the lock is let go
    {
        const records::RecordsHold held;
        removed = tend_files(seen, summary, fills);
    }
    for (std::string& text : removed) add_event("removed", std::move(text));
}

std::vector<std::string> WatcherCore::tend_files(const Settings& seen, const Json& summary, const Json& fills) {
    std::vector<std::string> removed;
    auto files = files_again(*this, seen);
    if (!files) return removed;
    auto& [settings, records, bound] = *files;
    const Tending tending = tend(records, bound, summary, settings.network, settings.account, fills);
    {
        MutexLock own(mutex);
        doubted = tending.doubt;
    }
    try {
        for (const std::string& id : tending.bind) bound[id] = {settings.network, settings.account, epoch_ms()};
        for (const std::string& id : tending.orphans) bound.erase(id);
        for (const auto& [id, position] : tending.seen) {
            if (const auto it = bound.find(id); it != bound.end()) {
                it->second.size = position.size;
                it->second.entry = position.entry;
            }
        }
        if (!tending.bind.empty() || !tending.orphans.empty() || !tending.seen.empty()) bindings::save(bound);
    } catch (const std::exception& e) {
        note("bindings", e.what(), "The watcher could not keep which position each hidden stop protects: " +
                                       sentence(e.what()));
        return removed;
    }
    for (const std::string& id : tending.spent) {
        {
            MutexLock own(mutex);
            if (in_flight.contains(id)) continue;  // its close settles it
            uncertain.erase(id);
        }
        const auto record = std::find_if(records.begin(), records.end(), [&id](const Json& r) {
            return watchable(r) && r["id"] == id;
        });
        if (record == records.end()) continue;
        const std::string coin = (*record)["coin"].get<std::string>();
        const std::string side = (*record)["side"].get<std::string>();
        try {
            stops::remove(id);
            bindings::forget(id);
        } catch (const std::exception& e) {
            note("remove " + id, e.what(), "The hidden stop " + id + " could not be removed: " + sentence(e.what()));
            continue;
        }
        const bool on_paper = bound[id].account == paper::ACCOUNT;
        const std::string text = "Hidden stop " + id + " removed: the " + coin + " " + side + " it protected on " +
                                 (on_paper ? std::string("the paper account") : bound[id].network) + " was closed.";
        std::vector<std::string> lines = {text};
        if (on_paper) lines.push_back(std::string(paper::JOURNAL_NOTE));
        const std::string journaled = write_journal(coin, lines);
        removed.push_back(text + journaled);
    }
    return removed;
}

void WatcherCore::fire(const Candidate& candidate, const Settings& seen) {
    std::optional<Files> files;
    {
        // Let go before the exchange is asked anything: the close never waits
        // behind the desk, and the desk never waits behind the close.
        const records::RecordsHold held;
        files = files_again(*this, seen);
    }
    if (!files) return;
    const auto& [settings, records, bound] = *files;
    const Json& record = candidate.record;
    if (!records.is_array() || std::find(records.begin(), records.end(), record) == records.end()) return;
    const auto binding = bound.find(record["id"].get<std::string>());
    // Never on another network or account than the one it was written for.
    if (binding != bound.end() && !bindings::same_place(binding->second, settings.network, settings.account)) return;
    const std::string id = record["id"].get<std::string>();
    const std::string coin = record["coin"].get<std::string>();
    const CloseClaim claim(*this, id);
    if (!claim.held()) return;

    Json summary;
    try {
        summary = positions_of(settings);
    } catch (const std::exception& e) {
        note("positions", "failed", "Could not read your positions: " + sentence(shortened(e.what())));
        return;
    }
    const Json* position = matching_position(summary, record);
    std::optional<Uncertain> earlier;
    {
        MutexLock own(mutex);
        if (const auto it = uncertain.find(id); it != uncertain.end()) earlier = it->second;
    }
    if (earlier) {
        // An earlier close whose fate was unknown: the exchange is asked
        // again before anything more goes out.
        const order_fate::Fate fate =
            order_settle::settle_lost({earlier->cloid, settings.network, settings.account, earlier->expires_after, false,
                                       true});
        if (fate.kind == order_fate::Fate::Kind::filled) {
            const Json answer = order_fate::filled_answer(fate, earlier->cloid);
            settle({record, earlier->crossing}, earlier->size, earlier->held, answer, "", earlier->cloid);
            return;
        }
        // Not placed, or still unknown with the positions just read and the
        // record checked again: it may close, never more than its size.
        MutexLock own(mutex);
        uncertain.erase(id);
    }
    if (!position) return;
    const std::optional<Json> mids = mids_for_close(settings.network);
    if (!mids) return;
    const auto mid = mid_of(*mids, coin);
    if (!mid) return;
    const auto crossing = crossing_of(record, *mid);
    if (!crossing) return;  // the price came back before the order: nothing is sent
    Candidate confirmed{record, *crossing};

    const double held = std::fabs((*position)["size"].get<double>());
    const Size wanted = size_of(record);
    // Never more than the position: a size at or above it closes it whole.
    std::optional<double> size;
    if (wanted.amount && *wanted.amount < held) size = *wanted.amount;

    // Counted before the last look at `stopping`, so that the program's end
    // either sees this send and waits for its records or it never starts.
    const session::SendInFlight sending;
    {
        MutexLock own(mutex);
        if (stopping) return;  // the program is ending: nothing new goes out
    }
    // Read before the close: a full one forgets the binding that names it.
    std::optional<backstop::Kept> kept;
    try {
        kept = backstop::kept_of(id);
    } catch (const std::exception&) {
        // A left-over backstop is cancelled at a later look.
    }
    Json answer;
    std::string failure;
    std::string cloid;
    std::optional<std::string> lost;  // why the answer is not known
    std::int64_t expires_after = 0;
    try {
        cloid = order_log::new_cloid();
        answer = send(settings.config, settings.secrets, coin, size, cloid);
    } catch (const NotReady& e) {
        failure = sentence(e.what());  // nothing was sent
    } catch (const std::invalid_argument& e) {
        failure = sentence(e.what());  // a key that cannot sign: nothing was sent
    } catch (const broker::Unanswered& e) {
        lost = sentence(e.what());
        expires_after = e.expires_after();
    } catch (const std::exception& e) {
        failure = sentence(e.what());  // refused, or it never left
    }
    if (!lost && failure.empty()) {
        // An answer that reports neither a fill nor an error leaves the same doubt.
        const Outcome outcome = outcome_of(answer);
        if (!outcome.filled && !outcome.refused) lost = outcome.error;
    }
    if (lost) {
        // An answer that came back without a verdict names no expiry: the
        // order was signed before now, so it expires no later than a lifetime from now.
        if (expires_after == 0) expires_after = epoch_ms() + exchange::ORDER_LIFETIME.count();
        const order_fate::Fate fate =
            order_settle::settle_lost({cloid, settings.network, settings.account, expires_after});
        switch (fate.kind) {
            case order_fate::Fate::Kind::filled:
                answer = order_fate::filled_answer(fate, cloid);
                break;
            case order_fate::Fate::Kind::not_placed:
                failure = "The close was not placed (the exchange says " + fate.status + ").";
                answer = nullptr;
                break;
            case order_fate::Fate::Kind::unknown:
                unknown_fate(confirmed, Uncertain{cloid, size, held, *crossing, expires_after}, *lost);
                return;
        }
    }
    settle(confirmed, size, held, answer, failure, cloid);
    const auto filled = failure.empty() ? trade_record::filled_size(answer) : std::nullopt;
    if (kept && filled) backstop::after_close(settings.config, settings.secrets, {*kept}, *filled, "watcher");
}

}  // namespace varnel::watcher
