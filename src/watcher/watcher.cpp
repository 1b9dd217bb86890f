/*
 * Runs the stop watcher: a core of shared state under one mutex, a runner thread, and the public
 * handle around them. Each runner pass scans the files under the records lock, starts, keeps or
 * ends the price feed, acts on what the scan found, joins finished feeds, then waits for the tick,
 * a wake or a stop. Every feed is tied to a generation number; ending a feed bumps it, so late
 * mids from an old feed are dropped. Events live in memory newest first, and all but notes are
 * appended to a file by `keep_events` outside the mutex and read back when a Watcher is built.
 * `touch` counts each change and wakes waiters.
 */
#include "watcher/watcher.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "exchange/market.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "records/bindings.h"
#include "records/changes.h"
#include "records/records_lock.h"
#include "records/stops.h"
#include "records/paper_book.h"
#include "records/store.h"
#include "trade/broker.h"
#include "trade/wallet_guard.h"
#include "watcher/watch_core.h"
#include "watcher/watch_words.h"

namespace varnel::watcher {
namespace {

// Bounds both the events held in memory and how many are read back at start.
constexpr std::size_t EVENT_LIMIT = 20;
constexpr const char* EVENTS_FILE = "watch_events.jsonl";
constexpr std::size_t EVENTS_TAIL = 64 * 1024;  // far more than EVENT_LIMIT lines

// The newest kept events, newest first; none when the file is missing or unreadable.
std::deque<Json> _kept_events() {
    std::deque<Json> kept;
    try {
        const std::filesystem::path path = store::HOME() / EVENTS_FILE;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) return kept;
        // Only the file's tail is read, so its first line may be cut; any line that does not yield
        // an object with all three fields is skipped.
        const std::string tail = read_file_tail(path, EVENTS_TAIL);
        std::size_t start = 0;
        while (start < tail.size()) {
            std::size_t end = tail.find('\n', start);
            if (end == std::string::npos) end = tail.size();
            const Json event = parse_or_discarded(std::string_view(tail).substr(start, end - start));
            if (event.is_object() && event.contains("time_ms") && event.contains("kind") && event.contains("text")) {
                // The file is in append order, oldest first; pushing to the front leaves the
                // newest first.
                kept.push_front(event);
            }
            start = end + 1;
        }
    } catch (const std::exception&) {
        return {};  // the record shows what happened since this start
    }
    while (kept.size() > EVENT_LIMIT) kept.pop_back();
    return kept;
}
void _append_event(const std::string& line) {
    // The folder is made private before each append, in case it is missing.
    make_private_folder(store::HOME());
    append_file(store::HOME() / EVENTS_FILE, line);
}

// One allMids read on the network through the information API.
Json _read_mids(std::string_view network) {
    Json request = Json::object();
    request["type"] = "allMids";
    Json answer = market::info(request, network);
    if (!answer.is_object()) throw std::runtime_error("The exchange's mid prices are not a record.");
    return answer;
}

}  // namespace

Settings read_settings() {
    store::Loaded loaded = store::load();
    Settings settings;
    const Json& config = loaded.config;
    const auto watch = config.find("watch");
    if (watch != config.end() && watch->is_object()) {
        const auto enabled = watch->find("enabled");
        // Only an explicit true turns on something that sends orders.
        settings.enabled = enabled != watch->end() && enabled->is_boolean() && enabled->get<bool>();
    }
    settings.network = store::network_of(config);
    const auto account = config.find("account_address");
    if (paper::enabled(config)) {
        // A paper setup always gets the paper account, whatever address the config holds.
        settings.account = std::string(paper::ACCOUNT);
    } else if (account != config.end() && account->is_string()) {
        settings.account = trim_unicode_space(account->get<std::string>());
    }
    settings.config = std::move(loaded.config);
    settings.secrets = std::move(loaded.secrets);
    return settings;
}

void WatcherCore::touch() {
    // Callers hold `mutex`; `wait_until` compares this counter, so every state change must pass
    // through here.
    ++changes;
    changed.notify_all();
}

void WatcherCore::add_event_locked(const char* kind, std::string text) {
    Json event = Json::object();
    event["time_ms"] = epoch_ms();
    event["kind"] = kind;
    event["text"] = std::move(text);
    // What the watcher did is kept on disk and shown again after a restart.
    if (std::string_view(kind) != "note") unkept.push_back(event);
    // Newest first; the oldest falls off past the limit.
    events.push_front(std::move(event));
    while (events.size() > EVENT_LIMIT) events.pop_back();
    touch();
}

void WatcherCore::keep_events() {
    // `keeping` lets one thread write at a time, so events reach the file in the order queued,
    // while `mutex` is free during the disk write.
    MutexLock keeper(keeping);
    for (;;) {
        Json event;
        {
            MutexLock lock(mutex);
            if (unkept.empty()) return;
            event = std::move(unkept.front());
            // An event is taken off the queue before it is written; a failed write is not retried,
            // only marked on the event while it is still shown.
            unkept.pop_front();
        }
        try {
            keep_event(dump_line(event) + "\n");
        } catch (const std::exception& e) {
            MutexLock lock(mutex);
            // Still shown unless twenty newer events pushed it out meanwhile.
            const auto shown = std::find(events.begin(), events.end(), event);
            if (shown != events.end()) {
                (*shown)["text"] =
                    event["text"].get<std::string>() + " It could not be kept on disk: " + sentence(e.what());
                touch();
            }
        }
        // The page rereads positions, stops and journal when the watcher acted.
        changes::bump();
    }
}

void WatcherCore::add_event(const char* kind, std::string text) {
    {
        MutexLock lock(mutex);
        add_event_locked(kind, std::move(text));
    }
    // Run after the mutex is released, since `keep_events` takes it itself.
    keep_events();
}

void WatcherCore::note(const std::string& topic, const std::string& state, std::string text) {
    MutexLock lock(mutex);
    auto& shown = notes[topic];
    // A topic reports each state once: the same failure on every pass gives one event, until
    // `clear_note` lets it be noted again.
    if (shown == state) return;
    shown = state;
    add_event_locked("note", std::move(text));  // a note is never kept on disk
}

void WatcherCore::clear_note(const std::string& topic) {
    MutexLock lock(mutex);
    notes.erase(topic);
}

void WatcherCore::record_mids(const Json& mids, Source source, std::optional<std::uint64_t> from_generation) {
    if (!mids.is_object()) return;
    const std::int64_t now = clock.now_ms();
    MutexLock lock(mutex);
    // A feed's callbacks carry the generation they started under; after `end_feed_locked` bumps
    // it, their mids are dropped. Direct calls pass nullopt and are always taken.
    if (from_generation && *from_generation != generation) return;
    bool any = false;
    for (auto it = mids.begin(); it != mids.end(); ++it) {
        if (const auto mid = mid_of(mids, it.key())) {
            prices[it.key()] = Price{*mid, now};
            any = true;
        }
    }
    // With no usable mid, the last price time stays as it was, so staleness still shows.
    if (!any) return;
    last_price_at = now;
    last_source = source;
    touch();
}

void WatcherCore::poll(std::string_view network, std::optional<std::uint64_t> from_generation) {
    record_mids(_read_mids(network), Source::polling, from_generation);
}

CloseClaim::CloseClaim(WatcherCore& core, std::string id) : core_(core), id_(std::move(id)) {
    MutexLock own(core_.mutex);
    // `held_` is false when another claim already holds this id; the destructor then leaves that
    // claim's entry alone.
    held_ = core_.in_flight.insert(id_).second;
}

CloseClaim::~CloseClaim() {
    if (!held_) return;
    MutexLock own(core_.mutex);
    core_.in_flight.erase(id_);
}

std::optional<Json> WatcherCore::mids_for_close(std::string_view network) {
    try {
        Json mids = _read_mids(network);
        clear_note("prices");
        return mids;
    } catch (const std::exception& e) {
        // The state "failed" makes repeated failures one note, until a good read clears it.
        note("prices", "failed", "Could not read the prices: " + sentence(shortened(e.what())));
        return std::nullopt;
    }
}

std::optional<Scan> WatcherCore::scan() {
    Scan result;
    Json records;
    bindings::Bindings bound;
    {
        // Only the records lock, and only while the files are read: a plan or
        // a send holding the desk lock never delays a look.
        const records::RecordsHold held;
        try {
            result.settings = read_settings();
            clear_note("settings");
        } catch (const std::exception& e) {
            note("settings", e.what(), "The watcher could not read the settings: " + sentence(e.what()));
            // Unreadable settings give nullopt: `run` then ends the feed and skips `act`.
            return std::nullopt;
        }
        // Off, the settings alone are returned; the stops are not read and nothing is a candidate.
        if (!result.settings.enabled) return result;
        try {
            records = stops::all_stops();
            bound = bindings::all();
        } catch (const std::exception& e) {
            note("stops", e.what(), "The watcher could not read the hidden stops: " + sentence(e.what()));
            // A stops read failure still returns the settings, so `act` runs with no candidates.
            return result;
        }
    }
    if (!records.is_array()) {
        note("stops", "not a list", "stops.json does not hold a list; the watcher cannot read the hidden stops.");
        return result;
    }
    clear_note("stops");

    MutexLock own(mutex);
    // Decided under `mutex`, so prices, in-flight ids and retry times are one consistent view.
    Decision decision = decide(Look{records, prices, clock.now_ms(), in_flight, retry_at, bound,
                                    result.settings.network, result.settings.account});
    result.any_watchable = std::any_of(records.begin(), records.end(), [](const Json& r) { return watchable(r); }) ||
                           !bound.empty();
    result.any_trailing = std::any_of(bound.begin(), bound.end(), [&](const auto& item) {
        return item.second.trail &&
               bindings::same_place(item.second, result.settings.network, result.settings.account);
    });
    for (const Json& r : records) {
        if (watchable(r)) result.coins.insert(r["coin"].get<std::string>());
    }
    for (const std::string& id : decision.unusable) {
        // Each unusable id is reported once per run of the process.
        if (unusable_shown.contains(id)) continue;
        unusable_shown[id] = "size";
        add_event_locked("note", "The hidden stop " + id +
                                     " has a size that is not a number above zero; the watcher leaves it alone.");
    }
    // A stop whose position changed in a way the fills could not explain waits for the person.
    std::erase_if(decision.crossed, [&](const Candidate& c) REQUIRES(mutex) {
        // Doubted stops stay out of the candidates, but `status` still lists them as alarms.
        return doubted.contains(c.record["id"].get<std::string>());
    });
    result.candidates = std::move(decision.crossed);
    return result;
}

void WatcherCore::end_feed_locked() {
    // Asks the feed to stop and moves it to `retired` for `reap` to join outside the lock. Bumping
    // `generation` and clearing `prices` keep the old feed's or network's mids out of `status`,
    // `feed_mids` and `decide`.
    if (!feed) return;
    feed->request_stop();
    retired.push_back(std::move(feed));
    ++generation;
    prices.clear();
    last_price_at.reset();
    notes.erase("stream");
    notes.erase("polling");
    touch();
}

void WatcherCore::ensure_feed(const std::string& network) {
    MutexLock lock(mutex);
    // A feed already on this network is kept, prices and all.
    if (feed && feed->network() == network) return;
    end_feed_locked();
    const std::uint64_t current = generation;
    FeedHooks hooks;
    hooks.take = [this, current](const Json& mids, Source source) { record_mids(mids, source, current); };
    // Reads are bound to the network captured here, not to later settings.
    hooks.read = [network] { return _read_mids(network); };
    hooks.note = [this](const std::string& topic, const std::string& state, std::string text) {
        note(topic, state, std::move(text));
    };
    hooks.clear_note = [this](const std::string& topic) { clear_note(topic); };
    // The feed asks for the coins the runner last set in `watched`.
    hooks.watched = [this] {
        MutexLock lock(mutex);
        return watched;
    };
    hooks.event = [this](std::string text) { add_event("restarted", std::move(text)); };
    hooks.ended = [this] {
        MutexLock lock(mutex);
        touch();
    };
    feed = std::make_unique<PriceFeed>(network, options.use_socket, std::move(hooks), clock);
    touch();
}

void WatcherCore::reap(bool all) {
    std::vector<std::unique_ptr<PriceFeed>> ending;
    {
        MutexLock lock(mutex);
        for (auto it = retired.begin(); it != retired.end();) {
            if (all || (*it)->done()) {
                ending.push_back(std::move(*it));
                it = retired.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Destroying each feed joins it after the mutex is released, because an ending feed calls
    // `ended`, which takes `mutex`.
    ending.clear();  // joins, outside the lock: a feed touches it on its way out
}

void WatcherCore::run() {
    for (;;) {
        // Scanned without `mutex`; `scan` takes it itself after reading the files.
        const std::optional<Scan> seen = scan();
        {
            MutexLock lock(mutex);
            if (stopping) break;
            // A feed runs only while the settings read and say on.
            if (!seen || !seen->settings.enabled) end_feed_locked();
        }
        if (seen && seen->settings.enabled) {
            {
                MutexLock lock(mutex);
                watched = seen->coins;
            }
            ensure_feed(seen->settings.network);
        }
        // Off, it still keeps the exchange backstops in step once a minute.
        if (seen) act(*seen);
        reap(false);
        MutexLock lock(mutex);
        // Changes that only `touch` do not end the wait; only a stop or a wake does, so the loop
        // otherwise paces itself by `tick`.
        clock.wait_for(lock.native(), changed, options.tick, [&]() REQUIRES(mutex) { return stopping || woken; });
        woken = false;
        if (stopping) break;
    }
    {
        MutexLock lock(mutex);
        end_feed_locked();
    }
    // After the last pass, every retired feed is joined, finished or not.
    reap(true);
}

Watcher::Watcher(Options options)
    : impl_(std::make_shared<WatcherCore>(options.clock ? *options.clock : real_clock())) {
    // The guard of a click's close: never signed with a main wallet's key,
    // and a role read that failed does not hold the close back.
    impl_->send = options.send ? options.send
                               : Sender([](const Json& config, const Json& secrets, std::string_view coin,
                                           std::optional<double> size, std::string_view cloid) {
                                     // Runs before the close is sent; a failure it throws stops
                                     // the close.
                                     wallet_guard::WalletGuard(config, secrets).require_for_close();
                                     broker::Ticket ticket;
                                     ticket.cloid = std::string(cloid);
                                     return broker::send_close(config, secrets, coin, size, 1.0, nullptr, ticket);
                                 });
    impl_->keep_event = options.keep_event ? options.keep_event : EventKeeper(_append_event);
    // Read before the mutex is taken; the file read needs no lock.
    std::deque<Json> kept = _kept_events();
    {
        MutexLock lock(impl_->mutex);
        impl_->events = std::move(kept);
    }
    // The runner only starts in `start`, so `ensure_feed` sees these options.
    impl_->options = std::move(options);
}

Watcher::~Watcher() { stop(); }

// With no generation, these mids are always recorded, whatever feed runs.
void Watcher::take_mids(const Json& mids, Source source) { impl_->record_mids(mids, source, std::nullopt); }

void Watcher::poll(std::string_view network) { impl_->poll(network, std::nullopt); }

void Watcher::check() {
    // `act` runs even when the watcher is off, as in the runner, so backstops are still kept in
    // step.
    if (const auto seen = impl_->scan()) impl_->act(*seen);
}

void Watcher::start() {
    MutexLock lock(impl_->mutex);
    if (impl_->running) return;
    impl_->running = true;
    impl_->stopping = false;
    // A raw pointer is safe here because the destructor calls `stop`, which joins this thread
    // before `impl_` goes.
    impl_->runner = std::thread([impl = impl_.get()] {
        name_this_thread("watch-runner");
        impl->run();
    });
}

void Watcher::halt() {
    MutexLock lock(impl_->mutex);
    if (!impl_->running) return;
    // `running` stays true, so `start` does nothing afterwards; `stop` can still join the thread.
    impl_->stopping = true;
    if (impl_->feed) impl_->feed->request_stop();
    impl_->touch();
}

void Watcher::stop() {
    std::thread runner;
    {
        MutexLock lock(impl_->mutex);
        if (!impl_->running) return;
        impl_->stopping = true;
        impl_->touch();
        // The thread is moved out so it is joined without `mutex`, which the runner needs to see
        // `stopping` and exit.
        runner = std::move(impl_->runner);
    }
    if (runner.joinable()) runner.join();
    MutexLock lock(impl_->mutex);
    // Cleared only after the join, so a later `start` can run a new runner.
    impl_->running = false;
    impl_->stopping = false;
}

void Watcher::wake() {
    MutexLock lock(impl_->mutex);
    // The runner clears this after its wait, so wakes that arrive before the wait are not lost.
    impl_->woken = true;
    impl_->touch();
}

bool Watcher::feeding() const {
    MutexLock lock(impl_->mutex);
    return impl_->feed != nullptr;
}

// Real time: `limit` bounds how long a test waits for the watcher's threads,
// whatever clock they keep.
bool Watcher::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::uint64_t seen = 0;
        {
            MutexLock lock(impl_->mutex);
            // Sampled before `ready` is checked, so a change between that check and the wait still
            // ends the wait.
            seen = impl_->changes;
        }
        if (ready()) return true;
        MutexLock lock(impl_->mutex);
        const bool changed = impl_->changed.wait_until(lock.native(), deadline, [&]() REQUIRES(impl_->mutex) {
            return impl_->changes != seen;
        });
        // On timeout, `ready` is checked one last time before giving up.
        if (!changed) break;
    }
    return ready();
}

Watcher& shared() {
    // Built on first call, with thread-safe initialisation; at program exit its destructor stops
    // the runner.
    static Watcher watcher;
    return watcher;
}

}  // namespace varnel::watcher
