// The market client's reads of the account beyond its perpetual summary: the
// fills (paged), the account's mode and the USDC of its spot balance.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "exchange/market.h"
#include "support.h"

namespace varnel::market_account_test {
namespace {

using testing::failure_of;

using testing::FakeHttp;

// A BTC fill with fixed pnl and fee. Only the trade id and the time change between calls.
Json fill(std::int64_t tid, std::int64_t time) {
    return Json{{"coin", "BTC"}, {"time", time}, {"closedPnl", "-1.5"}, {"fee", "0.25"}, {"feeToken", "USDC"},
                {"tid", tid}};
}

// A page of `count` fills with trade ids from `first_tid`, one per millisecond from `first_time`.
Json page(std::int64_t first_tid, std::int64_t first_time, std::size_t count) {
    // For example, page(7, 1000, 3) gives tids 7, 8 and 9 at times 1000, 1001 and 1002.
    Json fills = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        fills.push_back(fill(first_tid + static_cast<std::int64_t>(i), first_time + static_cast<std::int64_t>(i)));
    }
    return fills;
}

// Reads startTime back out of a recorded request, so handlers can answer by page and tests can
// check where each page began.
std::int64_t start_time_of(const HttpRequest& request) {
    return Json::parse(request.body).at("startTime").get<std::int64_t>();
}

// Three fills are fewer than FILLS_PAGE, so the first answer is taken as complete and no second
// request follows.
TEST(MarketFills, AShortPageIsTheWholeAnswer) {
    FakeHttp fake;
    fake.on("", "userFillsByTime", 200, dump_line(page(7, 1000, 3)));
    const Json fills = market::user_fills("testnet", "0xabc", 1000);
    ASSERT_EQ(fills.size(), 3u);
    EXPECT_EQ(fills[0]["tid"], 7);
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, "https://api.hyperliquid-testnet.xyz/info");
    // The user and startTime go out as passed, after the type key.
    EXPECT_EQ(requests[0].body, R"({"type": "userFillsByTime", "user": "0xabc", "startTime": 1000})");
}

TEST(MarketFills, FullPagesAreFollowedFromTheLatestTimeWithoutRepeats) {
    FakeHttp fake;
    // The second page starts with the first page's last fill again.
    const Json first = page(1, 5000, market::FILLS_PAGE);
    const std::int64_t last_time = 5000 + static_cast<std::int64_t>(market::FILLS_PAGE) - 1;
    const Json second = page(static_cast<std::int64_t>(market::FILLS_PAGE), last_time, 4);
    // Only a request starting at 5000 gets the full page. Any later start gets the short second
    // page, which ends the paging.
    fake.on("", "", [&](const HttpRequest& r) {
        return HttpResponse{200, dump_line(start_time_of(r) == 5000 ? first : second)};
    });
    const Json fills = market::user_fills("mainnet", "0xabc", 5000);
    EXPECT_EQ(fills.size(), market::FILLS_PAGE + 3);
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(start_time_of(requests[1]), last_time);
    EXPECT_EQ(fills.back()["tid"], static_cast<std::int64_t>(market::FILLS_PAGE) + 3);
}

// Every fill shares time 9000, so the second request, starting at 9000 again, brings only repeats.
// The reader then asks from 9001, gets an empty list and stops, keeping the first page's
// FILLS_PAGE fills over three requests.
TEST(MarketFills, AFullPageOfRepeatsStepsPastItsMillisecond) {
    FakeHttp fake;
    Json same = Json::array();
    for (std::size_t i = 0; i < market::FILLS_PAGE; ++i) same.push_back(fill(static_cast<std::int64_t>(i), 9000));
    fake.on("", "", [&](const HttpRequest& r) {
        return HttpResponse{200, start_time_of(r) <= 9000 ? dump_line(same) : "[]"};
    });
    EXPECT_EQ(market::user_fills("mainnet", "0xabc", 9000).size(), market::FILLS_PAGE);
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(start_time_of(requests[2]), 9001);
}

TEST(MarketFills, EndlessFullPagesAndWrongShapesFail) {
    // Shape faults share one prefix. A time given as text gets the value-quoting sentence instead.
    const std::string shape = "The exchange's answer has an unexpected shape: ";
    struct Case {
        std::string answer, expected;
    };
    const std::vector<Case> cases = {
        {"{}", shape + "the fills are not a list."},
        {"[1]", shape + "a fill is not a record."},
        {R"([{"tid": 1}])", shape + "a fill has no time."},
        {R"([{"tid": 1, "time": "soon"}])", R"(The exchange's answer holds time "soon", which is not a whole number.)"},
    };
    for (const auto& c : cases) {
        FakeHttp fake;
        fake.on("", "", 200, c.answer);
        EXPECT_EQ(failure_of([] { (void)market::user_fills("mainnet", "0x1", 0); }), c.expected) << c.answer;
    }
    FakeHttp fake;
    // Each page starts at the requested time and runs a full FILLS_PAGE long, with trade ids
    // scaled by that start so that no page repeats an earlier one's. Paging never reaches a short
    // page, so the reader gives up with the sentence below.
    fake.on("", "", [](const HttpRequest& r) {
        const std::int64_t start = start_time_of(r);
        return HttpResponse{200, dump_line(page(start * 10000, start, market::FILLS_PAGE))};
    });
    EXPECT_EQ(failure_of([] { (void)market::user_fills("mainnet", "0x1", 1); }),
              "The exchange kept sending full pages of fills; today's fills could not be counted.");
}

TEST(MarketMode, ReadsTheModeAsText) {
    FakeHttp fake;
    // The mode arrives as a bare JSON string and is returned as that text. The user goes out with
    // its case kept.
    fake.on("", "userAbstraction", 200, R"("unifiedAccount")");
    EXPECT_EQ(market::user_abstraction("0xAbC", "testnet"), "unifiedAccount");
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].body, R"({"type": "userAbstraction", "user": "0xAbC"})");
    FakeHttp odd;
    // A record instead of a string fails, even though it holds a mode field.
    odd.on("", "", 200, R"({"mode": "default"})");
    EXPECT_EQ(failure_of([] { (void)market::user_abstraction("0x1", "mainnet"); }),
              "The exchange's answer has an unexpected shape: the account's mode is not a text.");
}

// Only the USDC entry's total counts. An entry with token 0 counts even with no coin name, and
// other tokens are skipped. The hold is not taken off, and an empty or missing balances list gives
// 0.0.
TEST(MarketSpot, ReadsTheUsdcTotalOnly) {
    struct Case {
        std::string answer;
        double expected;
    };
    const std::vector<Case> cases = {
        {R"({"balances": [{"coin": "HYPE", "token": 150, "total": "9.0"},
                          {"coin": "USDC", "token": 0, "total": "1234.5", "hold": "10.0"}]})", 1234.5},
        {R"({"balances": [{"token": 0, "total": "5"}]})", 5.0},
        {R"({"balances": [{"coin": "PURR", "token": 1, "total": "3"}]})", 0.0},
        {R"({"balances": []})", 0.0},
        {R"({})", 0.0},
    };
    // A new fake is made for each case, and each read must send exactly one spotClearinghouseState
    // request.
    for (const auto& c : cases) {
        FakeHttp fake;
        fake.on("", "spotClearinghouseState", 200, c.answer);
        EXPECT_EQ(market::spot_usdc("0xabc", "mainnet"), c.expected) << c.answer;
        ASSERT_EQ(fake.requests().size(), 1u);
        EXPECT_EQ(fake.requests()[0].body, R"({"type": "spotClearinghouseState", "user": "0xabc"})");
    }
    FakeHttp fake;
    // Balances given as a record keyed by coin fail rather than being searched.
    fake.on("", "", 200, R"({"balances": {"USDC": 1}})");
    EXPECT_EQ(failure_of([] { (void)market::spot_usdc("0x1", "mainnet"); }),
              "The exchange's answer has an unexpected shape: the spot balances are not a list.");
}

}  // namespace
}  // namespace varnel::market_account_test
