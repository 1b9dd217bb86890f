#pragma once
// The stop watcher's price feed: a thread that keeps mid prices coming while
// it lives, from the exchange's allMids stream or, while the stream is not
// delivering, by reading allMids through the information API.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/json_text.h"
#include "watcher.h"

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
    // Starts the thread. Without `use_socket` it only polls.
    PriceFeed(std::string network, bool use_socket, FeedHooks hooks);
    // Asks the thread to end and joins it.
    ~PriceFeed();
    PriceFeed(const PriceFeed&) = delete;
    PriceFeed& operator=(const PriceFeed&) = delete;

    // Asks the thread to end and returns at once.
    void request_stop();
    [[nodiscard]] bool done() const { return done_.load(); }
    [[nodiscard]] const std::string& network() const { return network_; }

private:
    bool _stopped();
    bool _sleep_until(std::chrono::steady_clock::time_point until);
    void _run();
    void _stream(bool& delivered);

    const std::string network_;
    const bool use_socket_;
    const FeedHooks hooks_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace varnel::watcher
