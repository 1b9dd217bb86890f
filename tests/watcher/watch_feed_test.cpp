// The price feed polls in every 2 seconds of its clock whenever the stream
// is not delivering, whatever way the stream fails: a table of failing local
// stream servers, each counting the polls the feed makes meanwhile. The test
// moves the feed's clock itself, so the machine's pace decides nothing; real
// time only bounds how long a thread may take to react.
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

}  // namespace
}  // namespace varnel::watch_feed_test
