// Results over time: closed trades built from the account's fills and
// funding, with R multiples from the journal's stops, and the route's one
// round of reads in which a failed read says which and keeps the rest.
#include "trade/results.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "records/journal.h"
#include "records/paper_book.h"
#include "records/store.h"
#include "service/results_route.h"
#include "support.h"
#include "trade/paper_fill.h"

namespace varnel::results {
namespace {

using testing::FakeHttp;

Json fill(const char* coin, const char* side, const char* px, const char* sz, const char* start, std::int64_t time,
          const char* closed_pnl, const char* fee, std::int64_t oid) {
    return Json{{"coin", coin}, {"px", px},         {"sz", sz},    {"side", side},       {"time", time},
                {"startPosition", start}, {"closedPnl", closed_pnl}, {"fee", fee}, {"feeToken", "USDC"}, {"oid", oid}};
}

Json payment(const char* coin, const char* usdc, std::int64_t time) {
    return Json{{"time", time}, {"hash", "0x0"}, {"delta", {{"type", "funding"}, {"coin", coin}, {"usdc", usdc}}}};
}

// A long BTC opened in two fills and closed in one; a short ETH opened before
// the window; a SOL long that flips to a short, which stays open.
Json three_trades() {
    return Json::array({
        fill("BTC", "B", "60000", "0.01", "0", 1000, "0.0", "0.27", 11),
        fill("ETH", "B", "2900", "1", "-1", 1500, "100.0", "1.3", 20),  // closes a short from before
        fill("BTC", "B", "60200", "0.01", "0.01", 2000, "0.0", "0.27", 12),
        fill("SOL", "B", "150", "10", "0", 2500, "0.0", "0.6", 30),
        fill("BTC", "A", "59100", "0.02", "0.02", 3000, "-20.0", "0.53", 13),
        fill("SOL", "A", "160", "15", "10", 3500, "100.0", "1.0", 31),  // closes 10, opens a 5 short
    });
}

const char* const JOURNAL =
    "# Varnel journal\n\n## 2026-12-01 10:00 UTC \xe2\x80\x94 BTC\n\nlong BTC\nentry: 60000.0\nsize: 0.02\n"
    "stop on this computer: 59000.0\ntake profit on this computer: None\n"
    "The tight stop was not placed on the public order list.\n"
    "exchange: {'status': 'ok', 'response': {'type': 'order', 'data': {'statuses': [{'filled': "
    "{'totalSz': '0.01', 'avgPx': '60000', 'oid': 11}}]}}}\n";

TEST(Results, FillsBecomeClosedTradesWithFeesFundingAndTheirRMultiple) {
    const Json funding = Json::array({payment("BTC", "-0.5", 1500), payment("BTC", "-0.25", 2500),
                                      payment("BTC", "-9", 3500),  // after the close: not this trade's
                                      payment("ETH", "2.0", 1200)});
    const Json trades = _closed_trades(three_trades(), funding, JOURNAL);
    ASSERT_EQ(trades.size(), 3u) << trades.dump();

    // the short from before the window: no opening, funding from the start
    EXPECT_EQ(trades[0]["coin"], "ETH");
    EXPECT_EQ(trades[0]["side"], "short");
    EXPECT_EQ(trades[0]["opened"], nullptr);
    EXPECT_EQ(trades[0]["entry"], nullptr);
    EXPECT_DOUBLE_EQ(trades[0]["result"].get<double>(), 100.0 - 1.3 + 2.0);
    EXPECT_EQ(trades[0]["r"], nullptr);

    // the BTC long: two opening fills, one close, its stop found by an opening order id
    const Json& btc = trades[1];
    EXPECT_EQ(btc["opened"], 1000);
    EXPECT_EQ(btc["closed"], 3000);
    EXPECT_DOUBLE_EQ(btc["size"].get<double>(), 0.02);
    EXPECT_DOUBLE_EQ(btc["entry"].get<double>(), 60100.0);
    EXPECT_DOUBLE_EQ(btc["exit"].get<double>(), 59100.0);
    EXPECT_DOUBLE_EQ(btc["fees"].get<double>(), 1.07);
    EXPECT_DOUBLE_EQ(btc["funding"].get<double>(), -0.75);
    EXPECT_DOUBLE_EQ(btc["result"].get<double>(), -20.0 - 1.07 - 0.75);
    EXPECT_EQ(btc["stop"], 59000.0);
    // risk: (60,100 - 59,000) * 0.02 = 22
    EXPECT_NEAR(btc["r"].get<double>(), (-20.0 - 1.07 - 0.75) / 22.0, 1e-12);

    // the SOL long closed by the fill that flips it; the short left open is not listed
    EXPECT_EQ(trades[2]["coin"], "SOL");
    EXPECT_EQ(trades[2]["side"], "long");
    EXPECT_DOUBLE_EQ(trades[2]["exit"].get<double>(), 160.0);
    EXPECT_DOUBLE_EQ(trades[2]["size"].get<double>(), 10.0);

    // without funding or a journal: the figures that need them are null
    const Json bare = _closed_trades(three_trades(), nullptr, std::nullopt);
    EXPECT_EQ(bare[1]["funding"], nullptr);
    EXPECT_DOUBLE_EQ(bare[1]["result"].get<double>(), -21.07);
    EXPECT_EQ(bare[1]["stop"], nullptr);
    EXPECT_EQ(bare[1]["r"], nullptr);
}

class ResultsRoute : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_home();
        Json config = store::DEFAULT();
        config["account_address"] = "0xabc";
        store::save_config(config);
    }
};

TEST_F(ResultsRoute, AFailedReadSaysWhichAndKeepsWhatTheOtherRead) {
    FakeHttp http;
    http.on("/info", "userFillsByTime", 200, three_trades().dump());
    http.on("/info", "userFunding", 502, "bad gateway");
    const Json answer = server::_results();
    EXPECT_EQ(answer["network"], "testnet");
    ASSERT_EQ(answer["trades"].size(), 3u);
    EXPECT_EQ(answer["trades"][1]["funding"], nullptr);
    EXPECT_DOUBLE_EQ(answer["total"].get<double>(), (100.0 - 1.3) + (-21.07) + (100.0 - 1.6));
    EXPECT_EQ(answer["failures"],
              Json::array({"The account's funding payments on testnet could not be read (The exchange is not "
                           "answering (502). Try again in a minute; nothing was sent), so the results leave funding "
                           "out."}));
    for (const auto& r : http.requests()) {
        EXPECT_EQ(r.url, "https://api.hyperliquid-testnet.xyz/info");
        EXPECT_NE(r.body.find(R"("user": "0xabc")"), std::string::npos) << r.body;
    }
    std::vector<std::string> keys;
    for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"network", "since", "read_at", "trades", "total", "failures"}));
}

TEST_F(ResultsRoute, WithoutFillsThereAreNoTradesAndWithoutAnAccountNothingIsRead) {
    FakeHttp http;
    http.on("/info", "userFillsByTime", 200, R"({"not": "a list"})");
    http.on("/info", "userFunding", 200, "[]");
    const Json answer = server::_results();
    EXPECT_EQ(answer["trades"], Json::array());
    EXPECT_EQ(answer["total"], 0.0);
    EXPECT_EQ(answer["failures"],
              Json::array({"The account's fills on testnet could not be read (The exchange's answer has an "
                           "unexpected shape: the fills are not a list), so no trades are shown. Try again in a "
                           "minute."}));

    Json config = store::load().config;
    config["account_address"] = "";
    store::save_config(config);
    const std::size_t asked = http.requests().size();
    EXPECT_EQ(testing::failure_of([] { (void)server::_results(); }), "Add your account address to see your results.");
    EXPECT_EQ(http.requests().size(), asked);
}

TEST_F(ResultsRoute, OnPaperTheTradesAreThePaperAccountsAndNothingIsAsked) {
    FakeHttp http;  // answers nothing: the paper account needs no read
    Json config = store::load().config;
    config["paper"] = Json{{"enabled", true}};
    config["account_address"] = "";
    store::save_config(config);
    const std::int64_t now = epoch_ms();
    constexpr std::int64_t HOUR = paper::HOUR_MS;
    paper::Book book = paper::fresh(10'000);
    const auto fill = [&](const char* coin, bool is_buy, double size, double px, std::int64_t at, std::int64_t oid) {
        const paper::Position* held = paper::held(book, coin);
        const double start = held ? held->size : 0.0;
        const paper::Fill done{size, px, size * px * paper::TAKER_FEE};
        const double realized = paper::book_fill(book, coin, is_buy ? size : -size, px, done.fee, at);
        paper::keep_fill(book, paper::fill_record(coin, is_buy, done, start, realized, oid, "0x01", at), at);
    };
    fill("ETH", true, 1.0, 3'000, now - 5 * HOUR, 41);
    (void)paper::charge_funding(book, {{"ETH", {0.0001, 3'000.0}}}, now - 2 * HOUR);  // 3 hours: 0.9 paid
    fill("ETH", false, 1.0, 3'100, now - HOUR, 42);
    fill("BTC", true, 0.01, 60'000, now - HOUR, 43);  // still open: not a closed trade
    paper::save(book);

    const Json answer = server::_results();
    EXPECT_EQ(answer["network"], "mainnet");
    ASSERT_EQ(answer["trades"].size(), 1u) << answer;
    const Json& eth = answer["trades"][0];
    EXPECT_EQ(eth["coin"], "ETH");
    EXPECT_EQ(eth["side"], "long");
    EXPECT_DOUBLE_EQ(eth["pnl"].get<double>(), 100.0);
    const double fees = (3'000 + 3'100) * paper::TAKER_FEE;
    EXPECT_NEAR(eth["fees"].get<double>(), fees, 1e-9);
    EXPECT_NEAR(eth["funding"].get<double>(), -0.9, 1e-9);
    EXPECT_NEAR(eth["result"].get<double>(), 100.0 - fees - 0.9, 1e-9);
    EXPECT_EQ(std::prev(eth.end()).key(), "paper");
    EXPECT_EQ(eth["paper"], true);
    EXPECT_NEAR(answer["total"].get<double>(), 100.0 - fees - 0.9, 1e-9);
    EXPECT_EQ(answer["failures"], Json::array());
    EXPECT_TRUE(http.requests().empty());

    // A paper account that cannot be read says so and how to mend it.
    replace_file(paper::path(), "{\"balance\": 1", 0600);
    const Json broken = server::_results();
    EXPECT_EQ(broken["trades"], Json::array());
    ASSERT_EQ(broken["failures"].size(), 1u);
    EXPECT_NE(broken["failures"][0].get<std::string>().find("Reset it from the page"), std::string::npos) << broken;
}

}  // namespace
}  // namespace varnel::results
