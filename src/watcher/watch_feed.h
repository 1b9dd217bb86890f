#pragma once
// The stop watcher's price feed: keeps mid prices coming while it lives, from
// the exchange's allMids stream and, whenever the stream has not delivered
// for 2 seconds (connecting, reconnecting, backing off, silent), by reading
// allMids through the information API every 2 seconds. A stream that stays
// connected may still lie, so it is judged coin by coin for the watched
// coins: one left out of the stream, or whose mid has not changed, for 2
// seconds is polled (its polled mid, not the repeated one, goes on); and
// while the stream flows a poll at least every 10 seconds compares the
// stream's mids with the exchange's: more than 0.5% apart, the stream is
// restarted and the watcher told. Two threads: the stream's ("watch-stream")
// and the poller's ("watch-poller"), so that a stream attempt never holds
// up a poll. Its pauses and ages are measured by the clock it is given; the
// stream's own reads and connects by real time.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/json_text.h"
#include "platform/thread_safety.h"
#include "watcher/watch_feed_marks.h"
#include "watcher/watch_options.h"

namespace varnel::watcher {

// What the feed tells its owner; each is called on the feed's thread.
struct FeedHooks {
    std::function<void(const Json& mids, Source source)> take;  // an allMids record arrived
    std::function<Json()> read;                                 // one allMids read by polling; throws
    // A topic ("stream", "polling") entered a state; shown once per state.
    std::function<void(const std::string& topic, const std::string& state, std::string text)> note;
    std::function<void(const std::string& topic)> clear_note;
    // The coins whose prices matter now (those of the hidden stops); none when empty.
    std::function<Coins()> watched;
    // Something the watcher keeps among its events (a restarted stream).
    std::function<void(std::string text)> event;
    std::function<void()> ended;  // the thread is about to end
};

class PriceFeed {
public:
    // Starts the threads. Without `use_socket` it only polls. The clock
    // must outlive the feed.
    PriceFeed(std::string network, bool use_socket, FeedHooks hooks, MonotonicClock& clock = real_clock());
    // Asks the threads to end and joins them.
    ~PriceFeed();
    PriceFeed(const PriceFeed&) = delete;
    PriceFeed& operator=(const PriceFeed&) = delete;

    // Asks the threads to end and returns at once; a stream attempt under
    // way ends within a quarter of a second.
    void request_stop();
    [[nodiscard]] bool done() const { return done_.load(); }
    [[nodiscard]] const std::string& network() const { return network_; }

private:
    bool _stopped() EXCLUDES(mutex_);
    // Sleeps until the clock reaches `until_ms` or a stop request; false when stopped.
    bool _sleep_until(std::int64_t until_ms) EXCLUDES(mutex_);
    // A stop request, or a restart of the stream asked for by the poller.
    bool _leaving_stream() EXCLUDES(mutex_);
    // Whether the stream delivered mids in the 2 seconds before `now_ms`.
    bool _stream_fresh(std::int64_t now_ms) EXCLUDES(mutex_);
    void _finish_thread() EXCLUDES(mutex_);
    void _poll_loop();
    // One look of the poller at `now_ms`, while the stream flows: polls the
    // stale watched coins and, when due, compares.
    void _check_stream(std::int64_t now_ms) EXCLUDES(mutex_);
    void _poll_all();
    void _stream_loop();
    void _stream(bool& delivered);

    const std::string network_;
    const bool use_socket_;
    const FeedHooks hooks_;
    MonotonicClock& clock_;
    Mutex mutex_;
    std::condition_variable wake_;
    bool stop_ GUARDED_BY(mutex_) = false;
    std::optional<std::int64_t> streamed_at_ GUARDED_BY(mutex_);  // on the clock
    StreamMarks marks_ GUARDED_BY(mutex_);
    bool restart_ GUARDED_BY(mutex_) = false;  // the poller caught the stream lying
    // The poller's own: when the next comparison is due (none: at the next
    // look of a flowing stream), and whether the last one disagreed.
    std::optional<std::int64_t> next_compare_;
    bool disagreeing_ = false;
    int running_ GUARDED_BY(mutex_) = use_socket_ ? 2 : 1;
    std::atomic<bool> done_{false};
    std::thread poller_;
    std::thread streamer_;
};

}  // namespace varnel::watcher
