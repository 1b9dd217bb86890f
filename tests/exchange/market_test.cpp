// The market data client against the in-process fake transport: the exact
// requests it sends, how it reads each field of the exchange's answers, and
// how its failures read.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "exchange/market.h"
#include "support.h"

namespace varnel::market_test {
namespace {

using testing::failure_of;

using testing::FakeHttp;

// These are the full /info URLs for each network. Every request in these tests must go to one of
// them.
const std::string MAIN_INFO = "https://api.hyperliquid.xyz/info";
const std::string TEST_INFO = "https://api.hyperliquid-testnet.xyz/info";

// The thrown text of a call that must fail ("" when it did not fail).
// A book of three markets: ETH first, then BTC twice (the first BTC counts).
std::string book(const std::string& btc_entry, const std::string& btc_context) {
    // Builds a two-element answer: the universe record, then the asset contexts, which are paired
    // with markets by position. The caller's BTC entry is the second market and btc_context the
    // second context. So book(R"({"name": "BTC"})", "{}") reads BTC with an empty context.
    return R"([{"universe": [{"name": "ETH", "szDecimals": 4, "maxLeverage": 25}, )" + btc_entry +
           R"(, {"name": "BTC", "szDecimals": 1, "maxLeverage": 2}]}, )" +
           R"([{"markPx": "3000.0", "funding": "0.1"}, )" + btc_context +
           R"(, {"markPx": "1.0", "funding": "0.2"}]])";
}

// Network selection is by exact text. Any other spelling, case, padding or the empty string falls
// back to mainnet.
TEST(MarketBaseUrl, OnlyExactTestnetSelectsTestnet) {
    EXPECT_EQ(market::MAINNET, "https://api.hyperliquid.xyz");
    EXPECT_EQ(market::TESTNET, "https://api.hyperliquid-testnet.xyz");
    EXPECT_EQ(market::base_url("testnet"), market::TESTNET);
    // The message wraps the network in quotes, so a padded spelling stays visible when a check
    // fails.
    for (const char* other : {"mainnet", "Testnet", "TESTNET", " testnet", "testnet ", "", "devnet"}) {
        EXPECT_EQ(market::base_url(other), market::MAINNET) << "network '" << other << "'";
    }
}

// Each public call must send one request to the right network's /info, with an exact body, a
// single Content-Type header and a 20000 ms timeout.
TEST(MarketRequests, EachCallSendsOneExactRequest) {
    struct Case {
        std::function<void()> call;
        std::string url;
        std::string body;
    };
    // Candles always send endTime 0 and pass startTime through as milliseconds, 0 included.
    // Account sends the user as given, with its case kept.
    const std::vector<Case> cases = {
        {[] { (void)market::snapshot("BTC"); }, MAIN_INFO, R"({"type": "metaAndAssetCtxs"})"},
        {[] { (void)market::snapshot("BTC", "testnet"); }, TEST_INFO, R"({"type": "metaAndAssetCtxs"})"},
        {[] { (void)market::candles("BTC", "4h", 1700000000000); }, MAIN_INFO,
         R"({"type": "candleSnapshot", "req": {"coin": "BTC", "interval": "4h", "startTime": 1700000000000, "endTime": 0}})"},
        {[] { (void)market::candles("ETH", "1d", 0, "testnet"); }, TEST_INFO,
         R"({"type": "candleSnapshot", "req": {"coin": "ETH", "interval": "1d", "startTime": 0, "endTime": 0}})"},
        {[] { (void)market::account("0xAbC0", "testnet"); }, TEST_INFO,
         R"({"type": "clearinghouseState", "user": "0xAbC0"})"},
        {[] { (void)market::account("0xabc0", "mainnet"); }, MAIN_INFO,
         R"({"type": "clearinghouseState", "user": "0xabc0"})"},
    };
    for (const auto& c : cases) {
        FakeHttp fake;
        // All three answers are registered in every case, so whichever call runs gets a valid
        // reply and the request checks are not cut short by a read failure.
        fake.on("", "metaAndAssetCtxs", 200, book(R"({"name": "BTC"})", "{}"));
        fake.on("", "candleSnapshot", 200, "[]");
        fake.on("", "clearinghouseState", 200, "{}");
        c.call();
        // Exactly one recorded request means the call neither retried nor read anything else
        // first.
        const auto requests = fake.requests();
        ASSERT_EQ(requests.size(), 1u) << c.body;
        EXPECT_EQ(requests[0].url, c.url);
        EXPECT_EQ(requests[0].body, c.body);
        const std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
        EXPECT_EQ(requests[0].headers, headers);
        EXPECT_EQ(requests[0].timeout.count(), 20000);
    }
}

// info returns the parsed JSON as it came: key order (z before a), 2.0 as a float and "3" as text
// all survive dump_line.
TEST(MarketInfo, ReturnsTheParsedAnswerUnchanged) {
    FakeHttp fake;
    fake.on("", "", 200, R"({"z": 1, "a": [2.0, "3", null, {"y": true}]})");
    EXPECT_EQ(dump_line(market::info(Json::object())), R"({"z": 1, "a": [2.0, "3", null, {"y": true}]})");
    // Candles come back as the exchange sent them, order and kinds kept.
    FakeHttp candles;
    // A text low and a numeric low in one list come back unchanged, and the candles are not sorted
    // by t.
    const std::string list = R"([{"t": 2, "l": "99.5", "n": 3}, {"t": 1, "l": 98}])";
    candles.on("", "candleSnapshot", 200, list);
    EXPECT_EQ(dump_line(market::candles("BTC", "4h", 5)), list);
}

// Fields missing from the answer take defaults: mark, funding and open interest 0.0, max leverage
// 1, size decimals 4. The cases show what counts as missing.
TEST(MarketSnapshot, ReadsEachFieldByTheMissingRule) {
    struct Case {
        const char* what;
        std::string entry;
        std::string context;
        std::string expected;
    };
    // For prices, null, false, the empty text and the number 0 count as missing, so midPx is used
    // in their place. The text "0.0" counts as present and gives 0.0. midPx is ignored while
    // markPx is present, as the first case's 60000.0 shows.
    const std::vector<Case> cases = {
        {"every field present", R"({"name": "BTC", "szDecimals": 5, "maxLeverage": 40})",
         R"({"funding": "-0.0000125", "openInterest": "1234.5", "markPx": "60000.0", "midPx": "60001.0"})",
         R"({"coin": "BTC", "mark": 60000.0, "funding": -1.25e-05, "open_interest": 1234.5, "max_leverage": 40, "sz_decimals": 5})"},
        {"nothing but the name", R"({"name": "BTC"})", "{}",
         R"({"coin": "BTC", "mark": 0.0, "funding": 0.0, "open_interest": 0.0, "max_leverage": 1, "sz_decimals": 4})"},
        // The mark falls back to midPx only when markPx is missing.
        {"markPx null", R"({"name": "BTC"})", R"({"markPx": null, "midPx": "105.5"})",
         R"({"coin": "BTC", "mark": 105.5, "funding": 0.0, "open_interest": 0.0, "max_leverage": 1, "sz_decimals": 4})"},
        {"markPx empty text, midPx a JSON number", R"({"name": "BTC"})", R"({"markPx": "", "midPx": 7})",
         R"({"coin": "BTC", "mark": 7.0, "funding": 0.0, "open_interest": 0.0, "max_leverage": 1, "sz_decimals": 4})"},
        {"markPx the number 0", R"({"name": "BTC"})", R"({"markPx": 0, "midPx": "1e2"})",
         R"({"coin": "BTC", "mark": 100.0, "funding": 0.0, "open_interest": 0.0, "max_leverage": 1, "sz_decimals": 4})"},
        {"markPx \"0.0\" is a text, not missing", R"({"name": "BTC"})", R"({"markPx": "0.0", "midPx": "105.5"})",
         R"({"coin": "BTC", "mark": 0.0, "funding": 0.0, "open_interest": 0.0, "max_leverage": 1, "sz_decimals": 4})"},
        {"both prices missing", R"({"name": "BTC"})", R"({"markPx": false, "midPx": null, "funding": 0.0001})",
         R"({"coin": "BTC", "mark": 0.0, "funding": 0.0001, "open_interest": 0.0, "max_leverage": 1, "sz_decimals": 4})"},
        // Whole-number fields.
        {"zero decimals and leverage are missing", R"({"name": "BTC", "szDecimals": 0, "maxLeverage": 0})", "{}",
         R"({"coin": "BTC", "mark": 0.0, "funding": 0.0, "open_interest": 0.0, "max_leverage": 1, "sz_decimals": 4})"},
        {"null and false are missing", R"({"name": "BTC", "szDecimals": false, "maxLeverage": null})", "{}",
         R"({"coin": "BTC", "mark": 0.0, "funding": 0.0, "open_interest": 0.0, "max_leverage": 1, "sz_decimals": 4})"},
        {"texts of digits, \"0\" included", R"({"name": "BTC", "szDecimals": "0", "maxLeverage": "25"})", "{}",
         R"({"coin": "BTC", "mark": 0.0, "funding": 0.0, "open_interest": 0.0, "max_leverage": 25, "sz_decimals": 0})"},
        {"JSON floats cut toward zero", R"({"name": "BTC", "szDecimals": -2.7, "maxLeverage": 40.9})", "{}",
         R"({"coin": "BTC", "mark": 0.0, "funding": 0.0, "open_interest": 0.0, "max_leverage": 40, "sz_decimals": -2})"},
        {"texts in other number forms", R"({"name": "BTC"})",
         R"({"markPx": ".5", "funding": "-1E-3", "openInterest": "12"})",
         R"({"coin": "BTC", "mark": 0.5, "funding": -0.001, "open_interest": 12.0, "max_leverage": 1, "sz_decimals": 4})"},
    };
    // For whole numbers, 0, null and false count as missing, but the text "0" gives 0. Digit texts
    // are read, and JSON floats are cut toward zero, so -2.7 becomes -2 and 40.9 becomes 40.
    for (const auto& c : cases) {
        FakeHttp fake;
        fake.on("", "", 200, book(c.entry, c.context));
        // Output keys come in a fixed order: coin, mark, funding, open_interest, max_leverage,
        // sz_decimals. Funding "-0.0000125" is read as a number and printed by dump_line as
        // -1.25e-05.
        EXPECT_EQ(dump_line(market::snapshot("BTC")), c.expected) << c.what;
    }
}

// Coin names compare exactly, case included, and the message repeats the coin as it was asked.
TEST(MarketSnapshot, FailsOnUnlistedCoinsAndAnswersOfTheWrongShape) {
    struct Case {
        const char* coin;
        std::string answer;
        std::string expected;
    };
    const std::string listed = book(R"({"name": "BTC"})", "{}");
    const std::string shape = "The exchange's answer has an unexpected shape: ";
    // The outer answer must be a list of exactly two elements. After that, the universe and the
    // contexts must each be a list, every universe entry must be named, and there must be at least
    // as many contexts as markets, each one a record. A nameless entry fails even when it comes
    // after the asked coin. Too few contexts fail even when BTC's own context is present.
    const std::vector<Case> cases = {
        // Names compare exactly, case included; the text keeps the name as asked.
        {"btc", listed, "btc is not a perp on this book"},
        {"DOGE", listed, "DOGE is not a perp on this book"},
        {"BTC", "{}", shape + "the market list is not a list of two elements."},
        {"BTC", R"([{"universe": []}])", shape + "the market list is not a list of two elements."},
        {"BTC", R"([{"universe": []}, [], []])", shape + "the market list is not a list of two elements."},
        {"BTC", R"([{}, []])", shape + "the market list has no universe list."},
        {"BTC", R"([{"universe": [{"name": "BTC"}]}, {}])", shape + "the asset contexts are not a list."},
        {"BTC", R"([{"universe": [{"name": "BTC"}, {"szDecimals": 5}]}, [{}, {}]])",
         shape + "a universe entry has no name."},
        {"BTC", R"([{"universe": [{"name": "BTC"}, {"name": "ETH"}]}, [{}]])",
         shape + "there are fewer asset contexts than markets."},
        {"BTC", R"([{"universe": [{"name": "BTC"}]}, [null]])", shape + "an asset context is not a record."},
    };
    // Each case gets its own catch-all fake. The lambda captures c by reference to pass the coin
    // along.
    for (const auto& c : cases) {
        FakeHttp fake;
        fake.on("", "", 200, c.answer);
        EXPECT_EQ(failure_of([&] { (void)market::snapshot(c.coin); }), c.expected) << c.answer;
    }
}

// A present value that does not read as a number fails with the field's name and value. Text is
// quoted, and other JSON appears as written.
TEST(MarketSnapshot, FailsOnFieldsThatAreNotNumbers) {
    struct Case {
        std::string entry;
        std::string context;
        std::string expected;
    };
    const std::string holds = "The exchange's answer holds ";
    // A number text must be a number and nothing else, so a leading space, a comma or trailing
    // letters fail. NaN, inf and 1e999, which overflows, are rejected too. Whole-number fields
    // reject "5.0", 1e30 (printed as 1e+30) and records.
    const std::vector<Case> cases = {
        {R"({"name": "BTC"})", R"({"markPx": "abc"})", holds + R"(markPx "abc", which is not a number.)"},
        {R"({"name": "BTC"})", R"({"markPx": " 1.5"})", holds + R"(markPx " 1.5", which is not a number.)"},
        {R"({"name": "BTC"})", R"({"funding": "1,5"})", holds + R"(funding "1,5", which is not a number.)"},
        {R"({"name": "BTC"})", R"({"funding": "12abc"})", holds + R"(funding "12abc", which is not a number.)"},
        // No price may be NaN or infinite.
        {R"({"name": "BTC"})", R"({"markPx": "NaN"})", holds + R"(markPx "NaN", which is not a number.)"},
        {R"({"name": "BTC"})", R"({"openInterest": "inf"})", holds + R"(openInterest "inf", which is not a number.)"},
        {R"({"name": "BTC"})", R"({"midPx": "1e999"})", holds + R"(midPx "1e999", which is not a number.)"},
        // Empty lists, records and true are not missing and not numbers.
        {R"({"name": "BTC"})", R"({"markPx": []})", holds + "markPx [], which is not a number."},
        {R"({"name": "BTC"})", R"({"funding": true})", holds + "funding true, which is not a number."},
        {R"({"name": "BTC", "szDecimals": "5.0"})", "{}", holds + R"(szDecimals "5.0", which is not a whole number.)"},
        {R"({"name": "BTC", "maxLeverage": 1e30})", "{}", holds + "maxLeverage 1e+30, which is not a whole number."},
        {R"({"name": "BTC", "maxLeverage": {}})", "{}", holds + "maxLeverage {}, which is not a whole number."},
    };
    for (const auto& c : cases) {
        FakeHttp fake;
        fake.on("", "", 200, book(c.entry, c.context));
        EXPECT_EQ(failure_of([] { (void)market::snapshot("BTC"); }), c.expected) << c.entry << c.context;
    }
    // A long value is cut in the text.
    FakeHttp fake;
    // Here markPx is 100 x's. Its JSON text, a quote and 100 x's, is cut to its first 60
    // characters (the quote and 59 x's) and followed by "...", with no closing quote.
    fake.on("", "", 200, book(R"({"name": "BTC"})", R"({"markPx": ")" + std::string(100, 'x') + "\"}"));
    EXPECT_EQ(failure_of([] { (void)market::snapshot("BTC"); }),
              holds + "markPx \"" + std::string(59, 'x') + "..., which is not a number.");
}

// A status such as 429 or 422 gives the status and the body. 500 and 502 get the retry sentence,
// which already says nothing was sent, and a 302 is not taken as success. An empty 200 body fails
// as JSON.
TEST(MarketInfo, ReportsStatusTransportAndParseFailures) {
    struct Case {
        const char* what;
        long status;
        std::string body;
        std::string expected;
    };
    // The body starts with 17 characters of text, a newline and a control byte among them, and
    // then 300 y's.
    std::string long_body = "line one\nline\x01two";
    long_body += std::string(300, 'y');
    // The newline becomes a space and the \x01 byte a question mark. The body is cut at 200
    // characters, so the 17 leading characters leave room for 183 y's before "...".
    const std::vector<Case> cases = {
        {"rate limit", 429, "Too many requests", "The exchange answered with status 429: Too many requests"},
        {"server error", 500, "", "The exchange is not answering (500). Try again in a minute; nothing was sent."},
        {"bad gateway", 502, "<html>", "The exchange is not answering (502). Try again in a minute; nothing was sent."},
        {"redirects are not success", 302, "", "The exchange answered with status 302."},
        {"long body cut and made printable", 422, long_body,
         "The exchange answered with status 422: line one line?two" + std::string(200 - 17, 'y') + "..."},
        {"not UTF-8", 200, "\"\xff\"", "The exchange's answer is not valid UTF-8 text."},
        {"not JSON", 200, "<html>",
         "The exchange's answer is not valid JSON (parse error at line 1, column 1: syntax error while parsing "
         "value - invalid literal; last read: '<')."},
        {"empty body", 200, "",
         "The exchange's answer is not valid JSON (parse error at line 1, column 1: syntax error while parsing "
         "value - unexpected end of input; expected '[', '{', or a literal)."},
    };
    for (const auto& c : cases) {
        FakeHttp fake;
        fake.on("", "", c.status, c.body);
        EXPECT_EQ(failure_of([] { (void)market::info(Json::object()); }), c.expected) << c.what;
    }
    // A transport failure reaches the caller as the HTTP layer wrote it.
    FakeHttp fake;
    // The handler throws a plain runtime_error, and account lets its text through with nothing
    // added.
    fake.on("", "", [](const HttpRequest&) -> HttpResponse {
        throw std::runtime_error("Could not reach api.hyperliquid.xyz: Timeout was reached");
    });
    EXPECT_EQ(failure_of([] { (void)market::account("0x1", "mainnet"); }),
              "Could not reach api.hyperliquid.xyz: Timeout was reached");
}

// 100000 levels of brackets must still give the depth sentence. It is expected even where the
// shape is also wrong, as in the snapshot answer, so depth is checked before any field is read.
TEST(MarketInfo, AnAnswerNestedPastAnyUseFailsWithASentence) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"[" + deep + ", []]", [] { (void)market::snapshot("BTC"); }},
        {deep, [] { (void)market::candles("BTC", "4h", 0); }},
        {R"({"assetPositions": )" + deep + "}", [] { (void)market::account("0x1", "mainnet"); }},
    };
    // The deep list sits inside the snapshot's first element, is the whole candles answer, and
    // sits under assetPositions for account.
    for (const auto& [answer, call] : calls) {
        FakeHttp fake;
        fake.on("", "", 200, answer);
        EXPECT_EQ(failure_of(call), "The exchange's answer is nested more than 64 levels deep.");
    }
}

// A valid JSON record is still rejected where a list of candles is expected. Its error field is
// not passed on.
TEST(MarketCandles, FailsWhenTheAnswerIsNotAList) {
    FakeHttp fake;
    fake.on("", "", 200, R"({"error": "unknown coin"})");
    EXPECT_EQ(failure_of([] { (void)market::candles("BTC", "4h", 0); }),
              "The exchange's answer has an unexpected shape: the candles are not a list.");
}

TEST(MarketAccount, ReadsTheSummaryByTheMissingRule) {
    struct Case {
        const char* what;
        std::string answer;
        std::string expected;
    };
    // szi, entryPx and unrealizedPnl become size, entry and upnl, read the same way whether they
    // are text or JSON numbers (entryPx 60000, for example). A null marginSummary or
    // assetPositions counts as missing. An item without a position gives a null coin and zeros.
    // The coin is copied as sent, even the number 7, and an empty szi reads as 0.0.
    const std::vector<Case> cases = {
        {"positions in the exchange's order",
         R"({"marginSummary": {"accountValue": "10000.5", "totalNtlPos": "1"}, "assetPositions": [)"
         R"({"type": "oneWay", "position": {"coin": "ETH", "szi": "-0.5", "entryPx": "3000.0", "unrealizedPnl": "-12.25"}}, )"
         R"({"type": "oneWay", "position": {"coin": "BTC", "szi": "0.01", "entryPx": 60000, "unrealizedPnl": "0.0"}}]})",
         R"({"equity": 10000.5, "positions": [{"coin": "ETH", "size": -0.5, "entry": 3000.0, "upnl": -12.25}, )"
         R"({"coin": "BTC", "size": 0.01, "entry": 60000.0, "upnl": 0.0}]})"},
        {"empty answer", "{}", R"({"equity": 0.0, "positions": []})"},
        {"accountValue \"0.0\"", R"({"marginSummary": {"accountValue": "0.0"}})", R"({"equity": 0.0, "positions": []})"},
        {"accountValue a JSON number", R"({"marginSummary": {"accountValue": 12}})",
         R"({"equity": 12.0, "positions": []})"},
        {"missing marginSummary and assetPositions",
         R"({"marginSummary": null, "assetPositions": null})", R"({"equity": 0.0, "positions": []})"},
        {"item without position", R"({"assetPositions": [{"type": "oneWay"}]})",
         R"({"equity": 0.0, "positions": [{"coin": null, "size": 0.0, "entry": 0.0, "upnl": 0.0}]})"},
        {"coin kept as sent, even when not a text",
         R"({"assetPositions": [{"position": {"coin": "kPEPE"}}, {"position": {"coin": 7, "szi": ""}}]})",
         R"({"equity": 0.0, "positions": [{"coin": "kPEPE", "size": 0.0, "entry": 0.0, "upnl": 0.0}, )"
         R"({"coin": 7, "size": 0.0, "entry": 0.0, "upnl": 0.0}]})"},
    };
    for (const auto& c : cases) {
        FakeHttp fake;
        fake.on("", "", 200, c.answer);
        // Results are compared as dump_line text, so key order and float formatting such as
        // 10000.5 and 0.0 are part of the check.
        EXPECT_EQ(dump_line(market::account("0x1", "testnet")), c.expected) << c.what;
    }
}

// A top level that is null or a list, and wrong kinds for marginSummary, assetPositions, its items
// or their position, are shape errors. Bad number texts get the value sentence instead.
TEST(MarketAccount, FailsOnAnswersOfTheWrongShape) {
    const std::string shape = "The exchange's answer has an unexpected shape: ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"null", shape + "the account summary is not a record."},
        {"[]", shape + "the account summary is not a record."},
        {R"({"marginSummary": "x"})", shape + "marginSummary is not a record."},
        {R"({"assetPositions": {}})", shape + "assetPositions is not a list."},
        {R"({"assetPositions": ["x"]})", shape + "an assetPositions item is not a record."},
        {R"({"assetPositions": [{"position": [1]}]})", shape + "a position is not a record."},
        {R"({"assetPositions": [{"position": {"szi": "abc"}}]})",
         R"(The exchange's answer holds szi "abc", which is not a number.)"},
        {R"({"marginSummary": {"accountValue": "NaN"}})",
         R"(The exchange's answer holds accountValue "NaN", which is not a number.)"},
    };
    for (const auto& [answer, expected] : cases) {
        FakeHttp fake;
        fake.on("", "", 200, answer);
        EXPECT_EQ(failure_of([] { (void)market::account("0x1", "mainnet"); }), expected) << answer;
    }
}

}  // namespace
}  // namespace varnel::market_test
