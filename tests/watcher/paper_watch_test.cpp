// The stop watcher on the paper account: it reads the paper positions at
// mainnet's prices and closes them through the paper fill.
#include <gtest/gtest.h>

#include "exchange/exchange_client.h"
#include "platform/clock.h"
#include "records/journal.h"
#include "records/paper_book.h"
#include "records/stops.h"
#include "records/store.h"
#include "support.h"
#include "watcher/watcher.h"

namespace varnel::paper_watch_test {
namespace {

TEST(PaperWatch, AHiddenStopClosesThePaperPositionOnLiveMidsAndNothingReachesTheExchange) {
    testing::clear_home();
    exchange::forget_markets();
    Json config = store::load().config;
    config["paper"] = Json{{"enabled", true}};
    config["watch"] = Json{{"enabled", true}};
    store::save_config(config);

    paper::Book book = paper::fresh(10'000);
    book.positions.push_back({"BTC", 0.01, 100'000.0, 0});
    paper::save(book);
    stops::save(Json::array({Json{{"id", "pppp0001"}, {"coin", "BTC"}, {"side", "long"}, {"size", 0.01},
                                  {"stop", 95'000.0}, {"take_profit", nullptr}, {"entry", 100'000.0}}}));

    testing::FakeHttp http;
    http.on("https://api.hyperliquid.xyz/info", "allMids", 200, R"({"BTC": "94000.0"})");
    http.on("https://api.hyperliquid.xyz/info", "metaAndAssetCtxs", 200,
            R"([{"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40}]},
                [{"markPx": "94000.0", "funding": "0.0", "oraclePx": "94000.0"}]])");
    http.on("https://api.hyperliquid.xyz/info", R"({"type": "meta"})", 200,
            R"({"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40}]})");
    http.on("https://api.hyperliquid.xyz/info", "l2Book", 200,
            R"({"levels": [[{"px": "93990.0", "sz": "0.004", "n": 1}, {"px": "93980.0", "sz": "1", "n": 1}],
                           [{"px": "94010.0", "sz": "1", "n": 1}]]})");

    ManualClock clock;
    watcher::Options options;
    options.use_socket = false;
    options.clock = &clock;
    watcher::Watcher w(options);
    w.poll("mainnet");
    w.check();

    EXPECT_TRUE(paper::load(Json::object()).positions.empty());
    const double realized = paper::load(Json::object()).realized;
    EXPECT_NEAR(realized, (93'990.0 - 100'000.0) * 0.004 + (93'980.0 - 100'000.0) * 0.006, 1e-6);
    EXPECT_EQ(stops::all_stops(), Json::array());
    const std::string journal = journal::read();
    EXPECT_NE(journal.find("The stop watcher closed 0.01 BTC of the long position"), std::string::npos) << journal;
    EXPECT_NE(journal.find(paper::JOURNAL_NOTE), std::string::npos) << journal;
    const Json events = w.status()["events"];
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["text"].get<std::string>().rfind("Closed on paper 0.01 BTC (long)", 0), 0u) << events[0];
    for (const auto& r : http.requests()) {
        EXPECT_FALSE(r.url.ends_with("/exchange")) << r.url;
        EXPECT_EQ(r.url.find("testnet"), std::string::npos) << "paper reads mainnet alone: " << r.url;
    }
}

}  // namespace
}  // namespace varnel::paper_watch_test
