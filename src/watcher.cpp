/*
 * Closes positions when the mid price crosses a hidden stop or take-profit kept in stops.json. A
 * runner thread loops: scan reads the settings and records under the service lock and picks
 * records whose fresh price crosses a level; act reads positions; fire reads everything again,
 * checks a new mid and sends the close; settle removes or shrinks the record, journals the result
 * and sets retry timers. A Feed thread per network fills the shared price map from the stream or
 * by polling. Each feed is tagged with a generation, so a retired feed's late prices are dropped.
 * All shared state sits in Impl under one mutex, and every change bumps a counter that wait_until
 * watches.
 */
#include "watcher.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "account.h"
#include "broker.h"
#include "errors.h"
#include "journal.h"
#include "live_mids.h"
#include "market.h"
#include "platform/text.h"
#include "platform/websocket.h"
#include "preflight.h"
#include "session.h"
#include "stops.h"
#include "store.h"

namespace varnel::watcher {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Used both by scan, which skips older prices, and by status, which uses it for its flowing flag.
constexpr std::int64_t STALE_MS = 5000;   // an older price never fires anything
// Set after every close that did not fill; scan skips the record until the watcher's clock reaches
// it.
constexpr std::int64_t RETRY_MS = 30000;  // after a failed close
constexpr auto POLL_EVERY = std::chrono::seconds(2);
// Past this count, add_event_locked drops the oldest events.
constexpr std::size_t EVENT_LIMIT = 20;
constexpr auto CONNECT_LIMIT = std::chrono::seconds(10);
// After 15 s with no message at all, stream throws and the feed falls back to polling.
constexpr auto QUIET_LIMIT = std::chrono::seconds(15);  // the stream sends mids many times a minute
constexpr auto PING_EVERY = std::chrono::seconds(30);   // the exchange drops a connection silent for 60 s
// The wait before another stream attempt doubles each round (1, 2, 4, 8, 16, then 30 s) and
// returns to 1 s only after a stream has delivered mids.
constexpr auto BACKOFF_FIRST = std::chrono::seconds(1);
constexpr auto BACKOFF_LAST = std::chrono::seconds(30);
// Bounds each socket read, so a stop request is noticed within about a quarter second.
constexpr auto SLICE = std::chrono::milliseconds(250);  // how soon a stop request is seen
// The interval at which lock_service tries the service lock again.
constexpr auto LOCK_RETRY = std::chrono::milliseconds(20);

// Sent once after each connect; the answers arrive on the "allMids" channel that stream reads.
constexpr std::string_view SUBSCRIBE = R"({"method": "subscribe", "subscription": {"type": "allMids"}})";
constexpr std::string_view PING = R"({"method": "ping"})";

// The default watcher clock. It is monotonic, so price ages and retry times do not jump when the
// wall clock is set.
std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

// Wall time, used only for event stamps and for the last_price_ms that status reports.
std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What one look at config.toml and secrets.json gives the watcher.
struct Settings {
    bool enabled = false;
    std::string network;  // "testnet" when absent or empty
    std::string account;  // trimmed; "" when none
    // The whole loaded files, handed on to the sender, which needs them to sign a close.
    Json config;
    Json secrets;
};

// Throws whatever store::load throws; scan turns that into a "settings" note.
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
    const auto network = config.find("network");
    // Absent, null and empty text all fall back to testnet. Any other non-text value is rendered
    // through dump_line rather than rejected.
    if (network == config.end() || network->is_null() || (network->is_string() && network->get_ref<const std::string&>().empty())) {
        settings.network = "testnet";
    } else {
        settings.network = network->is_string() ? network->get<std::string>() : dump_line(*network);
    }
    const auto account = config.find("account_address");
    if (account != config.end() && account->is_string()) {
        // A whitespace-only address trims to "" and so counts as no account.
        settings.account = trim_unicode_space(account->get<std::string>());
    }
    settings.config = std::move(loaded.config);
    settings.secrets = std::move(loaded.secrets);
    return settings;
}

// Only JSON strings count, so a numeric id or coin makes the record unwatchable.
std::optional<std::string> text_of(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A stop or take-profit level: a finite number above zero, else none (a
// short's stop of 0 would otherwise count as crossed by every price).
std::optional<double> level_of(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    // NaN, infinity, zero and negative values all count as no level.
    if (!std::isfinite(value) || value <= 0.0) return std::nullopt;
    return value;
}

// The record's size: null (or absent) means the whole position; a finite
// number above zero that amount. Anything else makes the record unusable.
struct Size {
    bool usable = false;
    std::optional<double> amount;
};

// For example, 0.5 gives {true, 0.5}; an absent or null size gives {true, none}; "0.5" as text, 0
// or −1 give {false, none}.
Size size_of(const Json& record) {
    const auto it = record.find("size");
    if (it == record.end() || it->is_null()) return {true, std::nullopt};
    if (!it->is_number()) return {};
    const double value = it->get<double>();
    if (!std::isfinite(value) || value <= 0.0) return {};
    return {true, value};
}

// A record the watcher may act on: an object with a text id and coin, and
// side "long" or "short".
bool watchable(const Json& record) {
    // Levels and size are not checked here; scan and crossing_of check them later.
    if (!record.is_object() || !text_of(record, "id") || !text_of(record, "coin")) return false;
    const auto side = text_of(record, "side");
    return side == "long" || side == "short";
}

struct Crossing {
    std::string level_name;  // "stop" or "take-profit"
    double level = 0.0;
    double mid = 0.0;
};

// The stop is checked first, so when both levels are crossed the stop is reported. Equality
// counts: a long with a stop of 95 fires at a mid of 95. A long takes profit at a mid at or above
// the level; a short mirrors both tests.
std::optional<Crossing> crossing_of(const Json& record, double mid) {
    // Any side other than "long" is tested as a short, so callers pass only watchable records.
    const bool is_long = text_of(record, "side") == "long";
    const auto stop = level_of(record, "stop");
    const auto take_profit = level_of(record, "take_profit");
    if (stop && (is_long ? mid <= *stop : mid >= *stop)) return Crossing{"stop", *stop, mid};
    if (take_profit && (is_long ? mid >= *take_profit : mid <= *take_profit)) {
        return Crossing{"take-profit", *take_profit, mid};
    }
    return std::nullopt;
}

// The direction comes from the sign of the position's size. A long record matches a size above 0
// and a short one a size below 0; a size of 0 matches neither.
bool belongs(const Json& record, const Json& position) {
    if (!position.is_object() || !record.is_object()) return false;
    const auto coin = text_of(record, "coin");
    const auto held = text_of(position, "coin");
    const auto side = text_of(record, "side");
    if (!coin || !held || *coin != *held) return false;
    const auto size = position.find("size");
    if (size == position.end() || !size->is_number()) return false;
    const double amount = size->get<double>();
    return (side == "long" && amount > 0.0) || (side == "short" && amount < 0.0);
}

// Returns a pointer into summary, valid only while summary lives; the first match wins.
const Json* matching_position(const Json& summary, const Json& record) {
    const auto list = summary.find("positions");
    if (list == summary.end() || !list->is_array()) return nullptr;
    for (const Json& position : *list) {
        if (belongs(record, position)) return &position;
    }
    return nullptr;
}

// Text values go through read_decimal and numbers are used directly. A missing, unparsable,
// non-finite or non-positive mid gives none.
std::optional<double> mid_of(const Json& mids, const std::string& coin) {
    if (!mids.is_object()) return std::nullopt;
    const auto it = mids.find(coin);
    if (it == mids.end()) return std::nullopt;
    std::optional<double> value;
    if (it->is_string()) value = read_decimal(it->get_ref<const std::string&>());
    if (it->is_number()) value = it->get<double>();
    if (!value || !std::isfinite(*value) || *value <= 0.0) return std::nullopt;
    return value;
}

// What the exchange's answer to a close says.
struct Outcome {
    bool filled = false;
    bool refused = false;          // the answer names an error: nothing was filled
    std::optional<double> amount;  // totalSz of the fill
    std::optional<double> price;   // avgPx
    std::string error;             // when not filled
};

// Strips trailing spaces and newlines and adds a final period when none of . ! ? ends the text.
// Empty or blank text becomes "The call failed."
std::string sentence(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    if (text.empty()) return "The call failed.";
    if (text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
    return text;
}

// Keeps the first 300 bytes and marks the cut with "...".
std::string shortened(const std::string& text) {
    return text.size() > 300 ? text.substr(0, 300) + "..." : text;
}

std::optional<double> decimal_member(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) return std::nullopt;
    if (it->is_string()) return read_decimal(it->get_ref<const std::string&>());
    if (it->is_number()) return it->get<double>();
    return std::nullopt;
}

// Sorts an answer into three cases. A status of "err", or a first status entry with an "error", is
// refused. A first status with a "filled" object is filled, with size and price read from text or
// numbers. Anything else is neither, and settle treats that as a close that may have gone through.
Outcome outcome_of(const Json& answer) {
    Outcome outcome;
    if (answer.is_object()) {
        const auto status = text_of(answer, "status");
        const auto response = answer.find("response");
        if (status == "err") {
            outcome.error = response != answer.end() && response->is_string() ? response->get<std::string>()
                                                                               : format_literal(answer);
            outcome.error = "The exchange refused the order: " + sentence(shortened(outcome.error));
            outcome.refused = true;
            return outcome;
        }
        if (status == "ok" && response != answer.end() && response->is_object()) {
            const auto data = response->find("data");
            if (data != response->end() && data->is_object()) {
                const auto statuses = data->find("statuses");
                if (statuses != data->end() && statuses->is_array() && !statuses->empty() &&
                    (*statuses)[0].is_object()) {
                    // Only the first status entry is read; a close is a single order.
                    const Json& first = (*statuses)[0];
                    if (const auto filled = first.find("filled"); filled != first.end() && filled->is_object()) {
                        outcome.filled = true;
                        outcome.amount = decimal_member(*filled, "totalSz");
                        outcome.price = decimal_member(*filled, "avgPx");
                        return outcome;
                    }
                    if (const auto error = text_of(first, "error")) {
                        outcome.error = "The exchange refused the order: " + sentence(shortened(*error));
                        outcome.refused = true;
                        return outcome;
                    }
                }
            }
        }
    }
    // Reached for any answer that matched no known shape, including a non-object one.
    outcome.error = "The exchange's answer reports no fill: " + shortened(format_literal(answer)) + ".";
    return outcome;
}

// Refused means the exchange named an error; an unrecognised answer is not refused.
bool answer_reports_error(const Json& answer) { return outcome_of(answer).refused; }

// One journal line from outside text (the exchange's words, a hand-edited
// coin or id): anything that would end the line becomes a space, so that no
// text can start a heading or a "pnl:" line of its own.
std::string one_line(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = next_code_point(text, i);
        // C0 controls, DEL, NEL and the Unicode line and paragraph separators each become one
        // space.
        if (c < 0x20 || c == 0x7f || c == 0x85 || c == 0x2028 || c == 0x2029) {
            out += ' ';
        } else if (c == 0xFFFD) {
            out += "\xef\xbf\xbd";
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

// Appends an entry of these lines; the sentence to show when it fails.
std::string write_journal(const std::string& coin, const std::vector<std::string>& lines) {
    std::string body;
    for (const std::string& line : lines) body += (body.empty() ? "" : "\n") + one_line(line);
    try {
        journal::add(one_line(coin), body);
    } catch (const std::exception& e) {
        return " The journal could not be written: " + sentence(e.what());
    }
    return "";
}

std::string number_text(double value) { return format_repr(value); }

// Sizes and remainders are kept to 8 decimals, past any market's size
// decimals, so that a subtraction leaves no binary noise behind.
double tidy(double value) { return std::round(value * 1e8) / 1e8; }

// The record is kept exactly as scan read it, so fire can check by equality that the file still
// holds it unchanged.
struct Candidate {
    Json record;
    Crossing crossing;
};

// One look at the files: the settings and the records that the current
// prices cross.
struct Scan {
    Settings settings;
    std::vector<Candidate> candidates;
};

struct Price {
    double mid = 0.0;
    std::int64_t at = 0;  // the watcher's clock when it arrived
};

}  // namespace

// The watcher's state: prices, events and what it remembers of each record
// (all under `mutex`), and the runner with its price feed.
struct Watcher::Impl {
    class Feed;

    // The sender and the clock are set by the constructor, with defaults when the options leave
    // them empty.
    Options options;
    Sender send;
    std::function<std::int64_t()> clock;

    // Mutable so that const members such as feeding can lock it.
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Bumped by touch under the mutex; wait_until compares it to see whether anything changed.
    std::uint64_t changes = 0;

    // Prices of the current feed generation; a feed that was stopped can
    // no longer add any.
    std::uint64_t generation = 0;
    std::map<std::string, Price> prices;
    // On the watcher's clock; reset when a feed ends, so status shows no prices until the new feed
    // delivers.
    std::optional<std::int64_t> last_price_at;
    Source last_source = Source::polling;

    std::deque<Json> events;                     // newest first
    std::map<std::string, std::string> notes;    // topic -> state last shown
    std::map<std::string, std::int64_t> retry_at;       // record id -> earliest next firing
    std::map<std::string, std::string> failure_shown;   // record id -> last failure journaled
    std::set<std::string> in_flight;                     // record ids being closed now
    std::map<std::string, std::string> unusable_shown;  // record id -> note shown
    // Closes that failed in a way that may have reached the exchange: before
    // trying again, the position shows whether the earlier one went through.
    struct Uncertain {
        // held_before is the absolute position size when the close was sent; asked is the amount
        // it asked to close.
        double held_before = 0.0;
        double asked = 0.0;
    };
    std::map<std::string, Uncertain> uncertain;  // record id -> that close

    // The runner.
    std::thread runner;
    // running is set by start and cleared by stop; stopping is set by halt and stop; woken is set
    // by wake and cleared by the runner after each wait.
    bool running = false;
    bool stopping = false;
    bool woken = false;
    std::unique_ptr<Feed> feed;
    // Feeds that were asked to stop but may still be running; reap joins them outside the mutex.
    std::vector<std::unique_ptr<Feed>> retired;  // stopped, waiting to be joined

    // The caller must hold mutex.
    void touch() {
        ++changes;
        changed.notify_all();
    }

    // The caller must hold mutex. Events go in at the front and the oldest are trimmed beyond 20.
    void add_event_locked(const char* kind, std::string text) {
        Json event = Json::object();
        event["time_ms"] = wall_ms();
        event["kind"] = kind;
        event["text"] = std::move(text);
        events.push_front(std::move(event));
        while (events.size() > EVENT_LIMIT) events.pop_back();
        touch();
    }

    void add_event(const char* kind, std::string text) {
        std::lock_guard lock(mutex);
        add_event_locked(kind, std::move(text));
    }

    // A note is shown when its topic enters a new state, not at every look.
    void note(const std::string& topic, const std::string& state, std::string text) {
        std::lock_guard lock(mutex);
        // For example, two stream failures with different texts show one event, because both are
        // in state "down". "up" and then "down" again shows a new one.
        auto& shown = notes[topic];
        if (shown == state) return;
        shown = state;
        add_event_locked("note", std::move(text));
    }

    // After this, the next note on the topic is shown even in the state it had before.
    void clear_note(const std::string& topic) {
        std::lock_guard lock(mutex);
        notes.erase(topic);
    }

    // Prices from a stopped feed generation are dropped; a call with no generation, from take_mids
    // or Watcher::poll, is always accepted. Invalid entries are skipped, and last_price_at moves
    // only when at least one mid was valid.
    void record_mids(const Json& mids, Source source, std::optional<std::uint64_t> from_generation) {
        if (!mids.is_object()) return;
        // The clock is read before the lock is taken, so an injected clock never runs under the
        // mutex.
        const std::int64_t now = clock();
        std::lock_guard lock(mutex);
        if (from_generation && *from_generation != generation) return;
        bool any = false;
        for (auto it = mids.begin(); it != mids.end(); ++it) {
            if (const auto mid = mid_of(mids, it.key())) {
                prices[it.key()] = Price{*mid, now};
                any = true;
            }
        }
        if (!any) return;
        last_price_at = now;
        last_source = source;
        touch();
    }

    // Throws on a failed request or on an answer that is not an object; the feed's caller turns
    // that into a "polling" note.
    void poll(std::string_view network, std::optional<std::uint64_t> from_generation) {
        Json request = Json::object();
        request["type"] = "allMids";
        const Json answer = market::info(request, network);
        if (!answer.is_object()) throw std::runtime_error("The exchange's mid prices are not a record.");
        record_mids(answer, Source::polling, from_generation);
    }

    // The service lock, waited for without blocking a stop of the runner;
    // nothing when the watcher stops meanwhile.
    using ServiceMutex = std::remove_reference_t<decltype(session::service_lock())>;
    // Tries the service lock without blocking; on failure it waits up to 20 ms on `changed` and
    // gives up with nothing once stopping is set. Any touch also ends that wait early, and the
    // loop tries again.
    std::optional<std::unique_lock<ServiceMutex>> lock_service() {
        for (;;) {
            std::unique_lock<ServiceMutex> lock(session::service_lock(), std::try_to_lock);
            if (lock.owns_lock()) return std::optional<std::unique_lock<ServiceMutex>>(std::move(lock));
            std::unique_lock own(mutex);
            if (changed.wait_for(own, LOCK_RETRY, [&] { return stopping; })) return std::nullopt;
        }
    }

    std::optional<Scan> scan();
    void act(const Scan& scan);
    void fire(const Candidate& candidate, const Settings& seen);
    void settle(const Candidate& candidate, std::optional<double> size, double held, const Json& answer,
                const std::string& failure, bool maybe_sent);
    void settle_earlier(const Json& record, const Uncertain& earlier, double held_now);
    void run();
    void ensure_feed(const std::string& network);
    void end_feed_locked();
    void reap(bool all);
};

// The price feed: a thread that keeps prices coming while it lives, from the
// stream or, while that is down, by polling.
class Watcher::Impl::Feed {
public:
    // The thread is started in the body, after every member, including mutex_ and stop_, is
    // constructed.
    Feed(Impl& owner, std::string network, std::uint64_t generation)
        : owner_(owner), network_(std::move(network)), generation_(generation) {
        thread_ = std::thread([this] { run(); });
    }
    // Blocks until the thread returns, so end_feed_locked moves feeds to `retired` instead of
    // destroying them under the owner's mutex.
    ~Feed() {
        request_stop();
        if (thread_.joinable()) thread_.join();
    }
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    void request_stop() {
        std::lock_guard lock(mutex_);
        stop_ = true;
        wake_.notify_all();
    }
    // True once run has returned its loop, so reap(false) joins only feeds whose join will not
    // wait.
    [[nodiscard]] bool done() const { return done_.load(); }
    [[nodiscard]] const std::string& network() const { return network_; }

private:
    bool stopped() {
        std::lock_guard lock(mutex_);
        return stop_;
    }
    // Sleeps until the time or a stop request; false when stopped.
    bool sleep_until(SteadyClock::time_point until) {
        std::unique_lock lock(mutex_);
        return !wake_.wait_until(lock, until, [&] { return stop_; });
    }

    // With the socket option, each round tries the stream and then polls every 2 s until the
    // backoff runs out. Without it, `until` is the far future and the loop only polls. Every sleep
    // and check ends as soon as a stop is requested.
    void run() {
        auto backoff = std::chrono::duration_cast<SteadyClock::duration>(BACKOFF_FIRST);
        while (!stopped()) {
            if (owner_.options.use_socket) {
                bool delivered = false;
                try {
                    stream(delivered);
                } catch (const std::exception& e) {
                    if (!stopped()) {
                        owner_.note("stream", "down",
                                    "The price stream is down (" + shortened(e.what()) +
                                        "); prices are read every 2 seconds until it is back.");
                    }
                }
                // A stream that connects but never sends mids leaves the backoff growing.
                if (delivered) backoff = BACKOFF_FIRST;
                if (stopped()) break;
            }
            // Polling while the stream is down, until it is time to try it again.
            const auto until =
                owner_.options.use_socket ? SteadyClock::now() + backoff : SteadyClock::time_point::max();
            auto next_poll = SteadyClock::now();
            while (!stopped() && SteadyClock::now() < until) {
                if (SteadyClock::now() >= next_poll) {
                    try {
                        owner_.poll(network_, generation_);
                        owner_.clear_note("polling");
                    } catch (const std::exception& e) {
                        owner_.note("polling", "failed", "Could not read prices: " + sentence(shortened(e.what())));
                    }
                    next_poll = SteadyClock::now() + POLL_EVERY;
                }
                if (!sleep_until(std::min(next_poll, until))) break;
            }
            // For example, 1 s becomes 2 s, and 16 s becomes min(32, 30) = 30 s.
            backoff = std::min<SteadyClock::duration>(backoff * 2, BACKOFF_LAST);
        }
        // done_ is set before the owner is touched, so a waiter woken by that touch sees it. Only
        // the owner's mutex is taken here, not mutex_.
        done_.store(true);
        std::lock_guard lock(owner_.mutex);
        owner_.touch();
    }

    // Reads the stream until a stop request (returns) or a failure (throws).
    void stream(bool& delivered) {
        // Connecting is bounded by CONNECT_LIMIT and gives up when a stop is requested.
        WebSocket socket(market::socket_url(network_), CONNECT_LIMIT, [this] { return stopped(); });
        socket.send(SUBSCRIBE);
        auto last_message = SteadyClock::now();
        auto last_ping = last_message;
        while (!stopped()) {
            const auto text = socket.next(SLICE);
            const auto now = SteadyClock::now();
            if (text) {
                // Any message, even one that carries no prices, resets the quiet timer.
                last_message = now;
                const Json message = parse_or_discarded(*text);
                if (message.is_object() && message.value("channel", Json()) == "allMids") {
                    const Json data = message.value("data", Json::object());
                    if (data.is_object() && data.contains("mids")) {
                        // The "up" note is shown once per connection, on its first mids.
                        if (!delivered) {
                            delivered = true;
                            owner_.note("stream", "up", "Prices come from the exchange's price stream.");
                        }
                        owner_.record_mids(data["mids"], Source::websocket, generation_);
                        // The same mids are also handed to live_mids for this network.
                        live_mids::put(network_, data["mids"]);
                    }
                }
            } else if (now - last_message > QUIET_LIMIT) {
                throw std::runtime_error("no message for 15 seconds");
            }
            // A ping goes out every 30 s whatever the traffic.
            if (now - last_ping >= PING_EVERY) {
                socket.send(PING);
                last_ping = now;
            }
        }
    }

    Impl& owner_;
    const std::string network_;
    const std::uint64_t generation_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Returns nothing when stopping or when the settings cannot be read. It returns settings with no
// candidates when watching is off or the stops are unusable. The service lock covers only the file
// reads, and it is released before records are weighed under the watcher's own mutex.
std::optional<Scan> Watcher::Impl::scan() {
    auto lock = lock_service();
    if (!lock) return std::nullopt;
    Scan result;
    Json records;
    try {
        result.settings = read_settings();
        clear_note("settings");
    } catch (const std::exception& e) {
        note("settings", e.what(), "The watcher could not read the settings: " + sentence(e.what()));
        return std::nullopt;
    }
    if (!result.settings.enabled) return result;
    try {
        records = stops::all_stops();
    } catch (const std::exception& e) {
        note("stops", e.what(), "The watcher could not read the hidden stops: " + sentence(e.what()));
        return result;
    }
    lock->unlock();
    if (!records.is_array()) {
        // This note stays until a later look reads a list; the same state is not shown again.
        note("stops", "not a list", "stops.json does not hold a list; the watcher cannot read the hidden stops.");
        return result;
    }
    clear_note("stops");

    const std::int64_t now = clock();
    std::lock_guard own(mutex);
    for (const Json& record : records) {
        if (!watchable(record)) continue;
        const std::string id = record["id"].get<std::string>();
        // A record with a bad size is noted once per id and never becomes a candidate.
        if (!size_of(record).usable) {
            if (!unusable_shown.contains(id)) {
                unusable_shown[id] = "size";
                add_event_locked("note", "The hidden stop " + id +
                                             " has a size that is not a number above zero; the watcher leaves it "
                                             "alone.");
            }
            continue;
        }
        const auto price = prices.find(record["coin"].get<std::string>());
        // A missing price, or one older than 5 s, is skipped. A price taken at 10,000 ms is still
        // used at 15,000 and skipped at 15,001.
        if (price == prices.end() || now - price->second.at > STALE_MS) continue;
        const auto crossing = crossing_of(record, price->second.mid);
        if (!crossing) continue;
        // A record already being closed, or still inside its retry wait, is passed over.
        if (in_flight.contains(id)) continue;
        if (const auto retry = retry_at.find(id); retry != retry_at.end() && now < retry->second) continue;
        result.candidates.push_back({record, *crossing});
    }
    return result;
}

// Needs an account. Positions are read once for the whole batch. A candidate with no matching
// position is kept only when an earlier close may have gone through and still needs settling.
void Watcher::Impl::act(const Scan& scan) {
    if (!scan.settings.enabled || scan.candidates.empty()) return;
    if (scan.settings.account.empty()) {
        note("account", "missing", "Add your account address: without it the watcher cannot see your positions.");
        return;
    }
    clear_note("account");
    Json summary;
    try {
        summary = market::positions(scan.settings.account, scan.settings.network);
        clear_note("positions");
    } catch (const std::exception& e) {
        note("positions", "failed", "Could not read your positions: " + sentence(shortened(e.what())));
        return;
    }
    for (const Candidate& candidate : scan.candidates) {
        bool earlier = false;
        {
            std::lock_guard own(mutex);
            earlier = uncertain.contains(candidate.record["id"].get<std::string>());
        }
        // Without a position only an earlier close that may have gone through
        // is left to settle.
        if (!matching_position(summary, candidate.record) && !earlier) continue;
        fire(candidate, scan.settings);
    }
}

// Every earlier step is checked again under the service lock. The settings must match the scan's,
// the record must be in the file unchanged, positions and a new mid are read again, and the level
// must still be crossed before anything is sent.
void Watcher::Impl::fire(const Candidate& candidate, const Settings& seen) {
    auto lock = lock_service();
    if (!lock) return;
    // Everything again under the lock: a send, a removal or an edit made
    // since the look counts.
    Settings settings;
    Json records;
    try {
        settings = read_settings();
        records = stops::all_stops();
    } catch (const std::exception&) {
        return;  // the next look reports it
    }
    if (!settings.enabled || settings.network != seen.network || settings.account != seen.account) return;
    const Json& record = candidate.record;
    // Whole-record equality: any edit to levels, size or side since the scan cancels this firing.
    if (!records.is_array() || std::find(records.begin(), records.end(), record) == records.end()) return;
    const std::string id = record["id"].get<std::string>();
    const std::string coin = record["coin"].get<std::string>();
    {
        std::lock_guard own(mutex);
        // If another fire already holds this id, for example through check on another thread, this
        // one stops.
        if (!in_flight.insert(id).second) return;
    }
    // Removes the id from in_flight on every way out of fire, including exceptions.
    struct Release {
        Impl& impl;
        std::string id;
        ~Release() {
            std::lock_guard own(impl.mutex);
            impl.in_flight.erase(id);
        }
    } release{*this, id};

    Json summary;
    try {
        summary = market::positions(settings.account, settings.network);
    } catch (const std::exception& e) {
        note("positions", "failed", "Could not read your positions: " + sentence(shortened(e.what())));
        return;
    }
    const Json* position = matching_position(summary, record);
    std::optional<Uncertain> earlier;
    {
        std::lock_guard own(mutex);
        if (const auto it = uncertain.find(id); it != uncertain.end()) earlier = it->second;
    }
    if (earlier) {
        // The position shrank by what was asked: that close went through, and
        // sending it again would close more than the record says.
        const double held_now = position ? std::fabs((*position)["size"].get<double>()) : 0.0;
        // With held_before 2 and asked 0.5, the earlier close counts as done once 1.5 or less is
        // held; the 1e-9 factor absorbs rounding. Otherwise the close is tried again below, if a
        // position remains.
        if (held_now <= earlier->held_before - earlier->asked * (1.0 - 1e-9)) {
            settle_earlier(record, *earlier, held_now);
            return;
        }
    }
    if (!position) return;
    Json mids;
    try {
        Json request = Json::object();
        request["type"] = "allMids";
        // The mid is fetched directly rather than taken from the feed, so the final check uses a
        // new price.
        mids = market::info(request, settings.network);
    } catch (const std::exception& e) {
        note("prices", "failed", "Could not read the prices: " + sentence(shortened(e.what())));
        return;
    }
    clear_note("prices");
    const auto mid = mid_of(mids, coin);
    if (!mid) return;
    const auto crossing = crossing_of(record, *mid);
    if (!crossing) return;  // the price came back before the order: nothing is sent
    Candidate confirmed{record, *crossing};

    // The sign is dropped; belongs already matched the direction.
    const double held = std::fabs((*position)["size"].get<double>());
    const Size wanted = size_of(record);
    // Never more than the position: a size at or above it closes it whole.
    std::optional<double> size;
    // With 2 held, a record size of 0.5 closes 0.5, while 2, 3 or no size leaves `size` empty,
    // which closes the whole position.
    if (wanted.amount && *wanted.amount < held) size = *wanted.amount;

    // Counted before the last look at `stopping`, so that the program's end
    // either sees this send and waits for its records or it never starts.
    const session::SendInFlight sending;
    {
        std::lock_guard own(mutex);
        if (stopping) return;  // the program is ending: nothing new goes out
    }
    Json answer;
    std::string failure;
    bool maybe_sent = false;
    try {
        answer = send(settings.config, settings.secrets, coin, size);
    } catch (const NotReady& e) {
        // NotReady and invalid_argument mean no order left, so there is no doubt to remember.
        failure = sentence(e.what());  // nothing was sent
    } catch (const std::invalid_argument& e) {
        failure = sentence(e.what());  // a key that cannot sign: nothing was sent
    } catch (const std::exception& e) {
        failure = sentence(e.what());
        maybe_sent = true;
    }
    // Reached for every send, whether it returned or threw, so each one is settled and journaled.
    settle(confirmed, size, held, answer, failure, maybe_sent);
}

// Used when the position shows that an uncertain close went through. The record is removed and the
// id's retry, failure and doubt memory is cleared even when the removal fails; that failure only
// shows in the event text.
void Watcher::Impl::settle_earlier(const Json& record, const Uncertain& earlier, double held_now) {
    const std::string id = record["id"].get<std::string>();
    const std::string coin = record["coin"].get<std::string>();
    const std::string side = record["side"].get<std::string>();
    std::string kept;
    try {
        stops::remove(id);
    } catch (const std::exception& e) {
        kept = " The hidden stop could not be removed: " + sentence(e.what());
    }
    {
        std::lock_guard own(mutex);
        uncertain.erase(id);
        failure_shown.erase(id);
        retry_at.erase(id);
    }
    const std::string journaled =
        write_journal(coin, {"The stop watcher's earlier close of " + number_text(earlier.asked) + " " + coin +
                                 " of the " + side + " position went through: the position is now " +
                                 number_text(held_now) + ".",
                             "hidden stop: " + id + " (removed)"});
    add_event("fired", "The earlier close of " + number_text(earlier.asked) + " " + coin + " (" + side +
                           ") went through; the hidden stop " + id + " is removed." + kept + journaled);
}

void Watcher::Impl::settle(const Candidate& candidate, std::optional<double> size, double held, const Json& answer,
                           const std::string& failure, bool maybe_sent) {
    const Json& record = candidate.record;
    const Crossing& crossing = candidate.crossing;
    const std::string id = record["id"].get<std::string>();
    const std::string coin = record["coin"].get<std::string>();
    const std::string side = record["side"].get<std::string>();
    // A whole-position close asks for everything held.
    const double asked = size.value_or(held);
    const std::string crossed = "the mid " + number_text(crossing.mid) + " crossed the hidden " + crossing.level_name +
                                " " + number_text(crossing.level);
    // A thrown failure becomes an outcome that is neither filled nor refused and whose error is
    // that failure.
    const Outcome outcome = failure.empty() ? outcome_of(answer) : Outcome{false, false, {}, {}, failure};

    if (!outcome.filled) {
        // An answer that reports neither a fill nor an error leaves the same
        // doubt as a call that failed after the order left.
        const bool doubt = maybe_sent || (failure.empty() && !answer_reports_error(answer));
        bool first_time = false;
        {
            std::lock_guard own(mutex);
            // Every close that did not fill waits 30 s on the watcher's clock before the record
            // can fire again.
            retry_at[id] = clock() + RETRY_MS;
            if (doubt) {
                uncertain[id] = Uncertain{held, asked};
            } else {
                uncertain.erase(id);
            }
            auto& shown = failure_shown[id];
            // The journal and the event are written only when the error text differs from the last
            // one shown for this id, so repeats of the same failure stay quiet.
            first_time = shown != outcome.error;
            shown = outcome.error;
        }
        if (!first_time) return;
        std::vector<std::string> lines = {
            "The stop watcher could not close the " + side + " " + coin + " position: " + crossed + ".",
            "hidden stop: " + id, "error: " + outcome.error};
        if (!answer.is_null()) lines.push_back("exchange: " + format_literal(answer));
        lines.push_back("The hidden stop stays; the watcher tries again after 30 seconds at the earliest.");
        const std::string journaled = write_journal(coin, lines);
        add_event("failed", "Could not close " + coin + " (" + side + ") at the hidden " + crossing.level_name + " " +
                                number_text(crossing.level) + ": " + outcome.error +
                                " The watcher tries again after 30 seconds." + journaled);
        return;
    }

    // A fill with no totalSz is taken to be the full amount asked.
    const double filled = outcome.amount.value_or(asked);
    // With 0.5 asked and 0.3 filled, the close is partial and the record's size becomes tidy(0.5 −
    // 0.3) = 0.2. A partial close of a whole position leaves the record unchanged, since it still
    // covers what is left.
    const bool partial = outcome.amount && *outcome.amount < asked * (1.0 - 1e-9);
    std::string kept;
    try {
        if (!partial) {
            stops::remove(id);
        } else if (size) {
            // The record keeps what the fill left of its size.
            Json records = stops::all_stops();
            if (records.is_array()) {
                for (Json& r : records) {
                    // The record is matched by equality; if it was edited since, nothing matches
                    // and the list is saved as it was.
                    if (r == record) r["size"] = tidy(*size - filled);
                }
                stops::save(records);
            }
        }
    } catch (const std::exception& e) {
        kept = " The hidden stop could not be updated: " + sentence(e.what());
    }
    {
        // The fill is recorded, so the id's memory is cleared even when the file could not be
        // updated.
        std::lock_guard own(mutex);
        failure_shown.erase(id);
        retry_at.erase(id);
        uncertain.erase(id);
    }
    std::vector<std::string> lines = {"The stop watcher closed " + number_text(filled) + " " + coin + " of the " +
                                      side + " position: " + crossed + "."};
    if (outcome.price) lines.push_back("average price: " + number_text(*outcome.price));
    lines.push_back("hidden stop: " + id + (partial ? " (only part was filled; it stays for the rest)" : " (removed)"));
    lines.push_back("exchange: " + format_literal(answer));
    const std::string journaled = write_journal(coin, lines);
    add_event("fired", "Closed " + number_text(filled) + " " + coin + " (" + side + ") at a mid of " +
                           number_text(crossing.mid) + ": the hidden " + crossing.level_name + " " +
                           number_text(crossing.level) + " was crossed." +
                           (partial ? " Only part was filled; the hidden stop stays for the rest." : "") + kept +
                           journaled);
}

// The caller holds mutex. The feed is only asked to stop and is parked in `retired`, since joining
// here would wait on a thread that needs this mutex on its way out. The new generation drops its
// late prices, and the cleared prices keep one network's mids from serving another.
void Watcher::Impl::end_feed_locked() {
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

// A feed already on this network is kept; a change of network replaces it.
void Watcher::Impl::ensure_feed(const std::string& network) {
    std::lock_guard lock(mutex);
    if (feed && feed->network() == network) return;
    end_feed_locked();
    feed = std::make_unique<Feed>(*this, network, generation);
    touch();
}

// With all false, only feeds that report done are joined; with all true, every retired feed is
// joined and this blocks until each one ends.
void Watcher::Impl::reap(bool all) {
    std::vector<std::unique_ptr<Feed>> ending;
    {
        std::lock_guard lock(mutex);
        for (auto it = retired.begin(); it != retired.end();) {
            if (all || (*it)->done()) {
                ending.push_back(std::move(*it));
                it = retired.erase(it);
            } else {
                ++it;
            }
        }
    }
    ending.clear();  // joins, outside the lock: a feed touches it on its way out
}

// Each pass: scan, stop if asked, end the feed when watching is off or the settings could not be
// read, otherwise make sure a feed runs and act, then reap. The pass then waits one tick, or less
// if woken or stopped. On the way out the feed is ended and every thread is joined.
void Watcher::Impl::run() {
    for (;;) {
        const std::optional<Scan> seen = scan();
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
            if (!seen || !seen->settings.enabled) end_feed_locked();
        }
        if (seen && seen->settings.enabled) {
            ensure_feed(seen->settings.network);
            act(*seen);
        }
        reap(false);
        std::unique_lock lock(mutex);
        // Other touches do not end the wait, because only stopping or woken satisfies it. Clearing
        // woken makes each wake give one early pass.
        changed.wait_for(lock, options.tick, [&] { return stopping || woken; });
        woken = false;
        if (stopping) break;
    }
    {
        std::lock_guard lock(mutex);
        end_feed_locked();
    }
    reap(true);
}

Watcher::Watcher(Options options) : impl_(std::make_shared<Impl>()) {
    // The same guard as a click's send: never signed with a main wallet's key.
    impl_->send = options.send ? options.send
                               : Sender([](const Json& config, const Json& secrets, std::string_view coin,
                                           std::optional<double> size) {
                                     preflight::require_api_wallet(config, secrets);
                                     return broker::send_close(config, secrets, coin, size);
                                 });
    // Without a clock in the options, the monotonic steady_ms is used.
    impl_->clock = options.clock ? options.clock : std::function<std::int64_t()>(steady_ms);
    // Moved only after send and clock have been copied out of it.
    impl_->options = std::move(options);
}

// Joins the runner before impl_ is released; the runner uses a raw pointer to it.
Watcher::~Watcher() { stop(); }

// No generation check: these mids are taken whatever feed runs.
void Watcher::take_mids(const Json& mids, Source source) { impl_->record_mids(mids, source, std::nullopt); }

void Watcher::poll(std::string_view network) { impl_->poll(network, std::nullopt); }

// One look and one round of firing on the caller's thread, under the same guards as the runner.
void Watcher::check() {
    if (const auto seen = impl_->scan()) impl_->act(*seen);
}

// Builds the status record from the settings, the coins of watchable records, the price age and
// the events. The files are read before the watcher's mutex is taken. The age is on the watcher's
// clock, and last_price_ms converts it to wall time: wall 1,000,000 minus age 1,200 gives 998,800.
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
    const std::int64_t now = impl_->clock();
    const std::int64_t wall_now = wall_ms();
    std::lock_guard lock(impl_->mutex);
    const bool priced = settings.enabled && impl_->last_price_at.has_value();
    const std::int64_t age = priced ? std::max<std::int64_t>(0, now - *impl_->last_price_at) : 0;
    Json record = Json::object();
    record["enabled"] = settings.enabled;
    record["network"] = settings.network;
    record["coins"] = std::move(coins);
    // Inclusive: 5000 ms still flows, 5001 does not.
    record["flowing"] = priced && age <= STALE_MS;
    record["source"] = priced ? Json(impl_->last_source == Source::websocket ? "websocket" : "polling") : Json(nullptr);
    record["last_price_ms"] = priced ? Json(wall_now - age) : Json(nullptr);
    record["age_ms"] = priced ? Json(age) : Json(nullptr);
    Json events = Json::array();
    for (const Json& event : impl_->events) events.push_back(event);
    record["events"] = std::move(events);
    return record;
}

// Does nothing while running is set, which includes a runner that was halted but not yet stopped.
void Watcher::start() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->running) return;
    impl_->running = true;
    impl_->stopping = false;
    impl_->runner = std::thread([impl = impl_.get()] { impl->run(); });
}

// Signals the runner and the feed without joining; running stays true until stop joins the thread.
void Watcher::halt() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->running) return;
    impl_->stopping = true;
    if (impl_->feed) impl_->feed->request_stop();
    impl_->touch();
}

// The thread is moved out under the lock and joined outside it, because run needs the mutex to
// finish. The flags are reset afterwards, so start works again.
void Watcher::stop() {
    std::thread runner;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->running) return;
        impl_->stopping = true;
        impl_->touch();
        runner = std::move(impl_->runner);
    }
    if (runner.joinable()) runner.join();
    std::lock_guard lock(impl_->mutex);
    impl_->running = false;
    impl_->stopping = false;
}

void Watcher::wake() {
    std::lock_guard lock(impl_->mutex);
    impl_->woken = true;
    impl_->touch();
}

bool Watcher::feeding() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->feed != nullptr;
}

// Checks `ready` without holding the mutex, then waits for the change counter to move or the
// deadline to pass. Noting the counter before the check means a change in between is not missed.
// After the deadline, `ready` is checked once more.
bool Watcher::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    std::unique_lock lock(impl_->mutex);
    for (;;) {
        const std::uint64_t seen = impl_->changes;
        lock.unlock();
        if (ready()) return true;
        lock.lock();
        if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->changes != seen; })) {
            lock.unlock();
            return ready();
        }
    }
}

// Built on first use with default options and destroyed at program exit, and its destructor stops
// the runner.
Watcher& shared() {
    static Watcher watcher;
    return watcher;
}

Json watch_record() { return shared().status(); }

// Only a JSON boolean is accepted. The flag is saved into the "watch" object, and the runner is
// woken so the change takes effect on its next pass rather than after a full tick.
Json set_watch(const Json& body) {
    if (!body.is_object() || !body.contains("enabled") || !body["enabled"].is_boolean()) {
        throw std::invalid_argument(R"(Say whether to watch: {"enabled": true} or {"enabled": false}.)");
    }
    store::Loaded loaded = store::load();
    Json& config = loaded.config;
    if (!config.contains("watch") || !config["watch"].is_object()) config["watch"] = Json::object();
    config["watch"]["enabled"] = body["enabled"].get<bool>();
    store::save_config(config);
    shared().wake();
    return shared().status();
}

// Lists the account's positions, each with the hidden stops that match its coin and the sign of
// its size.
Json positions() {
    const Settings settings = read_settings();
    if (settings.account.empty()) throw std::runtime_error("Add your account address to see your positions.");
    const Json summary = account::view(settings.account, settings.network);
    const Json records = stops::all_stops();
    Json rows = Json::array();
    for (const Json& position : summary["positions"]) {
        Json row = position;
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
                    // Distances are percentages from the mark. A mark of 200 with a stop of 190
                    // gives −5. Without a usable level or a positive numeric mark, the distance is
                    // null.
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
    account::add_view_figures(answer, summary);
    return answer;
}

}  // namespace varnel::watcher
