// The one client of the exchange's /info endpoint: the market data client and
// the order client's reads ask it the same way, and each tells a failed read
// in its own words (the order client's say that nothing was sent).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "exchange/exchange_client.h"
#include "exchange/market.h"
#include "platform/eth_key.h"
#include "support.h"

namespace varnel::info_endpoint_test {
namespace {

using testing::failure_of;

using testing::FakeHttp;

// The key and address are fixed, so every client() call builds the same signer and the account
// read's request body can be compared exactly further down.
const std::string KEY = "0x0123456789012345678901234567890123456789012345678901234567890123";
const std::string ACCOUNT = "0x1d9470d4b963f552e6f671a81619d395877bf409";

// Builds a new testnet client on each call, pointed at market::base_url("testnet"), so each open
// starts from a fresh client object.
exchange::Client client() {
    return exchange::Client(Wallet::from_hex(KEY), market::base_url("testnet"), "testnet", ACCOUNT);
}

// An open from a cold market list: its first read, allMids, fails first.
std::string order_failure() {
    // Clearing the market list before each open makes every case reach /info again, instead of
    // finding markets that an earlier case left behind.
    exchange::forget_markets();
    return failure_of([] { (void)client().market_open("ETH", true, 1.0, 0.01); });
}

// Each case gives /info one answer and runs both callers against it. The order client's text is
// the market client's with " Nothing was sent." added, with two exceptions. In the server-trouble
// case the text already says nothing was sent. In the UTF-8 case the order client reports the JSON
// reader's error instead.
TEST(ExchangeInfo, EachCallerTellsAFailedReadInItsOwnWords) {
    struct Case {
        const char* what;
        long status;
        std::string body;
        std::string market;
        std::string order;
    };
    // These are 65 opening brackets and then 65 closing ones, one level past the 64 that the
    // expected message names.
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    // The 403 body already ends in a period and a space, so the order text adds only "Nothing was
    // sent." after it. An empty 302 body ends the sentence at the status.
    const std::vector<Case> cases = {
        // refused
        {"rate limit", 429, "Too many requests", "The exchange answered with status 429: Too many requests",
         "The exchange answered with status 429: Too many requests. Nothing was sent."},
        {"an answer that ends its own sentence", 403, "denied. ", "The exchange answered with status 403: denied. ",
         "The exchange answered with status 403: denied. Nothing was sent."},
        {"a redirect with no body", 302, "", "The exchange answered with status 302.",
         "The exchange answered with status 302. Nothing was sent."},
        // the server's own trouble: the same sentence for both
        {"bad gateway", 502, "<html>", "The exchange is not answering (502). Try again in a minute; nothing was sent.",
         "The exchange is not answering (502). Try again in a minute; nothing was sent."},
        // unreadable: the market names what is wrong, the order client gives the JSON reader's sentence
        {"not UTF-8", 200, "\"\xff\"", "The exchange's answer is not valid UTF-8 text.",
         "The exchange's answer is not valid JSON (parse error at line 1, column 2: syntax error while parsing value "
         "- invalid string: ill-formed UTF-8 byte; last read: '\"?'). Nothing was sent."},
        {"not JSON", 200, "<html>",
         "The exchange's answer is not valid JSON (parse error at line 1, column 1: syntax error while parsing value "
         "- invalid literal; last read: '<').",
         "The exchange's answer is not valid JSON (parse error at line 1, column 1: syntax error while parsing value "
         "- invalid literal; last read: '<'). Nothing was sent."},
        {"nested too deep", 200, deep, "The exchange's answer is nested more than 64 levels deep.",
         "The exchange's answer is nested more than 64 levels deep. Nothing was sent."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHttp fake;
        // The empty body filter matches every /info request, so the open's first read meets this
        // answer whatever its type.
        fake.on("/info", "", c.status, c.body);
        // An empty request object is enough here, because this fake answers by path alone.
        EXPECT_EQ(failure_of([] { (void)market::info(Json::object(), "testnet"); }), c.market);
        EXPECT_EQ(order_failure(), c.order);
    }
    // No answer at all: the transport's sentence, as it came or with nothing sent.
    FakeHttp down;
    // The handler throws instead of answering, as a transport does when it never reaches the
    // server.
    down.on("/info", "", [](const HttpRequest&) -> HttpResponse {
        throw HttpNotSent("Could not reach api.hyperliquid-testnet.xyz: Couldn't connect to server.");
    });
    // The market client passes HttpNotSent through with its type and text unchanged. ADD_FAILURE
    // marks the outcome where info returned instead.
    try {
        (void)market::info(Json::object(), "testnet");
        ADD_FAILURE() << "answered";
    } catch (const HttpNotSent& e) {
        EXPECT_STREQ(e.what(), "Could not reach api.hyperliquid-testnet.xyz: Couldn't connect to server.");
    }
    // The list is cleared again so that the open's first read goes to the failing transport.
    exchange::forget_markets();
    // The order client turns the same failure into exchange::NothingSent: the transport's sentence
    // followed by " Nothing was sent."
    try {
        (void)client().market_open("ETH", true, 1.0, 0.01);
        ADD_FAILURE() << "sent";
    } catch (const exchange::NothingSent& e) {
        EXPECT_STREQ(e.what(),
                     "Could not reach api.hyperliquid-testnet.xyz: Couldn't connect to server. Nothing was sent.");
    }
    // Every request the down fake recorded, from the market read and from the open alike, must
    // have gone to /info. Any other URL would mean the open went on past its failed read.
    for (const auto& request : down.requests()) EXPECT_TRUE(request.url.ends_with("/info")) << request.url;  // no order
}

// Both clients' allMids and clearinghouseState requests must match field for field. The values are
// then pinned once, so a change made to both clients together is still caught.
TEST(ExchangeInfo, TheMarketClientAndTheOrderClientAskTheSameWay) {
    FakeHttp fake;
    // The meta filter keeps its JSON quotes, so it matches a body holding exactly the text "meta"
    // and not one that only contains those letters, such as metaAndAssetCtxs.
    fake.on("/info", R"("meta")", 200, R"({"universe": [{"name": "ETH", "szDecimals": 4}]})");
    fake.on("/info", "allMids", 200, R"({"ETH": "1903.95"})");
    fake.on("/info", "clearinghouseState", 200, R"({"assetPositions": []})");
    // Clearing the market list first makes the close's request count the same on every run.
    exchange::forget_markets();
    (void)market::info(Json{{"type", "allMids"}}, "testnet");
    (void)market::account(ACCOUNT, "testnet");
    // With an empty assetPositions list the close returns no value, so only reads are recorded.
    ASSERT_FALSE(client().market_close("ETH", std::nullopt, 1.0, 0.01).has_value());

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 5u);  // the market's two, then the close's three
    // Finds the first recorded request at or after from whose body contains type. Starting at 2
    // skips the market client's two requests and lands on the close's. It throws rather than
    // handing back a request that was never made.
    const auto asked = [&](std::size_t from, const std::string& type) -> const HttpRequest& {
        for (std::size_t i = from; i < requests.size(); ++i) {
            if (requests[i].body.find(type) != std::string::npos) return requests[i];
        }
        throw std::runtime_error("not asked: " + type);
    };
    // Each read must match by URL, body, headers and timeout, go out as POST and not be flagged
    // send_once.
    for (const std::string type : {"allMids", "clearinghouseState"}) {
        SCOPED_TRACE(type);
        const HttpRequest& by_market = asked(0, type);
        const HttpRequest& by_order = asked(2, type);
        EXPECT_EQ(by_order.url, "https://api.hyperliquid-testnet.xyz/info");
        EXPECT_EQ(by_order.url, by_market.url);
        EXPECT_EQ(by_order.body, by_market.body);
        EXPECT_EQ(by_order.headers, by_market.headers);
        EXPECT_EQ(by_order.timeout, by_market.timeout);
        EXPECT_EQ(by_order.method, "POST");
        EXPECT_FALSE(by_order.send_once);
    }
    // The user field carries ACCOUNT exactly as given, after the type key.
    EXPECT_EQ(asked(2, "clearinghouseState").body,
              R"({"type": "clearinghouseState", "user": "0x1d9470d4b963f552e6f671a81619d395877bf409"})");
    EXPECT_EQ(asked(0, "allMids").headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
    // The timeout is 20000 ms, the same 20-second timeout the market tests check.
    EXPECT_EQ(asked(0, "allMids").timeout, std::chrono::milliseconds(20000));
}

}  // namespace
}  // namespace varnel::info_endpoint_test
