#pragma once
// The stop watcher: makes the hidden stops act, and only when the person has
// turned it on ([watch] enabled = true in config.toml; absent means off).
//
// How it decides. While on, it follows the mid prices of the configured
// network: the exchange's WebSocket allMids stream, and allMids read every 2
// seconds through the information API while the stream is down (it
// reconnects with a growing pause, 1 to 30 seconds). A coin of a hidden
// stop that the flowing stream leaves out, or whose streamed mid has not
// changed, for 2 seconds is read that way too; and a read at least every
// 10 seconds checks the stream: more than 0.5% off, it is restarted and
// that is an event. About once a second it
// reads the settings and the hidden stops afresh and looks at each record:
//   - a "long" record is crossed when the mid is at or below its stop or at
//     or above its take-profit; a "short" one at or above its stop or at or
//     below its take-profit (a level that is not a number above zero counts
//     as none);
//   - the mid must be at most 5 seconds old;
//   - the account must hold an open position of the record's coin on the
//     configured network, of positive size for "long" and negative for
//     "short".
// Then it reads everything again (settings, the record, the position) and
// confirms the crossing with a fresh allMids read, and closes reduce-only
// through the broker: the record's size, never more
// than the position, or the whole position when the size is null. A fill
// removes the record (a partial fill leaves it with what is left) and writes
// a journal entry; an error or a failed call keeps the record, is journaled
// once and shown, and the record waits at least 30 seconds before it may
// fire again. A close whose answer was lost is settled by its client order
// id (order_fate): filled counts as a fill, not placed as a failure; an
// unknown fate keeps the record, is journaled with the id, and the exchange
// is asked again, the positions read and the record checked again, before
// any further close (never more than the record's size).
//
// While it is off the runner still looks once a minute (the first time at
// once): when the backstop setting is on or a binding keeps a backstop, the
// positions, open orders and fills are read and the backstops kept in step as
// at a look (a paper backstop the mid reached closes its paper position); on
// paper, the hours of funding due are charged then too. A hidden stop never
// fires while the watcher is off.
//
// Locks: the watcher never takes the desk lock, so a plan waiting on its
// model or a send waiting on the exchange never delays a close. It holds the
// records lock (records/records_lock.h) only while it reads or changes the
// home folder's files, never across a read of the exchange or a close; the
// close goes out with no lock held.
//
// What it never does: fire while turned off, on a price older than 5
// seconds, without a fresh confirming read, for a "close" record, a record
// whose size is not a positive number or null, or a record without a
// matching open position; send anything but a reduce-only close; send twice
// at once for one record; place anything on the exchange's order book ahead
// of time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"
#include "watcher/watch_options.h"

namespace varnel::watcher {

// The watcher's state, shared by its runner, its actor and its views.
struct WatcherCore;

// One watcher. The step functions are safe from any thread; the runner calls
// them on threads of its own, and tests call them directly.
// The mids a running price feed holds for some coins: {"BTC": 94000.5, ...},
// the age of the oldest of them and where the newest came from.
struct FeedMids {
    Json mids;
    std::int64_t age_ms = 0;
    Source source = Source::polling;
};

class Watcher {
public:
    explicit Watcher(Options options = {});
    // Stops the runner and waits for its threads (a send under way finishes).
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Records the mids of an allMids message ({"BTC": "95000.5", ...}) as
    // received now; values that are not numbers are skipped.
    void take_mids(const Json& mids, Source source);

    // One allMids read on the network through the information API, recorded
    // as a polled price. Throws the market client's failure.
    void poll(std::string_view network);

    // The mids of `coins` while the price feed runs on `network` and each of
    // them is at most STALE_MS (5 s) old; nothing otherwise (the watcher is
    // off, follows another network, or lacks a fresh price for one of them).
    // Needs no lock of the caller's.
    [[nodiscard]] std::optional<FeedMids> feed_mids(std::string_view network, const std::vector<std::string>& coins) const;

    // One decision step (see the top of this file). Takes the records lock
    // while it reads or changes the files, never the desk lock. Never throws:
    // failures become events (and journal entries for failed sends).
    void check();

    // The record of GET /api/watch: {"enabled", "network", "coins",
    // "flowing", "source", "last_price_ms", "age_ms", "events"}. Reads the
    // settings and the hidden stops, files that are replaced whole, so it
    // needs no lock. Throws when the settings cannot be read.
    [[nodiscard]] Json status();

    // Starts the runner (the thread "watch-runner"): every tick it reads the
    // settings, runs the price feed while the watcher is on (stopping it
    // within a second once off) and checks. Does nothing when it already
    // runs.
    void start();
    // Ends the runner and the feed; returns when they have ended (a send
    // under way finishes first, and an information request in flight ends
    // within its time-out).
    void stop();
    // Tells the runner and the feed to end and returns at once: nothing is
    // fired after this returns, except a send already under way. For the
    // program's end, which does not wait for the threads.
    void halt();
    // The settings changed: look at them now instead of at the next tick.
    void wake();
    // Whether a price feed runs now (tests wait on it).
    [[nodiscard]] bool feeding() const;
    // Waits until `ready` holds, at most `limit` of real time, whatever
    // clock the watcher keeps; checked whenever the watcher's state changes.
    // For tests.
    bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit);

private:
    std::shared_ptr<WatcherCore> impl_;
};

// The process's watcher, started by the program's start (one per process).
[[nodiscard]] Watcher& shared();

// GET /api/watch: shared().status(). Needs no lock.
[[nodiscard]] Json watch_record();

// POST /api/watch {"enabled": true | false}: stores the choice in
// config.toml's [watch] table (under the records lock), wakes the watcher and
// returns the record.
// Throws std::invalid_argument("Say whether to watch: {\"enabled\": true} or
// {\"enabled\": false}.") for any other body, before anything is stored.
// Desk lock held.
[[nodiscard]] Json set_watch(const Json& body);

// GET /api/positions: the account summary on the configured network, each
// position with its hidden stops (same coin; "long" records to a positive
// size, "short" to a negative one), each stop with stop_distance_pct and
// take_profit_distance_pct: (level - mark) / mark * 100, null without a
// level or a mark, and result_at_stop (costs::result_at_stop: dollars if the
// stop fills, below 0 a loss); each position also carries value, margin,
// return_on_margin and funding_since_open (market::positions); equity by the
// account's mode and today's realized result beside it (account::view), and
// last "read_at", the epoch milliseconds when these figures were read. Throws std::runtime_error("Add your account address to
// see your positions.") without an account, and the market client's
// failures. Runs without the desk lock: it waits on the exchange, and
// the files it reads are replaced whole.
[[nodiscard]] Json positions();

}  // namespace varnel::watcher
