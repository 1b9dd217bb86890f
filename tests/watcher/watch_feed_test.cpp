// The price feed polls in every 2 seconds of its clock whenever the stream
// is not delivering, whatever way the stream fails: a table of failing local
// stream servers, each counting the polls the feed makes meanwhile. A stream
// that flows is still checked coin by coin: a watched coin it leaves out is
// polled, and its mids are compared with the exchange's. The test moves the
// feed's clock itself, so the machine's pace decides nothing; real time only
// bounds how long a thread may take to react.
#include "watcher/watch_feed.h"

#include <algorithm>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/market.h"
#include "stream_servers.h"

namespace varnel::watch_feed_test {
namespace {

using namespace std::chrono_literals;
using testing::ExchangeUrl;
using testing::Failure;
using testing::FailingStream;
using testing::RepeatingStream;

constexpr auto REACT = 60s;  // far more than any thread needs to react

// The clock's time at each of the feed's polls, and the states the stream
// told of.
class Polls {
public:
    explicit Polls(const MonotonicClock& clock) : clock_(clock) {}

    watcher::FeedHooks hooks() {
        watcher::FeedHooks hooks;
        hooks.take = [](const Json&, watcher::Source) {};
        hooks.read = [this] {
            std::lock_guard lock(mutex_);
            at_.push_back(clock_.now_ms());
            grew_.notify_all();
            return Json::object({{"BTC", "95000.0"}});
        };
        hooks.note = [this](const std::string& topic, const std::string& state, std::string) {
            std::lock_guard lock(mutex_);
            noted_.push_back(topic + " " + state);
            grew_.notify_all();
        };
        hooks.clear_note = [](const std::string&) {};
        hooks.ended = [] {};
        return hooks;
    }

    // Whether `count` polls came within REACT of real time.
    bool reach(std::size_t count) {
        std::unique_lock lock(mutex_);
        return grew_.wait_for(lock, REACT, [&] { return at_.size() >= count; });
    }

    // Whether the feed told of the topic's state within REACT of real time.
    bool noted(const std::string& topic_state) {
        std::unique_lock lock(mutex_);
        return grew_.wait_for(lock, REACT, [&] {
            return std::find(noted_.begin(), noted_.end(), topic_state) != noted_.end();
        });
    }

    std::vector<std::int64_t> at() {
        std::lock_guard lock(mutex_);
        return at_;
    }

private:
    const MonotonicClock& clock_;
    std::mutex mutex_;
    std::condition_variable grew_;
    std::vector<std::int64_t> at_;
    std::vector<std::string> noted_;
};

// How a stream attempt goes wrong: it fails and waits to be tried again, or
// it lingers (hangs, or reads nothing of use).
enum class Attempt { fails, lingers };

// Starts a feed against a stream server that fails every connection the
// given way and, once the stream is in that state, moves the clock 2 seconds
// at a time: each step brings a poll, at the moment the clock reached. One
// test for each way, so that they run beside one another.

void expect_polls_while_failing(Failure failure, Attempt attempt) {
    FailingStream server(failure);
    const ExchangeUrl local("http://127.0.0.1:" + std::to_string(server.port()));
    ManualClock clock;
    const std::int64_t start = clock.now_ms();
    Polls polls(clock);
    {
        watcher::PriceFeed feed("testnet", true, polls.hooks(), clock);
        ASSERT_TRUE(polls.reach(1)) << "no poll at the start";
        if (attempt == Attempt::fails) {
            ASSERT_TRUE(polls.noted("stream down"));
        } else {
            ASSERT_TRUE(server.await_connection(REACT));
        }
        for (std::size_t step = 1; step <= 3; ++step) {
            clock.advance(2000ms);
            ASSERT_TRUE(polls.reach(step + 1)) << "no poll in the 2 seconds up to " << 2 * step << " s";
        }
    }
    EXPECT_EQ(polls.at(), (std::vector<std::int64_t>{start, start + 2000, start + 4000, start + 6000}));
}

TEST(WatchFeed, PollsEveryTwoSecondsWhileTheStreamAnswers404) {
    expect_polls_while_failing(Failure::not_found, Attempt::fails);
}
TEST(WatchFeed, PollsEveryTwoSecondsWhileTheStreamAnswers429) {
    expect_polls_while_failing(Failure::too_many, Attempt::fails);
}
TEST(WatchFeed, PollsEveryTwoSecondsWhileTheStreamAnswers503) {
    expect_polls_while_failing(Failure::unavailable, Attempt::lingers);  // reads a page whose end never comes
}
TEST(WatchFeed, PollsEveryTwoSecondsWhileTheStreamIsReset) {
    expect_polls_while_failing(Failure::reset, Attempt::fails);
}
TEST(WatchFeed, PollsEveryTwoSecondsWhileTheStreamIsSilent) {
    expect_polls_while_failing(Failure::silent, Attempt::lingers);  // the attempt waits out its 5 seconds
}
TEST(WatchFeed, PollsEveryTwoSecondsWhileTheStreamSendsGarbage) {
    expect_polls_while_failing(Failure::garbage, Attempt::lingers);  // connected, and nothing of use comes
}

// Without a stream the poller alone keeps the time: nothing before the 2
// seconds are up, a poll as soon as they are, and a slow read does not push
// the next poll back.
TEST(WatchFeed, PollsWhenTwoSecondsAreUpAndNotBefore) {
    ManualClock clock;
    const std::int64_t start = clock.now_ms();
    Polls polls(clock);
    watcher::FeedHooks hooks = polls.hooks();
    const auto count = hooks.read;
    hooks.read = [&clock, count] {
        Json mids = count();
        clock.advance(1500ms);  // a read that takes most of the pause
        return mids;
    };
    watcher::PriceFeed feed("testnet", false, hooks, clock);
    ASSERT_TRUE(polls.reach(1));
    ASSERT_TRUE(clock.await_waiters(1, REACT)) << "the poller waits for its next poll";
    EXPECT_EQ(polls.at(), std::vector<std::int64_t>{start});

    clock.advance(499ms);  // 1999 ms since the first poll began
    ASSERT_TRUE(clock.await_waiters(1, REACT));
    EXPECT_EQ(polls.at().size(), 1u) << "a poll before the 2 seconds were up";
    clock.advance(1ms);
    ASSERT_TRUE(polls.reach(2));
    EXPECT_EQ(polls.at(), (std::vector<std::int64_t>{start, start + 2000}));
}

// --- a stream that flows --------------------------------------------------

// What a feed did beside a connected stream: each mid record it passed on
// (when, from where), each poll's time and each event it told.
class Seen {
public:
    struct Take {
        std::int64_t at;
        watcher::Source source;
        Json mids;
    };

    Seen(const MonotonicClock& clock, std::string polled) : clock_(clock), polled_(std::move(polled)) {}

    watcher::FeedHooks hooks() {
        watcher::FeedHooks hooks;
        hooks.take = [this](const Json& mids, watcher::Source source) {
            std::lock_guard lock(mutex_);
            takes_.push_back({clock_.now_ms(), source, mids});
            grew_.notify_all();
        };
        hooks.read = [this] {
            std::lock_guard lock(mutex_);
            polls_.push_back(clock_.now_ms());
            return Json::parse(polled_);
        };
        hooks.note = [](const std::string&, const std::string&, std::string) {};
        hooks.clear_note = [](const std::string&) {};
        hooks.watched = [this] {
            std::lock_guard lock(mutex_);
            return watched_;
        };
        hooks.event = [this](std::string text) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(text));
            grew_.notify_all();
        };
        hooks.ended = [] {};
        return hooks;
    }

    void watch(watcher::Coins coins) {
        std::lock_guard lock(mutex_);
        watched_ = std::move(coins);
    }

    // Starts the record afresh.
    void forget() {
        std::lock_guard lock(mutex_);
        takes_.clear();
        polls_.clear();
    }

    // Whether `count` records came from the stream at the clock's time now,
    // within REACT of real time.
    bool streamed_now(std::size_t count) {
        const std::int64_t now = clock_.now_ms();
        std::unique_lock lock(mutex_);
        return grew_.wait_for(lock, REACT, [&] {
            return std::count_if(takes_.begin(), takes_.end(), [&](const Take& t) {
                       return t.at == now && t.source == watcher::Source::websocket;
                   }) >= static_cast<std::ptrdiff_t>(count);
        });
    }

    // The first record passed on from a poll, waited for within REACT of real time.
    std::optional<Take> polled_take() {
        std::unique_lock lock(mutex_);
        const auto polled = [&] {
            return std::find_if(takes_.begin(), takes_.end(),
                                [](const Take& t) { return t.source == watcher::Source::polling; });
        };
        if (!grew_.wait_for(lock, REACT, [&] { return polled() != takes_.end(); })) return std::nullopt;
        return *polled();
    }

    bool told() {
        std::unique_lock lock(mutex_);
        return grew_.wait_for(lock, REACT, [&] { return !events_.empty(); });
    }

    std::vector<std::int64_t> polls() {
        std::lock_guard lock(mutex_);
        return polls_;
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    const MonotonicClock& clock_;
    const std::string polled_;
    std::mutex mutex_;
    std::condition_variable grew_;
    watcher::Coins watched_;
    std::vector<Take> takes_;
    std::vector<std::int64_t> polls_;
    std::vector<std::string> events_;
};

// A stream that flows but never sends ETH, the coin of a hidden stop: ETH
// is polled once the 2 seconds are up, and only ETH is taken from the poll.
TEST(WatchFeed, ACoinTheFlowingStreamLeavesOutIsPolledAfterTwoSeconds) {
    RepeatingStream server(R"({"BTC": "94000.0"})", R"({"BTC": "94000.5"})");
    const ExchangeUrl local("http://127.0.0.1:" + std::to_string(server.port()));
    ManualClock clock;
    const std::int64_t start = clock.now_ms();
    Seen seen(clock, R"({"BTC": "94000.2", "ETH": "3000.0"})");
    seen.watch({"ETH"});
    watcher::PriceFeed feed("testnet", true, seen.hooks(), clock);
    ASSERT_TRUE(seen.streamed_now(1));
    ASSERT_TRUE(clock.await_waiters(1, REACT)) << "the poller waits for its next look";
    seen.forget();

    clock.advance(1000ms);
    ASSERT_TRUE(seen.streamed_now(1)) << "the stream flows on";
    EXPECT_TRUE(seen.polls().empty()) << "polled before the 2 seconds were up";
    clock.advance(1000ms);
    const auto polled = seen.polled_take();
    ASSERT_TRUE(polled) << "ETH was never polled while the stream flowed without it";
    EXPECT_EQ(polled->at, start + 2000);
    EXPECT_EQ(polled->mids, Json({{"ETH", "3000.0"}})) << "the stream's own coins stay the stream's";
    EXPECT_TRUE(seen.events().empty());
    EXPECT_EQ(server.connections(), 1);
}

// While the stream flows and moves, a poll compares its mids with the
// exchange's at the first look and every 10 seconds after: 0.6% apart the
// stream is restarted and the watcher told, 0.4% apart nothing happens.
void expect_comparison(const std::string& polled, bool restarts) {
    RepeatingStream server(R"({"ETH": "3000.0"})", R"({"ETH": "3000.1"})");
    const ExchangeUrl local("http://127.0.0.1:" + std::to_string(server.port()));
    ManualClock clock;
    const std::int64_t start = clock.now_ms();
    Seen seen(clock, polled);
    watcher::PriceFeed feed("testnet", true, seen.hooks(), clock);
    ASSERT_TRUE(seen.streamed_now(1));
    ASSERT_TRUE(clock.await_waiters(1, REACT)) << "the poller waits for its next look";
    seen.watch({"ETH"});  // a hidden stop of ETH from now on
    seen.forget();

    // Two records at each time: the mid moved then, so ETH is never stale.
    clock.advance(1000ms);
    ASSERT_TRUE(seen.streamed_now(2));
    clock.advance(1000ms);
    if (restarts) {
        ASSERT_TRUE(seen.told()) << "the stream was not caught";
        EXPECT_EQ(seen.polls(), std::vector<std::int64_t>{start + 2000});
        const std::string text = seen.events().at(0);
        EXPECT_TRUE(text.starts_with("The price stream disagreed with the exchange (ETH 3,000")) << text;
        EXPECT_TRUE(text.ends_with(" against 3,018.1); the watcher restarted it.")) << text;
        const auto taken = seen.polled_take();
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->mids, Json::parse(polled)) << "the exchange's mids go on instead";
        ASSERT_TRUE(clock.await_waiters(2, REACT)) << "the poller, and the stream pausing before it tries again";
        clock.advance(1000ms);
        EXPECT_TRUE(server.await_connections(2, REACT)) << "the stream was not restarted";
        return;
    }
    for (int second = 3; second <= 13; ++second) {
        ASSERT_TRUE(seen.streamed_now(2)) << "at " << second - 1 << " s";
        clock.advance(1000ms);
    }
    ASSERT_TRUE(seen.streamed_now(2));
    EXPECT_EQ(seen.polls(), (std::vector<std::int64_t>{start + 2000, start + 12000}))
        << "one comparison at the first look, the next 10 seconds later, none between";
    EXPECT_TRUE(seen.events().empty());
    EXPECT_EQ(server.connections(), 1);
}

TEST(WatchFeed, AStreamSixTenthsOfAPercentOffTheExchangeIsRestartedAndTold) {
    expect_comparison(R"({"ETH": "3018.1", "BTC": "94000.0"})", true);
}
TEST(WatchFeed, AStreamFourTenthsOfAPercentOffTheExchangeFlowsOn) {
    expect_comparison(R"({"ETH": "3012.0", "BTC": "94000.0"})", false);
}

}  // namespace
}  // namespace varnel::watch_feed_test
