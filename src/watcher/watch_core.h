#pragma once
// The stop watcher's shared state, seen by its own files only: the runner
// (watcher.cpp), the actor (watch_actor.cpp) and the views (watch_view.cpp).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/json_text.h"
#include "platform/thread_safety.h"
#include "records/records_lock.h"
#include "watcher/watch_decision.h"
#include "watcher/watch_feed.h"
#include "watcher/watch_options.h"

namespace varnel::watcher {

constexpr std::int64_t RETRY_MS = 30000;  // after a failed close
constexpr std::int64_t STALLED_MS = 10000;  // on without a price for longer shows red
constexpr std::int64_t SWEEP_MS = 10000;  // how often the positions are read when nothing crossed
constexpr std::int64_t OFF_LOOK_MS = 60000;  // how often the backstops are kept in step while the watcher is off
constexpr std::int64_t FUNDING_LOOK_MS = 60000;  // how often the paper account is asked whether an hour's funding is due

// What one look at config.toml and secrets.json gives the watcher.
struct Settings {
    bool enabled = false;
    std::string network;
    std::string account;  // trimmed; "" when none
    Json config;
    Json secrets;
};
[[nodiscard]] Settings read_settings();

// One look at the files: the settings and the records that the current
// prices cross.
struct Scan {
    Settings settings;
    std::vector<Candidate> candidates;
    bool any_watchable = false;  // some record may need binding or be spent
    bool any_trailing = false;   // some stop bound here trails: it follows every look's mid
    Coins coins;                 // of the watchable records: the prices that matter
};

// What the bindings of this network and account say before a look at the
// account: the earliest binding's time (its fills are read from then) and
// whether any of them keeps a backstop.
struct BoundHere {
    std::optional<std::int64_t> since;
    bool any_backstop = false;
};

// The watcher's state: prices, events and what it remembers of each record
// (all under `mutex`), and the runner with its price feed. Nothing under
// `mutex` writes a file or calls out: prices keep coming while a close waits
// on the exchange or an event waits on the disk.
//
// The home folder's files (settings, hidden stops, bindings, journal) are
// read and changed under the records lock alone, each time briefly and never
// across a read of the exchange or a close: the desk lock, which a plan or a
// send holds while it waits on a model or the exchange, is never taken, so a
// crossed stop never waits behind the desk. The records lock comes before
// `mutex` when both are held.
struct WatcherCore {
    explicit WatcherCore(MonotonicClock& clock) : clock(clock) {}

    // Set before the runner starts; read only afterwards.
    Options options;
    Sender send;
    MonotonicClock& clock;
    EventKeeper keep_event;

    mutable Mutex mutex;
    std::condition_variable changed;  // waited on with mutex.native()
    std::uint64_t changes GUARDED_BY(mutex) = 0;

    // Prices of the current feed generation; a feed that was stopped can
    // no longer add any.
    std::uint64_t generation GUARDED_BY(mutex) = 0;
    Prices prices GUARDED_BY(mutex);
    std::optional<std::int64_t> last_price_at GUARDED_BY(mutex);
    Source last_source GUARDED_BY(mutex) = Source::polling;
    Coins watched GUARDED_BY(mutex);  // the last scan's coins, which the feed checks the stream for

    std::deque<Json> events GUARDED_BY(mutex);  // newest first
    // Events shown but not yet in watch_events.jsonl, oldest first: they are
    // written once `mutex` is let go, by one keeper at a time (`keeping`),
    // in the order they were made.
    std::deque<Json> unkept GUARDED_BY(mutex);
    Mutex keeping;
    std::map<std::string, std::string> notes GUARDED_BY(mutex);           // topic -> state last shown
    std::map<std::string, std::int64_t> retry_at GUARDED_BY(mutex);       // record id -> earliest next firing
    std::map<std::string, std::string> failure_shown GUARDED_BY(mutex);   // record id -> last failure journaled
    std::set<std::string> in_flight GUARDED_BY(mutex);                    // record ids being closed now
    std::map<std::string, std::string> doubted GUARDED_BY(mutex);  // record id -> why it must not fire (its alarm)
    std::map<std::string, std::string> unusable_shown GUARDED_BY(mutex);  // record id -> note shown
    // Closes whose answer was lost and whose fate the exchange could not
    // tell: before another close of the record, the exchange is asked again.
    struct Uncertain {
        std::string cloid;
        std::optional<double> size;  // what went out; nothing for the whole position
        double held = 0.0;           // the position when it went out
        Crossing crossing;
        std::int64_t expires_after = 0;  // the order's expiry, epoch ms
    };
    std::map<std::string, Uncertain> uncertain GUARDED_BY(mutex);  // record id -> that close
    std::optional<std::int64_t> next_sweep GUARDED_BY(mutex);      // when the positions are read again for the bindings
    std::optional<std::int64_t> next_off_look GUARDED_BY(mutex);   // when the backstops are kept in step again while off
    std::optional<std::int64_t> next_funding_look GUARDED_BY(mutex);  // when the paper account's funding is looked at again
    // A blind spell: since when the watcher, on, has had no fresh price, and
    // whether that spell is already kept as an event.
    std::optional<std::int64_t> blind_since GUARDED_BY(mutex);
    bool blind_told GUARDED_BY(mutex) = false;

    // The runner.
    std::thread runner GUARDED_BY(mutex);
    bool running GUARDED_BY(mutex) = false;
    bool stopping GUARDED_BY(mutex) = false;
    bool woken GUARDED_BY(mutex) = false;
    std::unique_ptr<PriceFeed> feed GUARDED_BY(mutex);
    std::vector<std::unique_ptr<PriceFeed>> retired GUARDED_BY(mutex);  // stopped, waiting to be joined

    void touch() REQUIRES(mutex);
    // Shows the event at once; one that is not a note is also queued for
    // watch_events.jsonl, which keep_events writes once the lock is let go.
    void add_event_locked(const char* kind, std::string text) REQUIRES(mutex);
    // Writes the queued events (and those that other threads queue
    // meanwhile); returns once they are on disk or have failed.
    void keep_events() EXCLUDES(mutex, keeping);
    void add_event(const char* kind, std::string text) EXCLUDES(mutex, keeping);
    // A note is shown when its topic enters a new state, not at every look.
    void note(const std::string& topic, const std::string& state, std::string text) EXCLUDES(mutex);
    void clear_note(const std::string& topic) EXCLUDES(mutex);
    void record_mids(const Json& mids, Source source, std::optional<std::uint64_t> from_generation) EXCLUDES(mutex);
    void poll(std::string_view network, std::optional<std::uint64_t> from_generation) EXCLUDES(mutex);
    // The mids read now for a close about to go out; a failed read is a
    // "prices" note and nothing.
    std::optional<Json> mids_for_close(std::string_view network) EXCLUDES(mutex);

    // The runner (watcher.cpp).
    std::optional<Scan> scan() EXCLUDES(mutex, records::records_lock());
    void run() EXCLUDES(mutex);
    void ensure_feed(const std::string& network) EXCLUDES(mutex);
    void end_feed_locked() REQUIRES(mutex);
    void reap(bool all) EXCLUDES(mutex);

    // The actor (watch_actor.cpp).
    void act(const Scan& scan) EXCLUDES(mutex);
    [[nodiscard]] BoundHere bound_here(const Settings& seen) EXCLUDES(mutex, records::records_lock());
    // Reads the positions with the open orders and the fills beside them,
    // keeps the backstops in step and, `with_records`, binds and removes the
    // hidden stops; the positions, or nothing when they could not be read
    // (a note says so).
    std::optional<Json> read_and_tend(const Settings& seen, bool with_records)
        EXCLUDES(mutex, records::records_lock());
    // While the watcher is off, once a minute (the first time at once): the
    // backstops kept in step as at a look, when the setting is on or some
    // binding here keeps one; nothing is read otherwise
    // (watch_backstop_actor.cpp).
    void look_while_off(const Settings& seen) EXCLUDES(mutex, records::records_lock());
    // On paper, on or off, once a minute (the first time at once): the
    // hours of funding due charged to the paper account (watch_paper.cpp).
    void charge_paper_funding(const Settings& seen) EXCLUDES(mutex, records::records_lock());
    // The paper account's open orders: its backstops, as the bindings keep
    // them; the future gives null when they cannot be read (a note says so).
    std::future<Json> paper_open_orders() EXCLUDES(mutex, records::records_lock());
    // Closes through the paper fill each paper position whose backstop the
    // fresh mid has reached: in full, its hidden stop is spent with a journal
    // entry; in part, the backstop is resized for what is left.
    void fire_paper_backstops(const Settings& seen, const Json& summary)
        EXCLUDES(mutex, records::records_lock(), keeping);
    // Keeps one "stalled" event for each spell of more than 10 s without a price.
    void watch_for_stall(bool enabled) EXCLUDES(mutex, keeping);
    void tend_records(const Settings& seen, const Json& summary, const Json& fills)
        EXCLUDES(mutex, records::records_lock());
    // The files' part of the tending; returns the events of the records it removed.
    std::vector<std::string> tend_files(const Settings& seen, const Json& summary, const Json& fills)
        REQUIRES(records::records_lock()) EXCLUDES(mutex);
    void fire(const Candidate& candidate, const Settings& seen) EXCLUDES(mutex, records::records_lock());
    // The exchange backstops kept in step (watch_backstop_actor.cpp): runs
    // before tend_records, so that a backstop that fired spends its hidden
    // stop in its own words. `open_orders`: the account's, as read beside
    // the positions (null when that read failed: nothing is done).
    void tend_backstops(const Settings& seen, const Json& summary, const Json& open_orders, const Json& fills)
        EXCLUDES(mutex, records::records_lock());
    // Moves the trailing hidden stops with the freshest mids
    // (watch_trail_actor.cpp).
    void trail_stops(const Settings& seen) EXCLUDES(mutex, records::records_lock(), keeping);
    // Starts the read of the open orders when some binding has a backstop
    // (`any_backstop`), the setting is on or the order log names backstops
    // placed on this network and account; the future gives null when the
    // read failed (a note says so). Nothing started: an invalid future.
    std::future<Json> read_open_orders(const Settings& seen, bool any_backstop) EXCLUDES(mutex);
    // What a close came to: a fill (its answer), a failure (its sentence;
    // the record waits), or an answer lost whose fate is unknown.
    // `cloid`: the close's client order id, named in its journal entry.
    void settle(const Candidate& candidate, std::optional<double> size, double held, const Json& answer,
                const std::string& failure, const std::string& cloid) EXCLUDES(mutex, records::records_lock());
    void unknown_fate(const Candidate& candidate, const Uncertain& close, const std::string& why)
        EXCLUDES(mutex, records::records_lock());
};

// A hidden stop's close under way, claimed once among the watcher's threads
// and let go when the claim ends.
class CloseClaim {
public:
    CloseClaim(WatcherCore& core, std::string id);
    ~CloseClaim();
    CloseClaim(const CloseClaim&) = delete;
    CloseClaim& operator=(const CloseClaim&) = delete;
    // False when another close of the same stop holds it.
    [[nodiscard]] bool held() const { return held_; }

private:
    WatcherCore& core_;
    std::string id_;
    bool held_ = false;
};

}  // namespace varnel::watcher
