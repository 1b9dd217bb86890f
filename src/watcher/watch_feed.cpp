#include "watcher/watch_feed.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "exchange/live_mids.h"
#include "exchange/market.h"
#include "platform/threads.h"
#include "platform/websocket.h"
#include "watcher/watch_words.h"

namespace varnel::watcher {
namespace {

// On the feed's clock.
constexpr std::int64_t POLL_EVERY_MS = 2000;
constexpr std::int64_t COMPARE_EVERY_MS = 10000;  // while the stream flows
constexpr std::int64_t QUIET_LIMIT_MS = 15000;  // the stream sends mids many times a minute
constexpr std::int64_t PING_EVERY_MS = 30000;   // the exchange drops a connection silent for 60 s
constexpr std::int64_t BACKOFF_FIRST_MS = 1000;
constexpr std::int64_t BACKOFF_LAST_MS = 30000;
// In real time, the socket's own. Connecting, TLS and the upgrade together;
// a server that never answers the upgrade must not keep the stream attempt
// (and the retry after it) waiting.
constexpr auto CONNECT_LIMIT = std::chrono::seconds(5);
constexpr auto SLICE = std::chrono::milliseconds(250);  // how soon a stop request is seen while reading

constexpr std::string_view SUBSCRIBE = R"({"method": "subscribe", "subscription": {"type": "allMids"}})";
constexpr std::string_view PING = R"({"method": "ping"})";

}  // namespace

PriceFeed::PriceFeed(std::string network, bool use_socket, FeedHooks hooks, MonotonicClock& clock)
    : network_(std::move(network)), use_socket_(use_socket), hooks_(std::move(hooks)), clock_(clock) {
    poller_ = std::thread([this] { _poll_loop(); });
    if (use_socket_) streamer_ = std::thread([this] { _stream_loop(); });
}

PriceFeed::~PriceFeed() {
    request_stop();
    if (streamer_.joinable()) streamer_.join();
    if (poller_.joinable()) poller_.join();
}

void PriceFeed::request_stop() {
    MutexLock lock(mutex_);
    stop_ = true;
    wake_.notify_all();
}

bool PriceFeed::_stopped() {
    MutexLock lock(mutex_);
    return stop_;
}

bool PriceFeed::_leaving_stream() {
    MutexLock lock(mutex_);
    return stop_ || restart_;
}

bool PriceFeed::_sleep_until(std::int64_t until_ms) {
    MutexLock lock(mutex_);
    return !clock_.wait_until(lock.native(), wake_, until_ms, [&]() REQUIRES(mutex_) { return stop_; });
}

bool PriceFeed::_stream_fresh(std::int64_t now_ms) {
    MutexLock lock(mutex_);
    return streamed_at_ && now_ms - *streamed_at_ < POLL_EVERY_MS;
}

void PriceFeed::_finish_thread() {
    bool last = false;
    {
        MutexLock lock(mutex_);
        last = --running_ == 0;
    }
    if (!last) return;
    done_.store(true);
    hooks_.ended();
}

// Reads allMids every 2 seconds whenever the stream has not delivered in
// that time: while it connects, reconnects, backs off or is silent, and
// always when there is no stream. While it flows, each look checks it.
void PriceFeed::_poll_loop() {
    name_this_thread("watch-poller");
    std::int64_t next_poll = clock_.now_ms();
    while (!_stopped()) {
        const std::int64_t now = clock_.now_ms();
        if (now >= next_poll) {
            if (_stream_fresh(now)) {
                _check_stream(now);
            } else {
                next_compare_.reset();  // a stream that flows again is compared at once
                _poll_all();
            }
            // Counted from this look, not from the end of the read: a slow
            // read does not stretch the 2 seconds.
            next_poll = now + POLL_EVERY_MS;
        }
        if (!_sleep_until(next_poll)) break;
    }
    _finish_thread();
}

void PriceFeed::_poll_all() {
    try {
        hooks_.take(hooks_.read(), Source::polling);
        hooks_.clear_note("polling");
    } catch (const std::exception& e) {
        hooks_.note("polling", "failed", "Could not read prices: " + sentence(shortened(e.what())));
    }
}

// A connected stream may leave a watched coin out or send its old mid again
// and again; only the exchange can say which of its mids are true.
void PriceFeed::_check_stream(std::int64_t now_ms) {
    const Coins watched = hooks_.watched ? hooks_.watched() : Coins{};
    if (watched.empty()) return;  // no hidden stop hangs on the stream's word
    Coins stale;
    {
        MutexLock lock(mutex_);
        stale = marks_.stale(watched, now_ms);
    }
    const bool compare = !next_compare_ || now_ms >= *next_compare_;
    if (stale.empty() && !compare) return;
    Json polled;
    try {
        polled = hooks_.read();
        hooks_.clear_note("polling");
    } catch (const std::exception& e) {
        hooks_.note("polling", "failed", "Could not read prices: " + sentence(shortened(e.what())));
        return;
    }
    next_compare_ = now_ms + COMPARE_EVERY_MS;
    std::optional<Disagreement> lie;
    {
        MutexLock lock(mutex_);
        lie = marks_.disagreement(polled, watched, clock_.now_ms());
        if (lie) {
            restart_ = true;
            wake_.notify_all();
        }
    }
    if (!lie) {
        disagreeing_ = false;
        if (!stale.empty()) hooks_.take(mids_of(polled, stale), Source::polling);
        return;
    }
    hooks_.take(polled, Source::polling);  // the exchange's word, while the stream starts again
    // One event for a spell of disagreement, however often a stream that
    // keeps lying is restarted.
    if (!disagreeing_ && hooks_.event) hooks_.event(disagreement_text(*lie));
    disagreeing_ = true;
}

// Keeps the stream open, waiting a growing pause between attempts.
void PriceFeed::_stream_loop() {
    name_this_thread("watch-stream");
    std::int64_t backoff = BACKOFF_FIRST_MS;
    while (!_stopped()) {
        bool delivered = false;
        try {
            _stream(delivered);
        } catch (const std::exception& e) {
            if (!_leaving_stream()) {
                // The cause sits inside brackets mid-sentence: no full stop of its own.
                std::string cause = shortened(e.what());
                while (!cause.empty() && (cause.back() == '.' || cause.back() == ' ')) cause.pop_back();
                hooks_.note("stream", "down",
                            "The price stream is down (" + cause +
                                "); prices are read every 2 seconds until it is back.");
            }
        }
        bool restarted = false;
        {
            MutexLock lock(mutex_);
            streamed_at_.reset();  // the poller takes over at once
            marks_.reconnected();
            restarted = std::exchange(restart_, false);
            wake_.notify_all();
        }
        // A stream restarted for its lies waits as a failed one does: a
        // server that keeps lying is not asked again at once every time.
        if (delivered && !restarted) backoff = BACKOFF_FIRST_MS;
        if (!_sleep_until(clock_.now_ms() + backoff)) break;
        backoff = std::min(backoff * 2, BACKOFF_LAST_MS);
    }
    _finish_thread();
}

// Reads the stream until a stop request (returns) or a failure (throws).
void PriceFeed::_stream(bool& delivered) {
    WebSocket socket(market::socket_url(network_), CONNECT_LIMIT, [this] { return _leaving_stream(); });
    socket.send(SUBSCRIBE);
    std::int64_t last_message = clock_.now_ms();
    std::int64_t last_ping = last_message;
    while (!_leaving_stream()) {
        const auto text = socket.next(SLICE);
        const std::int64_t now = clock_.now_ms();
        if (text) {
            last_message = now;
            const Json message = parse_or_discarded(*text);
            if (message.is_object() && message.value("channel", Json()) == "allMids") {
                const Json data = message.value("data", Json::object());
                if (data.is_object() && data.contains("mids") && data["mids"].is_object()) {
                    if (!delivered) {
                        delivered = true;
                        hooks_.note("stream", "up", "Prices come from the exchange's price stream.");
                    }
                    const Coins watched = hooks_.watched ? hooks_.watched() : Coins{};
                    Json passed;
                    {
                        MutexLock lock(mutex_);
                        streamed_at_ = now;
                        passed = marks_.take(data["mids"], now, watched);
                    }
                    // A watched coin's old mid sent again neither decides a
                    // stop nor prices an order: the poller reads it instead.
                    hooks_.take(passed, Source::websocket);
                    live_mids::put(network_, passed);
                }
            }
        } else if (now - last_message > QUIET_LIMIT_MS) {
            throw std::runtime_error("no message for 15 seconds");
        }
        if (now - last_ping >= PING_EVERY_MS) {
            socket.send(PING);
            last_ping = now;
        }
    }
}

}  // namespace varnel::watcher
