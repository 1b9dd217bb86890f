/*
 * Checks the paper account's arithmetic directly, with no fixture and no network: how an order
 * walks a fixed book up to its price bound, how book_fill keeps one position per coin through
 * opens, adds, partial closes and flips, how close_of sizes a reduce-only close, and how funding,
 * equity, liquidation, per-position figures, the exchange-shaped answer, today's result and the
 * market data are derived. Every book starts from paper::fresh with a balance and changes only
 * through book_fill and charge_funding, whose times are in milliseconds, so each expected figure
 * can be traced from the fills listed above it.
 */
#include "trade/paper_fill.h"
#include "trade/paper_orders.h"

#include <cmath>
#include <gtest/gtest.h>

namespace varnel::paper_fill_test {
namespace {
using paper::Level;

// Asks 100 (1), 100.5 (2), 101 (3), 102 (10); bids 99.5 (1), 99 (2), 98 (5).
const Json BOOK = Json::parse(R"({"coin": "ETH", "time": 1, "levels": [
    [{"px": "99.5", "sz": "1", "n": 1}, {"px": "99.0", "sz": "2", "n": 2}, {"px": "98.0", "sz": "5", "n": 1}],
    [{"px": "100.0", "sz": "1", "n": 1}, {"px": "100.5", "sz": "2", "n": 3}, {"px": "101.0", "sz": "3", "n": 1},
     {"px": "102.0", "sz": "10", "n": 4}]]})");

TEST(PaperFill, WalksTheBookWithinTheOrdersBound) {
    struct Case {
        const char* what;
        bool is_buy;
        double size;
        double limit;
        double filled;
        double avg;
    };
    // In the third case a buy of 10 bounded at 101 takes 1 at 100, 2 at 100.5 and 3 at 101 and
    // stops before 102, so 6 fill for 604 in all; the sell of 5 bounded at 99 takes the 99.5 and
    // 99.0 bids, leaves the 98 level and fills 3.
    const Case cases[] = {
        {"inside the best level", true, 0.5, 101.0, 0.5, 100.0},
        {"across two levels", true, 2.0, 101.0, 2.0, (100.0 + 100.5) / 2},
        {"the rest past the bound is not filled", true, 10.0, 101.0, 6.0, (100.0 + 2 * 100.5 + 3 * 101.0) / 6},
        {"an order larger than the whole book", true, 100.0, 1000.0, 16.0,
         (100.0 + 2 * 100.5 + 3 * 101.0 + 10 * 102.0) / 16},
        {"a sell takes the bids down to its bound", false, 5.0, 99.0, 3.0, (99.5 + 2 * 99.0) / 3},
        {"a bound better than the best price fills nothing", true, 1.0, 99.9, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        // levels_taken reads only the side an order takes from, the asks for a buy and the bids
        // for a sell, with the best price at the front, which the check below relies on.
        const auto levels = paper::levels_taken(BOOK, c.is_buy, "ETH");
        const paper::Fill got = paper::fill(levels, c.is_buy, c.size, c.limit);
        EXPECT_NEAR(got.size, c.filled, 1e-12) << c.what;
        EXPECT_NEAR(got.avg_px, c.avg, 1e-9) << c.what;
        // The fee is the taker rate on the filled notional, so an empty fill costs nothing.
        EXPECT_NEAR(got.fee, c.filled * c.avg * paper::TAKER_FEE, 1e-9) << c.what;
        // Skipped for an empty fill, whose average price is 0.
        if (got.size > 0) {
            // Never better than the best price on the side taken.
            EXPECT_TRUE(c.is_buy ? got.avg_px >= levels.front().px : got.avg_px <= levels.front().px) << c.what;
        }
    }
}

// A null book and a side whose price is not a number both throw std::runtime_error rather than
// giving back an empty list of levels.
TEST(PaperFill, RefusesABookWithoutLevels) {
    EXPECT_THROW((void)paper::levels_taken(Json(nullptr), true, "NOPE"), std::runtime_error);
    EXPECT_THROW((void)paper::levels_taken(Json::parse(R"({"levels": [[{"px": "x", "sz": "1"}], []]})"), false, "ETH"),
                 std::runtime_error);
}

// book_fill takes the coin, a signed size with buys positive, the price, the fee and a time in ms,
// and returns the profit that fill realized; opens and adds realize nothing.
TEST(PaperFill, BooksOpensAddsClosesAndFlips) {
    paper::Book book = paper::fresh(10'000);
    EXPECT_EQ(paper::book_fill(book, "ETH", 2.0, 100.0, 0.09, 1000), 0.0);
    EXPECT_EQ(paper::book_fill(book, "ETH", 2.0, 110.0, 0.099, 2000), 0.0);
    ASSERT_EQ(book.positions.size(), 1u);
    EXPECT_DOUBLE_EQ(book.positions[0].size, 4.0);
    // Adding 2 at 110 to 2 at 100 averages the entry to (200 + 220) / 4 = 105.
    EXPECT_DOUBLE_EQ(book.positions[0].entry, 105.0);
    // Sell 1 at 115: realizes 10 on one unit.
    EXPECT_DOUBLE_EQ(paper::book_fill(book, "ETH", -1.0, 115.0, 0.05, 3000), 10.0);
    EXPECT_DOUBLE_EQ(book.positions[0].size, 3.0);
    // A reduce leaves the entry price where it was.
    EXPECT_DOUBLE_EQ(book.positions[0].entry, 105.0);
    // Sell 5 at 100: closes 3 at a loss of 15, and 2 open short at 100.
    EXPECT_DOUBLE_EQ(paper::book_fill(book, "ETH", -5.0, 100.0, 0.0, 4000), -15.0);
    EXPECT_DOUBLE_EQ(book.positions[0].size, -2.0);
    // The part of the sell past zero opens a new short at the fill price, not at the old entry.
    EXPECT_DOUBLE_EQ(book.positions[0].entry, 100.0);
    // funded_ms is reset to the flip's time, 4000, since the short is a new position.
    EXPECT_EQ(book.positions[0].funded_ms, 4000);
    // Buy back 2 at 90: the short gains 20 and the position is gone.
    EXPECT_DOUBLE_EQ(paper::book_fill(book, "ETH", 2.0, 90.0, 0.0, 5000), 20.0);
    EXPECT_TRUE(book.positions.empty());
    // Realized is 10 - 15 + 20 = 15; fees are 0.09 + 0.099 + 0.05 = 0.239, and the balance takes
    // both.
    EXPECT_DOUBLE_EQ(book.realized, 15.0);
    EXPECT_NEAR(book.fees, 0.239, 1e-12);
    EXPECT_NEAR(book.balance, 10'000 + 15.0 - 0.239, 1e-9);
}

// A short of 0.5 BTC is the only position; close_of with no size closes the given fraction of it,
// 0.5 or 0.25, an explicit size is sent as given but capped at the position so 3.0 sends 0.5, and
// a coin with no position gives nothing.
TEST(PaperFill, AReduceOnlyCloseNeverExceedsThePosition) {
    paper::Book book = paper::fresh(10'000);
    (void)paper::book_fill(book, "BTC", -0.5, 60'000, 0, 0);
    struct Case {
        std::optional<double> size;
        double fraction;
        double sent;
    };
    for (const Case c : {Case{std::nullopt, 1.0, 0.5}, Case{std::nullopt, 0.5, 0.25}, Case{0.2, 1.0, 0.2},
                         Case{3.0, 1.0, 0.5}}) {
        const auto close = paper::close_of(book, "BTC", c.size, c.fraction);
        ASSERT_TRUE(close);
        EXPECT_TRUE(close->is_buy);  // buying back closes a short
        EXPECT_DOUBLE_EQ(close->size, c.sent);
    }
    EXPECT_FALSE(paper::close_of(book, "ETH", std::nullopt, 1.0));
}

TEST(PaperFunding, ChargesEachWholeHourWhileOpen) {
    paper::Book book = paper::fresh(1'000);
    // A long of 2 opened at 10:20 and a short of 1 at 10:50.
    const std::int64_t ten_twenty = 10 * paper::HOUR_MS + 20 * 60'000;
    (void)paper::book_fill(book, "ETH", 2.0, 100.0, 0.0, ten_twenty);
    (void)paper::book_fill(book, "BTC", -1.0, 1'000.0, 0.0, ten_twenty + 30 * 60'000);
    // Each FundingRate pairs an hourly rate with the oracle price; a payment is size × oracle ×
    // rate, positive when paid, so the long pays 0.02 an hour and the short's -0.1 is a receipt.
    const std::map<std::string, paper::FundingRate, std::less<>> rates = {{"ETH", {0.0001, 100.0}},
                                                                           {"BTC", {0.0001, 1'000.0}}};
    // 10:59: no hour has turned yet.
    EXPECT_EQ(paper::charge_funding(book, rates, 11 * paper::HOUR_MS - 60'000), 0.0);
    // 13:05: three hours turned (11, 12, 13); the long pays 2 × 100 × 0.0001 each, the short receives 0.1 each.
    const double charged = paper::charge_funding(book, rates, 13 * paper::HOUR_MS + 5 * 60'000);
    // 3 × 0.02 - 3 × 0.1 = -0.24: the short's receipts outweigh the long's payments, so the
    // balance rises to 1,000.24 and the running book.funding total is negative.
    EXPECT_NEAR(charged, 3 * 0.02 - 3 * 0.1, 1e-12);
    EXPECT_NEAR(book.balance, 1'000 - charged, 1e-12);
    EXPECT_NEAR(book.funding, charged, 1e-12);
    // The same hour is never charged twice, and the look that asks finds none due.
    EXPECT_FALSE(paper::funding_due_at(book, 13 * paper::HOUR_MS + 50 * 60'000));
    EXPECT_EQ(paper::charge_funding(book, rates, 13 * paper::HOUR_MS + 50 * 60'000), 0.0);
    EXPECT_TRUE(paper::funding_due_at(book, 14 * paper::HOUR_MS)) << "due the moment the hour turns";
    EXPECT_FALSE(paper::funding_due_at(paper::fresh(1'000), 14 * paper::HOUR_MS)) << "no position, nothing due";
    // A coin whose rate is not known waits for it.
    EXPECT_EQ(paper::charge_funding(book, {}, 20 * paper::HOUR_MS), 0.0);
    // The call with no rates left the hours unpaid, so this one charges all seven hours from 14:00
    // to 20:00 at once.
    EXPECT_NEAR(paper::charge_funding(book, rates, 20 * paper::HOUR_MS), 7 * 0.02 - 7 * 0.1, 1e-12);
}

TEST(PaperFigures, EquityAndTheLiquidationEstimate) {
    // Long 1 at 3,000 with 1,000 of collateral and 50x the largest leverage (m = 1%):
    // 3000 - (1000 - 30) / 1 / 0.99.
    EXPECT_NEAR(*paper::liquidation(1.0, 3'000, 1'000, 50), 3'000 - 970 / 0.99, 1e-9);
    // Short 1 at 3,000: 3000 + 970 / 1.01.
    EXPECT_NEAR(*paper::liquidation(-1.0, 3'000, 1'000, 50), 3'000 + 970 / 1.01, 1e-9);
    // A small long on ample collateral has none above zero.
    EXPECT_FALSE(paper::liquidation(0.1, 3'000, 10'000, 50));
    // A largest leverage of 0 gives no estimate at all.
    EXPECT_FALSE(paper::liquidation(1.0, 3'000, 1'000, 0));

    paper::Book book = paper::fresh(1'000);
    (void)paper::book_fill(book, "ETH", 1.0, 3'000, 0.0, 0);
    (void)paper::book_fill(book, "BTC", -0.01, 60'000, 0.0, 0);
    // summary takes marks and largest leverages by coin; equity is the balance plus unrealized
    // profit, here (2,900 - 3,000) × 1 for the ETH long and (60,000 - 59,000) × 0.01 for the BTC
    // short.
    const Json view = paper::summary(book, {{"ETH", 2'900.0}, {"BTC", 59'000.0}}, {{"ETH", 50.0}, {"BTC", 40.0}});
    EXPECT_DOUBLE_EQ(view["equity"].get<double>(), 1'000 - 100 + 10);
    // Rows follow the order the positions were opened in, so ETH is row 0.
    const Json& eth = view["positions"][0];
    EXPECT_EQ(eth["coin"], "ETH");
    EXPECT_DOUBLE_EQ(eth["upnl"].get<double>(), -100.0);
    // The BTC short's gain counts toward the ETH long's collateral (cross margin).
    EXPECT_NEAR(eth["liquidation"].get<double>(), *paper::liquidation(1.0, 3'000, 1'010, 50), 1e-9);
    EXPECT_TRUE(view["positions"][1]["leverage"].is_null());
}

TEST(PaperFigures, EachPositionHasItsValueMarginReturnAndFundingSinceItOpened) {
    paper::Book book = paper::fresh(1'000);
    (void)paper::book_fill(book, "ETH", 1.0, 3'000, 0.0, 0);
    (void)paper::book_fill(book, "BTC", -0.01, 60'000, 0.0, 0);
    (void)paper::book_fill(book, "SOL", 2.0, 100, 0.0, 0);
    // Two hours of funding: the ETH long pays 1 × 3,000 × 0.0001 each hour.
    (void)paper::charge_funding(book, {{"ETH", {0.0001, 3'000.0}}}, 2 * paper::HOUR_MS);
    const Json view = paper::summary(book, {{"ETH", 2'900.0}, {"BTC", 59'000.0}}, {{"ETH", 50.0}, {"BTC", 40.0}});
    // Traced: ETH's value is 1 × 2,900, its margin 2,900 / 50 and its return -100 / (3,000 / 50);
    // BTC's value is 0.01 × 59,000 = 590, its margin 590 / 40 = 14.75 and its return 10 / (600 /
    // 40); ETH paid 0.3 in each of two hours.
    const struct {
        std::size_t row;
        Json value, margin, return_on_margin;
        double funding;
    } cases[] = {
        // value |size| × mark; margin value / largest leverage; return upnl / (|size| × entry / largest leverage)
        {0, 2'900.0, 58.0, -100.0 / 60.0, 0.6},
        {1, 590.0, 14.75, 10.0 / 15.0, 0.0},
        {2, nullptr, nullptr, nullptr, 0.0},  // no mark, no largest leverage: nothing to count from
    };
    for (const auto& c : cases) {
        const Json& row = view["positions"][c.row];
        for (const auto& [key, expected] : {std::pair{"value", c.value}, std::pair{"margin", c.margin},
                                            std::pair{"return_on_margin", c.return_on_margin}}) {
            // A null expectation requires a JSON null in the row; any number there fails.
            if (expected.is_null()) {
                EXPECT_TRUE(row[key].is_null()) << row;
            } else {
                EXPECT_NEAR(row[key].get<double>(), expected.get<double>(), 1e-9) << key << " " << row;
            }
        }
        EXPECT_NEAR(row["funding_since_open"].get<double>(), c.funding, 1e-12) << row;
    }
    // Only ETH had a rate, so the BTC short and the SOL long record no payment.
    ASSERT_EQ(book.payments.size(), 1u) << "the charge is kept as the exchange lists a payment";
    EXPECT_EQ(book.payments[0]["time"], 2 * paper::HOUR_MS);
    EXPECT_EQ(book.payments[0]["delta"]["coin"], "ETH");
    // The delta is negative because the long paid, 0.3 in each of the two hours.
    EXPECT_NEAR(book.payments[0]["delta"]["usdc"].get<double>(), -0.6, 1e-12);

    // A flip opens a new position: its funding starts again.
    (void)paper::book_fill(book, "ETH", -2.0, 2'950, 0.0, 3 * paper::HOUR_MS);
    // Selling 2 against a long of 1 leaves a short of 1, whose own funding total starts at 0
    // although the long it replaced had paid 0.6.
    EXPECT_EQ(paper::held(book, "ETH")->funding, 0.0);
}

TEST(PaperFill, AnswersAsTheExchangeDoes) {
    // The answer copies the exchange's order response: size and price as strings, with the oid and
    // cloid passed through.
    const Json filled = paper::exchange_answer(paper::Fill{0.3, 3'000.25, 0.4}, "0xab", 7, 4);
    EXPECT_EQ(dump_line(filled),
              R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"filled": {"totalSz": "0.3", "avgPx": "3000.25", "oid": 7, "cloid": "0xab"}}]}}})");
    // An empty Fill, as when the bound allows nothing, becomes an error status instead of a filled
    // one.
    const Json none = paper::exchange_answer(paper::Fill{}, "0xab", 8, 4);
    EXPECT_TRUE(none["response"]["data"]["statuses"][0].contains("error"));
}

}  // namespace
}  // namespace varnel::paper_fill_test

namespace varnel::paper_fill_test {
namespace {

TEST(PaperFill, TheDayCountsTodaysClosedResultsLessFees) {
    // A whole number of days since the epoch in ms; the open falls 1 s before it and the close 1 s
    // after.
    const std::int64_t day = 20'000 * 86'400'000LL;
    paper::Book book = paper::fresh(10'000);
    (void)paper::book_fill(book, "ETH", 1.0, 100.0, 1.0, day - 1000);  // yesterday's open and fee
    (void)paper::book_fill(book, "ETH", -1.0, 90.0, 0.5, day + 1000);
    // today counts only closes and fees timed on that day: -10 from the close at 90 and its 0.5
    // fee, not the 1.0 fee paid at the open the day before.
    const account::Day today = paper::today(book, day + 2000);
    EXPECT_DOUBLE_EQ(today.closed_pnl, -10.0);
    EXPECT_DOUBLE_EQ(today.fees, 0.5);
    EXPECT_DOUBLE_EQ(today.realized, -10.5);
    EXPECT_DOUBLE_EQ(paper::today(book, day + 86'400'000).realized, 0.0);  // the next day starts at 0
}

}  // namespace
}  // namespace varnel::paper_fill_test

namespace varnel::paper_fill_test {
namespace {

TEST(PaperMarkets, ReadsMarksLeveragesAndFundingAndPassesOverWhatIsMissing) {
    // markets_of pairs each universe entry with the context at the same index; BTC keeps every
    // figure, ETH keeps its leverage but loses a mark of 0 and funding that is not a number, and
    // the third context is dropped because its universe entry has no name.
    const paper::Markets markets = paper::markets_of(Json::parse(R"([
        {"universe": [{"name": "BTC", "maxLeverage": 40}, {"name": "ETH", "maxLeverage": 25}, {"maxLeverage": 3}]},
        [{"markPx": "60000.0", "funding": "0.0000125", "oraclePx": "59990.0"},
         {"markPx": "0", "funding": "x", "oraclePx": "3000"},
         {"markPx": "1.0", "funding": "0.1", "oraclePx": "1.0"}]])"));
    EXPECT_EQ(markets.marks.size(), 1u);
    EXPECT_EQ(markets.marks.at("BTC"), 60000.0);
    EXPECT_EQ(markets.max_leverage.at("ETH"), 25.0);
    ASSERT_EQ(markets.funding.size(), 1u);
    EXPECT_EQ(markets.funding.at("BTC").rate, 0.0000125);
    EXPECT_EQ(markets.funding.at("BTC").oracle, 59990.0);
    // A null reply gives empty markets rather than throwing.
    EXPECT_TRUE(paper::markets_of(Json(nullptr)).marks.empty());
}

}  // namespace
}  // namespace varnel::paper_fill_test
