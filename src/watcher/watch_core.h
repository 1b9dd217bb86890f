#pragma once
// The stop watcher's shared state, seen by its own files only: the runner
// (watcher.cpp), the actor (watch_actor.cpp) and the views (watch_view.cpp).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/json_text.h"
#include "trade/session.h"
#include "watcher/watch_decision.h"
#include "watcher/watch_feed.h"
#include "watcher/watch_options.h"

namespace varnel::watcher {

constexpr std::int64_t RETRY_MS = 30000;  // after a failed close
constexpr std::int64_t STALLED_MS = 10000;  // on without a price for longer shows red
constexpr std::int64_t SWEEP_MS = 10000;  // how often the positions are read when nothing crossed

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
};

// The watcher's state: prices, events and what it remembers of each record
// (all under `mutex`), and the runner with its price feed.
struct WatcherCore {
    Options options;
    Sender send;
    std::function<std::int64_t()> clock;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t changes = 0;

    // Prices of the current feed generation; a feed that was stopped can
    // no longer add any.
    std::uint64_t generation = 0;
    Prices prices;
    std::optional<std::int64_t> last_price_at;
    Source last_source = Source::polling;

    std::deque<Json> events;                            // newest first
    std::map<std::string, std::string> notes;           // topic -> state last shown
    std::map<std::string, std::int64_t> retry_at;       // record id -> earliest next firing
    std::map<std::string, std::string> failure_shown;   // record id -> last failure journaled
    std::set<std::string> in_flight;                    // record ids being closed now
    std::map<std::string, std::string> unusable_shown;  // record id -> note shown
    // Closes whose answer was lost and whose fate the exchange could not
    // tell: before another close of the record, the exchange is asked again.
    struct Uncertain {
        std::string cloid;
        std::optional<double> size;  // what went out; nothing for the whole position
        double held = 0.0;           // the position when it went out
        Crossing crossing;
    };
    std::map<std::string, Uncertain> uncertain;  // record id -> that close
    std::optional<std::int64_t> next_sweep;      // when the positions are read again for the bindings
    // A blind spell: since when the watcher, on, has had no fresh price, and
    // whether that spell is already kept as an event.
    std::optional<std::int64_t> blind_since;
    bool blind_told = false;

    // The runner.
    std::thread runner;
    bool running = false;
    bool stopping = false;
    bool woken = false;
    std::unique_ptr<PriceFeed> feed;
    std::vector<std::unique_ptr<PriceFeed>> retired;  // stopped, waiting to be joined

    void touch();
    void add_event_locked(const char* kind, std::string text);
    void add_event(const char* kind, std::string text);
    // A note is shown when its topic enters a new state, not at every look.
    void note(const std::string& topic, const std::string& state, std::string text);
    void clear_note(const std::string& topic);
    void record_mids(const Json& mids, Source source, std::optional<std::uint64_t> from_generation);
    void poll(std::string_view network, std::optional<std::uint64_t> from_generation);

    // The service lock, waited for without blocking a stop of the runner;
    // nothing when the watcher stops meanwhile.
    using ServiceMutex = std::remove_reference_t<decltype(session::service_lock())>;
    std::optional<std::unique_lock<ServiceMutex>> lock_service();

    // The runner (watcher.cpp).
    std::optional<Scan> scan();
    void run();
    void ensure_feed(const std::string& network);
    void end_feed_locked();
    void reap(bool all);

    // The actor (watch_actor.cpp).
    void act(const Scan& scan);
    // Keeps one "stalled" event for each spell of more than 10 s without a price.
    void watch_for_stall(bool enabled);
    void tend_records(const Settings& seen, const Json& summary, const Json& fills);
    void fire(const Candidate& candidate, const Settings& seen);
    // What a close came to: a fill (its answer), a failure (its sentence;
    // the record waits), or an answer lost whose fate is unknown.
    void settle(const Candidate& candidate, std::optional<double> size, double held, const Json& answer,
                const std::string& failure);
    void unknown_fate(const Candidate& candidate, const Uncertain& close, const std::string& why);
};

}  // namespace varnel::watcher
