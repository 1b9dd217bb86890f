// The one reader of the account summary (clearinghouseState): the whole
// answer for the market data client's reads, and only the closed position for
// the order client's close, by the same rules and sentences.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "exchange/account_summary.h"
#include "support.h"

namespace varnel::account_summary_test {
namespace {

using testing::failure_of;

// held_size reads only the coin's row of assetPositions. It takes szi as a text or a number and
// uses the first row naming the coin. It gives 0 when no row names the coin, and it matches the
// coin exactly, letter case included.
TEST(AccountSummary, ACloseReadsOnlyThePositionItCloses) {
    struct Case {
        const char* what;
        std::string answer;
        double eth;
    };
    // Each case holds a whole answer and the ETH size that held_size should return for it.
    const std::vector<Case> cases = {
        {"a short",
         R"({"assetPositions": [{"position": {"coin": "BTC", "szi": "1"}}, )"
         R"({"position": {"coin": "ETH", "szi": "-0.5"}}]})",
         -0.5},
        {"the first row of a coin counts",
         R"({"assetPositions": [{"position": {"coin": "ETH", "szi": 2}}, )"
         R"({"position": {"coin": "ETH", "szi": "3"}}]})",
         2.0},
        {"no row for the coin", R"({"assetPositions": [{"position": {"coin": "BTC", "szi": "1"}}]})", 0.0},
        {"no positions at all", R"({"marginSummary": {"accountValue": "10"}})", 0.0},
        {"a row without szi holds nothing", R"({"assetPositions": [{"position": {"coin": "ETH"}}]})", 0.0},
        {"the coin must be a text", R"({"assetPositions": [{"position": {"coin": ["ETH"], "szi": "1"}}]})", 0.0},
        {"case counts", R"({"assetPositions": [{"position": {"coin": "eth", "szi": "1"}}]})", 0.0},
        // Figures the close does not need do not stand in its way.
        {"bad figures elsewhere",
         R"({"marginSummary": {"accountValue": "NaN"}, "assetPositions": [)"
         R"({"position": {"coin": "BTC", "szi": "1", "entryPx": "abc"}}, )"
         R"({"position": {"coin": "ETH", "szi": "0.25", "unrealizedPnl": []}}]})",
         0.25},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(market::held_size(Json::parse(c.answer), "ETH"), c.eth) << c.what;
    }
    // ... while the whole reading stops at the first of them.
    EXPECT_EQ(failure_of([&] { (void)market::read_account_summary(Json::parse(cases.back().answer)); }),
              R"(The exchange's answer holds entryPx "abc", which is not a number.)");
}

// Where both readers walk the same parts (the record, the assetPositions list, each item, its
// position, the coin's szi), a bad part gives the same sentence from either reader.
TEST(AccountSummary, TheCloseAndTheWholeReadingFailAlikeOnTheShapesTheyBothRead) {
    const std::string shape = "The exchange's answer has an unexpected shape: ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[]", shape + "the account summary is not a record."},
        {R"({"assetPositions": {}})", shape + "assetPositions is not a list."},
        {R"({"assetPositions": ["x"]})", shape + "an assetPositions item is not a record."},
        {R"({"assetPositions": [{"position": "x"}]})", shape + "a position is not a record."},
        {R"({"assetPositions": [{"position": {"coin": "ETH", "szi": "abc"}}]})",
         R"(The exchange's answer holds szi "abc", which is not a number.)"},
    };
    for (const auto& c : cases) {
        const std::string answer = c.first;  // a plain name: clang 14 cannot capture a structured binding
        // Both readers run on each answer and must fail with identical text.
        EXPECT_EQ(failure_of([&] { (void)market::held_size(Json::parse(answer), "ETH"); }), c.second) << answer;
        EXPECT_EQ(failure_of([&] { (void)market::read_account_summary(Json::parse(answer)); }), c.second) << answer;
    }
}

// A short of 2 ETH is read once into both records the answer serves.
TEST(AccountSummary, OneReadingGivesBothRecordsInTheirKeyOrder) {
    const market::AccountSummary summary = market::read_account_summary(Json::parse(
        R"({"marginSummary": {"accountValue": "1000.5"}, "assetPositions": [)"
        R"({"position": {"coin": "ETH", "szi": "-2", "entryPx": "1800", "positionValue": "3700", )"
        R"("unrealizedPnl": "-100", "liquidationPx": "NaN", "leverage": {"type": "cross", "value": 5}, )"
        R"("marginUsed": "740", "returnOnEquity": "-0.135", "cumFunding": {"allTime": "9", "sinceOpen": "1.5"}}}]})"));
    // The account record keeps four figures per position: coin, size, entry and unrealized result.
    EXPECT_EQ(dump_line(market::account_record(summary)),
              R"({"equity": 1000.5, "positions": [{"coin": "ETH", "size": -2.0, "entry": 1800.0, "upnl": -100.0}]})");
    // The positions record adds the rest. Mark 1850 matches positionValue 3700 over the size 2,
    // and liquidationPx "NaN" becomes null. Leverage is leverage.value, and funding_since_open is
    // cumFunding.sinceOpen (1.5, not the allTime 9).
    EXPECT_EQ(dump_line(market::positions_record(summary)),
              R"({"equity": 1000.5, "positions": [{"coin": "ETH", "size": -2.0, "entry": 1800.0, "mark": 1850.0, )"
              R"("upnl": -100.0, "liquidation": null, "leverage": 5.0, "value": 3700.0, "margin": 740.0, )"
              R"("return_on_margin": -0.135, "funding_since_open": 1.5}]})");
    // The question carries the address as given, capitals kept.
    EXPECT_EQ(dump_line(market::account_question("0xAbC")), R"({"type": "clearinghouseState", "user": "0xAbC"})");
}

}  // namespace
}  // namespace varnel::account_summary_test
