#pragma once
// The stop watcher's price feed: keeps mid prices coming while it lives, from
// the exchange's allMids stream and, whenever the stream has not delivered
// for 2 seconds (connecting, reconnecting, backing off, silent), by reading
// allMids through the information API every 2 seconds. Two threads: the
// stream's ("watch-stream") and the poller's ("watch-poller"), so that a
// stream attempt never holds up a poll. Its pauses and ages are measured by
// the clock it is given; the stream's own reads and connects by real time.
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
#include "watcher/watch_options.h"

namespace varnel::watcher {

// What the feed tells its owner; each is called on the feed's thread.
struct FeedHooks {
    std::function<void(const Json& mids, Source source)> take;  // an allMids record arrived
    std::function<Json()> read;                                 // one allMids read by polling; throws
    // A topic ("stream", "polling") entered a state; shown once per state.
    std::function<void(const std::string& topic, const std::string& state, std::string text)> note;
    std::function<void(const std::string& topic)> clear_note;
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
    // Whether the stream delivered mids in the 2 seconds before `now_ms`.
    bool _stream_fresh(std::int64_t now_ms) EXCLUDES(mutex_);
    void _finish_thread() EXCLUDES(mutex_);
    void _poll_loop();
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
    int running_ GUARDED_BY(mutex_) = use_socket_ ? 2 : 1;
    std::atomic<bool> done_{false};
    std::thread poller_;
    std::thread streamer_;
};

}  // namespace varnel::watcher
