// The price line's mids: the watcher's fresh feed when it has one, else one
// allMids read shared by every caller for a few seconds, and the last mids
// kept with their age when a read fails. Reads go through the fake transport
// and ages through a clock of the test's own.
#include "watcher/price_board.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "records/store.h"
#include "support.h"

namespace varnel::price_board_test {
namespace {

using testing::FakeHttp;
using namespace std::chrono_literals;

const std::string MAIN_INFO = "https://api.hyperliquid.xyz/info";
const std::string TEST_INFO = "https://api.hyperliquid-testnet.xyz/info";
const std::string ALL_MIDS =
    R"({"BTC": "64000.5", "ETH": "3412.55", "SOL": "150.12", "HYPE": "31.456", "@107": "1.5", "DOGE": "0.2"})";
const Json LINE = Json::parse(R"({"BTC": 64000.5, "ETH": 3412.55, "SOL": 150.12, "HYPE": 31.456})");

std::size_t reads_of(const FakeHttp& http, const std::string& url) {
    std::size_t n = 0;
    for (const auto& r : http.requests()) n += r.url == url && r.body.find("allMids") != std::string::npos;
    return n;
}

TEST(PriceBoard, TheWatchersFreshFeedIsShownAsItIsAndNothingIsReadForIt) {
    FakeHttp http;  // answers nothing: a read would fail
    ManualClock clock;
    std::vector<std::string> asked;
    watcher::BoardSources sources;
    sources.feed = [&](const std::string& network, const std::vector<std::string>& coins) {
        asked = coins;
        watcher::FeedMids fed;
        fed.mids = LINE;
        fed.age_ms = 1200;
        fed.source = watcher::Source::websocket;
        return network == "mainnet" ? std::optional<watcher::FeedMids>(fed) : std::nullopt;
    };
    watcher::PriceBoard board(sources, clock);
    const std::int64_t before = epoch_ms();
    const Json answer = board.prices("mainnet");
    const std::int64_t after = epoch_ms();
    EXPECT_EQ(asked, (std::vector<std::string>{"BTC", "ETH", "SOL", "HYPE"}));
    EXPECT_EQ(answer["network"], "mainnet");
    EXPECT_EQ(answer["mids"], LINE);
    EXPECT_EQ(answer["from"], "watcher");
    EXPECT_EQ(answer["source"], "websocket");
    EXPECT_EQ(answer["age_ms"], 1200);
    EXPECT_EQ(answer["failure"], nullptr);
    EXPECT_GE(answer["at_ms"].get<std::int64_t>(), before - 1200);
    EXPECT_LE(answer["at_ms"].get<std::int64_t>(), after - 1200);
    EXPECT_TRUE(http.requests().empty());

    // Without a fresh feed (here: on testnet) the exchange is read instead.
    http.on(TEST_INFO, "allMids", 200, ALL_MIDS);
    const Json read = board.prices("testnet");
    EXPECT_EQ(read["from"], "read");
    EXPECT_EQ(read["source"], nullptr);
    EXPECT_EQ(read["mids"], LINE);
    EXPECT_EQ(reads_of(http, TEST_INFO), 1u);
}

TEST(PriceBoard, OneReadServesEveryCallerOfANetworkForThreeSeconds) {
    FakeHttp http;
    std::promise<void> open;
    const std::shared_future<void> opened = open.get_future().share();
    http.on(MAIN_INFO, "allMids", [opened](const HttpRequest&) {
        opened.wait();  // holds the read until every caller has been let loose
        return HttpResponse{200, ALL_MIDS};
    });
    http.on(TEST_INFO, "allMids", 200, R"({"BTC": "63000", "ETH": "oops"})");
    ManualClock clock;
    watcher::PriceBoard board({}, clock);

    // Many callers at once: those that come while the read is under way wait for it.
    std::vector<std::future<Json>> callers;
    for (int i = 0; i < 10; ++i) callers.push_back(std::async(std::launch::async, [&] { return board.prices("mainnet"); }));
    open.set_value();
    for (auto& caller : callers) {
        const Json answer = caller.get();
        EXPECT_EQ(answer["mids"], LINE);
        EXPECT_EQ(answer["from"], "read");
        EXPECT_EQ(answer["age_ms"], 0);
    }
    EXPECT_EQ(reads_of(http, MAIN_INFO), 1u);

    // Later callers within the window get the same mids with their age.
    clock.advance(2999ms);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(board.prices("mainnet")["age_ms"], 2999);
    EXPECT_EQ(reads_of(http, MAIN_INFO), 1u);

    // Another network has mids of its own; what it lacks is null.
    EXPECT_EQ(board.prices("testnet")["mids"], Json::parse(R"({"BTC": 63000.0, "ETH": null, "SOL": null, "HYPE": null})"));
    EXPECT_EQ(reads_of(http, TEST_INFO), 1u);

    clock.advance(1ms);
    EXPECT_EQ(board.prices("mainnet")["age_ms"], 0);
    EXPECT_EQ(reads_of(http, MAIN_INFO), 2u);
}

TEST(PriceBoard, AFailedReadKeepsTheLastMidsWithTheirAgeOrSaysWhy) {
    FakeHttp http;
    bool answering = false;
    http.on(MAIN_INFO, "allMids", [&answering](const HttpRequest&) {
        return answering ? HttpResponse{200, ALL_MIDS} : HttpResponse{502, "bad gateway"};
    });
    ManualClock clock;
    watcher::PriceBoard board({}, clock);

    // Never read: the failure is the answer, and it too holds for the window.
    const std::string never = testing::failure_of([&] { (void)board.prices("mainnet"); });
    EXPECT_NE(never.find("502"), std::string::npos) << never;
    EXPECT_EQ(never.back(), '.') << never;
    EXPECT_EQ(testing::failure_of([&] { (void)board.prices("mainnet"); }), never);
    EXPECT_EQ(reads_of(http, MAIN_INFO), 1u);

    clock.advance(3s);
    answering = true;
    EXPECT_EQ(board.prices("mainnet")["failure"], nullptr);
    EXPECT_EQ(reads_of(http, MAIN_INFO), 2u);

    // The exchange fails again: the mids stay, older, with the reason.
    answering = false;
    clock.advance(4s);
    Json kept = board.prices("mainnet");
    EXPECT_EQ(kept["mids"], LINE);
    EXPECT_EQ(kept["age_ms"], 4000);
    ASSERT_TRUE(kept["failure"].is_string());
    EXPECT_NE(kept["failure"].get<std::string>().find("502"), std::string::npos) << kept;
    clock.advance(2s);
    kept = board.prices("mainnet");
    EXPECT_EQ(kept["age_ms"], 6000) << "the failure holds back the next read for the window";
    EXPECT_TRUE(kept["failure"].is_string());
    EXPECT_EQ(reads_of(http, MAIN_INFO), 3u);
    clock.advance(1s);
    EXPECT_EQ(board.prices("mainnet")["age_ms"], 7000);
    EXPECT_EQ(reads_of(http, MAIN_INFO), 4u);
}

TEST(PriceBoard, ThePriceLineOnPaperShowsMainnetsMids) {
    testing::clear_home();
    Json config = store::load().config;
    config["network"] = "testnet";
    config["paper"] = Json{{"enabled", true}};
    store::save_config(config);
    FakeHttp http;
    http.on(MAIN_INFO, "allMids", 200, ALL_MIDS);
    const Json answer = watcher::price_line();
    EXPECT_EQ(answer["network"], "mainnet");
    EXPECT_EQ(answer["mids"], LINE);
    EXPECT_EQ(answer["from"], "read") << "the watcher is not running";
    for (const auto& r : http.requests()) EXPECT_EQ(r.url, MAIN_INFO);
}

}  // namespace
}  // namespace varnel::price_board_test
