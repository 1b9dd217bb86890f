// The price feed polls every 2 seconds whenever the stream is not
// delivering, whatever way the stream fails: a table of failing local
// stream servers, each counting the polls the feed makes meanwhile.
#include "watcher/watch_feed.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exchange/market.h"
#include "stream_servers.h"

namespace varnel::watch_feed_test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using testing::ExchangeUrl;
using testing::Failure;
using testing::FailingStream;

// The times of the feed's polls.
struct Reads {
    std::mutex mutex;
    std::condition_variable grew;
    std::vector<SteadyClock::time_point> at;
};

// Starts a feed against a stream server that fails every connection the
// given way, and expects each 2.5-second window from the start to hold a poll.
// One test for each way, so that they run beside one another.
void expect_polls_while_failing(Failure failure) {
    constexpr std::size_t WANTED = 4;  // the first poll and three more
    FailingStream server(failure);
    const ExchangeUrl local("http://127.0.0.1:" + std::to_string(server.port()));
    Reads reads;
    watcher::FeedHooks hooks;
    hooks.take = [](const Json&, watcher::Source) {};
    hooks.read = [&reads] {
        std::lock_guard lock(reads.mutex);
        reads.at.push_back(SteadyClock::now());
        reads.grew.notify_all();
        return Json::object({{"BTC", "95000.0"}});
    };
    hooks.note = [](const std::string&, const std::string&, std::string) {};
    hooks.clear_note = [](const std::string&) {};
    hooks.ended = [] {};
    const auto started = SteadyClock::now();
    std::vector<SteadyClock::time_point> seen;
    {
        watcher::PriceFeed feed("testnet", true, hooks);
        std::unique_lock lock(reads.mutex);
        ASSERT_TRUE(reads.grew.wait_for(lock, 120s, [&] { return reads.at.size() >= WANTED; }));
        seen = reads.at;
    }
    // Each 2.5-second window from the start holds a poll.
    auto previous = started;
    for (std::size_t i = 0; i < WANTED; ++i) {
        EXPECT_LE(seen[i] - previous, 2500ms) << "poll " << i;
        previous = seen[i];
    }
}

TEST(WatchFeed, PollsEveryTwoSecondsWhileTheStreamAnswers404) { expect_polls_while_failing(Failure::not_found); }
TEST(WatchFeed, PollsEveryTwoSecondsWhileTheStreamAnswers429) { expect_polls_while_failing(Failure::too_many); }
TEST(WatchFeed, PollsEveryTwoSecondsWhileTheStreamAnswers503) { expect_polls_while_failing(Failure::unavailable); }
TEST(WatchFeed, PollsEveryTwoSecondsWhileTheStreamIsReset) { expect_polls_while_failing(Failure::reset); }
TEST(WatchFeed, PollsEveryTwoSecondsWhileTheStreamIsSilent) { expect_polls_while_failing(Failure::silent); }
TEST(WatchFeed, PollsEveryTwoSecondsWhileTheStreamSendsGarbage) { expect_polls_while_failing(Failure::garbage); }

}  // namespace
}  // namespace varnel::watch_feed_test
