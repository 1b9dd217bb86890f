// The price feed polls every 2 seconds whenever the stream is not
// delivering, whatever way the stream fails: a table of failing local
// stream servers, each counting the polls the feed makes meanwhile.
#include "watch_feed.h"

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

#include "market.h"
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

// One case for each way the stream fails, each a test of its own: they run
// beside one another and beside the other tests.
class WatchFeedFailing : public ::testing::TestWithParam<std::pair<const char*, Failure>> {};

TEST_P(WatchFeedFailing, PollsEveryTwoSecondsWhileTheStreamFails) {
    const Failure failure = GetParam().second;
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

INSTANTIATE_TEST_SUITE_P(AnyWay, WatchFeedFailing,
                         ::testing::Values(std::pair{"NotFound", Failure::not_found},
                                           std::pair{"TooManyRequests", Failure::too_many},
                                           std::pair{"Unavailable", Failure::unavailable},
                                           std::pair{"Reset", Failure::reset}, std::pair{"Silent", Failure::silent},
                                           std::pair{"GarbageFrames", Failure::garbage}),
                         [](const auto& info) { return std::string(info.param.first); });

}  // namespace
}  // namespace varnel::watch_feed_test
