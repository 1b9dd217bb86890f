// The order broker and the order client behind it, against the in-process
// fake transport: the requests in order, the exact signed /exchange body,
// what is refused before anything is sent, how failures after the order left
// read, and how many rounds of outside calls an order costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "exchange/exchange_client.h"
#include "exchange/live_mids.h"
#include "exchange/signing.h"
#include "platform/eth_key.h"
#include "platform/files.h"
#include "records/order_log.h"
#include "support.h"
#include "trade/broker.h"
#include "trade/wallet_guard.h"

namespace varnel::broker_test {
namespace {

using testing::failure_of;

using namespace std::chrono_literals;
using testing::FakeHttp;

// The key signs every expected body in these tests, so expected and sent bodies match byte for
// byte.
const std::string KEY = "0x0123456789012345678901234567890123456789012345678901234567890123";
const std::string ACCOUNT = "0x1d9470d4b963f552e6f671a81619d395877bf409";
// The testnet base; MAIN_BASE takes any network value that is not exactly "testnet", empty or
// absent.
const std::string TEST_BASE = "https://api.hyperliquid-testnet.xyz";
const std::string MAIN_BASE = "https://api.hyperliquid.xyz";

// Asset indices follow this list: BTC 0, ETH 1, ATOM 2. The szDecimals values 5, 4 and 2 set the
// size cuts seen in the expected actions.
const std::string META = R"({"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40},
    {"name": "ETH", "szDecimals": 4, "maxLeverage": 25}, {"name": "ATOM", "szDecimals": 2, "maxLeverage": 5}]})";
const std::string MIDS = R"({"BTC": "104523.5", "ETH": "1903.95", "ATOM": "9.3384", "@107": "1.0"})";
// BTC is listed with size 0, which counts as no position. ATOM is a short of 0.45 and ETH a long
// of 0.0147; the close tests work from these sizes.
const std::string STATE = R"({"marginSummary": {"accountValue": "1000.0"}, "assetPositions": [
    {"type": "oneWay", "position": {"coin": "BTC", "szi": "0.0"}},
    {"type": "oneWay", "position": {"coin": "ATOM", "szi": "-0.45", "entryPx": "9.1"}},
    {"type": "oneWay", "position": {"coin": "ETH", "szi": "0.0147", "entryPx": "1800.0"}}]})";
// A filled answer, which the broker returns unchanged.
const std::string FILLED =
    R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"filled": {"totalSz": "0.05", "avgPx": "1904.1", "oid": 77747314}}]}}})";

// The exact request bodies for the two reads. Rules match them as fragments, and tests compare
// reads to them by equality.
const std::string META_ASKED = R"({"type": "meta"})";
const std::string MIDS_ASKED = R"({"type": "allMids"})";

// The default account is padded with spaces and a tab, so every test that passes also shows the
// account is trimmed before use.
Json config_for(std::optional<std::string> network, std::string account = "  " + ACCOUNT + "\t") {
    Json config = Json::object();
    if (network) config["network"] = *network;
    config["account_address"] = std::move(account);
    return config;
}

Json secrets_with(std::string key) {
    Json secrets = Json::object();
    secrets["api_wallet_key"] = std::move(key);
    return secrets;
}

Json proposal(const std::string& side, const std::string& coin, double size) {
    return Json{{"side", side}, {"coin", coin}, {"size", size}};
}

// The action with the client order id that the request carried, which must
// be one: "0x" and 32 lower-case hex digits, last in the order.
std::string with_cloid(const std::string& action, const HttpRequest& sent) {
    // The broker chooses the client order id, so it is read back from the first order of the
    // request that went out.
    const Json order = Json::parse(sent.body)["action"]["orders"][0];
    const std::string cloid = order.value("c", "");
    EXPECT_TRUE(order_log::is_cloid(cloid)) << sent.body;
    std::string text = action;
    // The id is spliced in as "c", the order's last key, just before the closing of the orders
    // list. rfind takes the last occurrence of that marker.
    text.insert(text.rfind("}],\"grouping\""), R"(,"c":")" + cloid + R"(")");
    return text;
}

// The body the exchange must receive for this action, signed with the test
// key, with the nonce and the client order id that the request actually
// carried, and an expiry the order's lifetime past that nonce.
std::string expected_body(const std::string& action, const HttpRequest& sent, bool mainnet) {
    // The nonce is chosen at send time, so it is read back from the request itself.
    const std::uint64_t nonce = Json::parse(sent.body)["nonce"].get<std::uint64_t>();
    // Every order expires 25000 past its nonce.
    const std::uint64_t expires_after = nonce + 25000;
    return exchange::signed_body(Wallet::from_hex(KEY), Json::parse(with_cloid(action, sent)), nonce, mainnet,
                                 expires_after);
}

// Matches on the end of the URL, so "/exchange" and "/info" separate orders from reads whatever
// the base.
std::vector<HttpRequest> to_path(const std::vector<HttpRequest>& requests, const std::string& path) {
    std::vector<HttpRequest> out;
    for (const auto& r : requests) {
        if (r.url.size() >= path.size() && r.url.compare(r.url.size() - path.size(), path.size(), path) == 0) {
            out.push_back(r);
        }
    }
    return out;
}

// Clears the address override from the environment, so the default network bases apply. It also
// drops the kept market list, so each test reads META again.
class Broker : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("VARNEL_EXCHANGE_URL");
        exchange::forget_markets();
    }
    // The delay applies to every read and to the order alike.
    void script(std::chrono::milliseconds delay = 0ms) {
        fake.on("/info", META_ASKED, 200, META, delay);
        fake.on("/info", MIDS_ASKED, 200, MIDS, delay);
        fake.on("/info", "clearinghouseState", 200, STATE, delay);
        fake.on("/exchange", "", 200, FILLED, delay);
    }
    FakeHttp fake;
};

// A cold open makes three requests: the market list and the mid, in either order, then the order.
TEST_F(Broker, AnOpenReadsTheMarketListAndMidThenSendsOneSignedOrder) {
    script();
    const Json answer = broker::send_open(config_for("testnet"), secrets_with(KEY), proposal("long", "ETH", 0.05));
    EXPECT_EQ(answer, Json::parse(FILLED));

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::string> reads = {requests[0].body, requests[1].body};
    // The two reads may go out in either order, so they are compared sorted.
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, (std::vector<std::string>{MIDS_ASKED, META_ASKED}));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(requests[i].url, TEST_BASE + "/info");
        // Reads may be re-sent by the transport; only the order is marked send_once.
        EXPECT_FALSE(requests[i].send_once);
    }
    const HttpRequest& order = requests[2];
    EXPECT_EQ(order.url, TEST_BASE + "/exchange");
    const std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    EXPECT_EQ(order.headers, headers);
    EXPECT_TRUE(order.send_once) << "an order must never be re-sent by the transport";
    // 1903.95 * 1.01 = 1922.9895, 5 significant figures: 1923; 0.05 fits ETH's 4 size decimals.
    const std::string action =
        R"({"type":"order","orders":[{"a":1,"b":true,"p":"1923","s":"0.05","r":false,"t":{"limit":{"tif":"Ioc"}}}],"grouping":"na"})";
    EXPECT_EQ(order.body, expected_body(action, order, false));
    // The body must start with the action, client order id included, followed by the nonce. This
    // pins the key order of the signed body.
    EXPECT_EQ(order.body.rfind(R"({"action":)" + with_cloid(action, order) + R"(,"nonce":)", 0), 0u) << order.body;
}

TEST_F(Broker, LongBuysAndAnyOtherSideSells) {
    script();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"long", R"("b":true,"p":"105570")"},
        {"short", R"("b":false,"p":"103480")"},
        {"Long", R"("b":false,"p":"103480")"},
    };
    for (const auto& [side, wire] : cases) {
        (void)broker::send_open(config_for("testnet"), secrets_with(KEY), proposal(side, "BTC", 0.001239));
        const auto orders = to_path(fake.requests(), "/exchange");
        ASSERT_FALSE(orders.empty());
        EXPECT_NE(orders.back().body.find(R"({"a":0,)" + wire + R"(,"s":"0.00123","r":false,)"), std::string::npos)
            << side << ": " << orders.back().body;
    }
}

// The ATOM short of -0.45 is closed by a reduce-only buy of 0.45 at 9.3384 × 1.01 = 9.431784, or
// 9.4318. The close reads the market list, the mid and the account state, then sends.
TEST_F(Broker, ACloseBuysBackAShortReduceOnlyForTheConfiguredAccount) {
    script();
    const Json answer = broker::send_close(config_for("testnet"), secrets_with(KEY), "ATOM", std::nullopt);
    EXPECT_EQ(answer, Json::parse(FILLED));

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 4u);
    std::vector<std::string> reads = {requests[0].body, requests[1].body, requests[2].body};
    std::sort(reads.begin(), reads.end());
    // The account as configured, trimmed; never the API wallet's own address.
    const std::string state_asked = R"({"type": "clearinghouseState", "user": ")" + ACCOUNT + R"("})";
    EXPECT_EQ(reads, (std::vector<std::string>{MIDS_ASKED, state_asked, META_ASKED}));
    const HttpRequest& order = requests[3];
    EXPECT_EQ(order.url, TEST_BASE + "/exchange");
    const std::string action =
        R"({"type":"order","orders":[{"a":2,"b":true,"p":"9.4318","s":"0.45","r":true,"t":{"limit":{"tif":"Ioc"}}}],"grouping":"na"})";
    EXPECT_EQ(order.body, expected_body(action, order, false));
}

// Each close of the 0.0147 ETH long sells reduce-only at 1903.95 × 0.99 = 1884.9105, or 1884.9.
// The size is the given size when it is above 0, or otherwise the fraction of the position, cut to
// 4 decimals.
TEST_F(Broker, ACloseSellsALongInWholeInPartOrByAGivenSize) {
    script();
    struct Case {
        std::optional<double> size;
        double fraction;
        const char* wire_size;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 1.0, "0.0147"},
        {0.0, 1.0, "0.0147"},            // a size of zero closes the whole position
        {std::nullopt, 0.5, "0.0073"},   // half of 0.0147, cut to 4 decimals
        {0.01, 0.5, "0.01"},             // a given size wins over the fraction
        {0.012345, 1.0, "0.0123"},
    };
    for (const auto& c : cases) {
        double sent = -1;
        (void)broker::send_close(config_for("testnet"), secrets_with(KEY), "ETH", c.size, c.fraction, &sent);
        // The size the out-parameter reports must print exactly as the wire's "s".
        EXPECT_EQ(format_repr(sent), c.wire_size) << "the size reported is the size on the wire";
        const HttpRequest order = to_path(fake.requests(), "/exchange").back();
        const std::string action = std::string(R"({"type":"order","orders":[{"a":1,"b":false,"p":"1884.9","s":")") +
                                   c.wire_size + R"(","r":true,"t":{"limit":{"tif":"Ioc"}}}],"grouping":"na"})";
        EXPECT_EQ(order.body, expected_body(action, order, false)) << c.wire_size;
    }
}

// BTC is listed with size 0, so a close is refused. An absent network reads as testnet in the
// message.
TEST_F(Broker, ACloseWithNoPositionSendsNothing) {
    script();
    struct Case {
        std::optional<std::string> network;
        const char* coin;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"testnet", "BTC", "No open BTC position on testnet to close. Nothing was sent."},  // listed with size 0
        {std::nullopt, "BTC", "No open BTC position on testnet to close. Nothing was sent."},
        {"mainnet", "BTC", "No open BTC position on mainnet to close. Nothing was sent."},
    };
    for (const auto& c : cases) {
        try {
            (void)broker::send_close(config_for(c.network), secrets_with(KEY), c.coin, std::nullopt);
            ADD_FAILURE() << "sent";
        } catch (const NotReady& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    FakeHttp empty;
    empty.on("/info", META_ASKED, 200, META);
    empty.on("/info", MIDS_ASKED, 200, MIDS);
    // This account state has no assetPositions at all, so ETH has no position even though a size
    // of 0.5 is asked for.
    empty.on("/info", "clearinghouseState", 200, R"({"marginSummary": {"accountValue": "0.0"}})");
    EXPECT_EQ(failure_of([] { (void)broker::send_close(config_for("testnet"), secrets_with(KEY), "ETH", 0.5); }),
              "No open ETH position on testnet to close. Nothing was sent.");
    EXPECT_TRUE(to_path(fake.requests(), "/exchange").empty());
    EXPECT_TRUE(to_path(empty.requests(), "/exchange").empty());
}

// Key and account are checked before any read. Every case fails the same way for an open and a
// close, and the fake records no request at all.
TEST_F(Broker, AMissingKeyOrAccountIsNotReadyBeforeAnythingIsTouched) {
    script();
    // Whatever the environment holds, the wallet key comes from the secrets alone.
    for (const char* name : {"XAI_API_KEY", "ANTHROPIC_API_KEY", "VARNEL_MODEL_KEY", "VARNEL_CHECK_KEY",
                             "API_WALLET_KEY", "VARNEL_API_WALLET_KEY"}) {
        ::setenv(name, KEY.c_str(), 1);
    }
    struct Case {
        const char* what;
        Json config;
        Json secrets;
    };
    const std::vector<Case> cases = {
        {"no key", config_for("testnet"), Json::object()},
        {"empty key", config_for("testnet"), secrets_with("")},
        {"null key", config_for("testnet"), Json{{"api_wallet_key", nullptr}}},
        {"blank account", config_for("testnet", " \t\n "), secrets_with(KEY)},
        {"empty account", config_for("testnet", ""), secrets_with(KEY)},
        {"no account", Json{{"network", "testnet"}}, secrets_with(KEY)},
        // Nothing at all: the key check comes before the wallet library sees anything.
        {"no key, no account", Json::object(), Json::object()},
    };
    for (const auto& c : cases) {
        for (const bool open : {true, false}) {
            // Names the case and the call in any failure from inside this loop.
            SCOPED_TRACE(std::string(c.what) + (open ? ", open" : ", close"));
            try {
                if (open) {
                    (void)broker::send_open(c.config, c.secrets, proposal("long", "ETH", 0.05));
                } else {
                    (void)broker::send_close(c.config, c.secrets, "ETH", std::nullopt);
                }
                ADD_FAILURE() << "sent";
            } catch (const NotReady& e) {
                EXPECT_STREQ(e.what(), "Add an API wallet key and your account address. Nothing was sent.");
            }
        }
    }
    for (const char* name : {"XAI_API_KEY", "ANTHROPIC_API_KEY", "VARNEL_MODEL_KEY", "VARNEL_CHECK_KEY",
                             "API_WALLET_KEY", "VARNEL_API_WALLET_KEY"}) {
        ::unsetenv(name);
    }
    EXPECT_TRUE(fake.requests().empty());
}

// Each unusable key (bad character, short, otherwise unusable, trailing space) throws
// invalid_argument before any request.
TEST_F(Broker, AKeyThatIsNotAKeyFailsWithoutRepeatingAnyOfIt) {
    script();
    const std::vector<std::string> keys = {"0x0123456789012345678901234567890123456789012345678901234567890g23",
                                           "0123456789abcdef0123456789abcdef",
                                           "0x0000000000000000000000000000000000000000000000000000000000000000",
                                           KEY + " "};
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        std::string text;
        EXPECT_THROW(
            {
                try {
                    (void)broker::send_open(config_for("testnet"), secrets_with(key), proposal("long", "ETH", 0.05));
                } catch (const std::invalid_argument& e) {
                    text = e.what();
                    throw;
                }
            },
            std::invalid_argument);
        EXPECT_EQ(text.rfind("The private key is not usable: ", 0), 0u) << text;
        // Every 4-character run of the key made of hex digits or x must be absent from the
        // message, so no part of the key leaks into it.
        for (std::size_t i = 0; i + 4 <= key.size(); ++i) {
            const std::string piece = key.substr(i, 4);
            if (piece.find_first_not_of("0123456789abcdefx") == std::string::npos) {
                EXPECT_EQ(text.find(piece), std::string::npos) << piece;
            }
        }
    }
    EXPECT_TRUE(fake.requests().empty());
}

// "testnet", "" and an absent network use the testnet base and testnet signing. Any other
// spelling, including a capital or a leading space, goes to mainnet and is signed as mainnet.
TEST_F(Broker, TheNetworkChoosesTheBaseAndHowTheOrderIsSigned) {
    script();
    struct Case {
        std::optional<std::string> network;
        std::string base;
        bool mainnet;
    };
    const std::vector<Case> cases = {
        {"testnet", TEST_BASE, false}, {"", TEST_BASE, false},        {std::nullopt, TEST_BASE, false},
        {"mainnet", MAIN_BASE, true},  {"Testnet", MAIN_BASE, true},  {" testnet", MAIN_BASE, true},
    };
    const std::string action =
        R"({"type":"order","orders":[{"a":1,"b":true,"p":"1923","s":"0.05","r":false,"t":{"limit":{"tif":"Ioc"}}}],"grouping":"na"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.network.value_or("(absent)"));
        (void)broker::send_open(config_for(c.network), secrets_with(KEY), proposal("long", "ETH", 0.05));
        const auto requests = fake.requests();
        const HttpRequest& order = requests.back();
        EXPECT_EQ(order.url, c.base + "/exchange");
        EXPECT_EQ(order.body, expected_body(action, order, c.mainnet));
        // The read just before the order went to the same base.
        EXPECT_EQ(requests[requests.size() - 2].url, c.base + "/info");
    }
    // A local exchange named by the environment takes every call; the
    // network still decides the signature.
    ::setenv("VARNEL_EXCHANGE_URL", "http://127.0.0.1:9/", 1);
    (void)broker::send_open(config_for("mainnet"), secrets_with(KEY), proposal("long", "ETH", 0.05));
    ::unsetenv("VARNEL_EXCHANGE_URL");
    const HttpRequest order = fake.requests().back();
    EXPECT_EQ(order.url, "http://127.0.0.1:9/exchange");
    // With the override, the URL comes from the environment, but the mainnet config still signs as
    // mainnet.
    EXPECT_EQ(order.body, expected_body(action, order, true));
}

// Each case is refused with its exact message and nothing reaches /exchange. A close at fraction
// 0.001 of 0.0147 gives 1.47e-05, which cuts to 0 at 4 decimals. A fraction above 1 or equal to 0
// is refused before any size is worked out.
TEST_F(Broker, OrdersTheExchangeCannotTakeExactlyAreRefusedBeforeSigning) {
    script();
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    const Json config = config_for("testnet");
    const Json secrets = secrets_with(KEY);
    const std::vector<Case> cases = {
        {[&] { (void)broker::send_open(config, secrets, proposal("long", "ETH", 0.00001)); },
         "The order size 1e-05 cuts to 0 at this market's 4 size decimals. Nothing was sent."},
        {[&] { (void)broker::send_open(config, secrets, proposal("long", "ETH", -1.0)); },
         "The order size -1.0 is not a positive number. Nothing was sent."},
        {[&] { (void)broker::send_open(config, secrets, proposal("long", "ETH", 0.0)); },
         "The order size 0.0 is not a positive number. Nothing was sent."},
        {[&] { (void)broker::send_open(config, secrets, Json{{"side", "long"}, {"coin", "ETH"}}); },
         "The trade has no size. Nothing was sent."},
        {[&] { (void)broker::send_open(config, secrets, Json{{"side", "long"}, {"coin", "ETH"}, {"size", nullptr}}); },
         "The trade has no size. Nothing was sent."},
        {[&] { (void)broker::send_open(config, secrets, proposal("long", "DOGE", 10.0)); },
         "DOGE is not a perp on testnet. Nothing was sent."},
        {[&] { (void)broker::send_close(config, secrets, "ETH", std::nullopt, 0.001); },
         "The order size 1.47e-05 cuts to 0 at this market's 4 size decimals. Nothing was sent."},
        {[&] { (void)broker::send_close(config, secrets, "ETH", std::nullopt, 1.5); },
         "The part of the position to close must be more than 0 and at most 1. Nothing was sent."},
        {[&] { (void)broker::send_close(config, secrets, "ETH", std::nullopt, 0.0); },
         "The part of the position to close must be more than 0 and at most 1. Nothing was sent."},
        {[&] { (void)broker::send_close(config, secrets, "ETH", -0.01); },
         "The order size -0.01 is not a positive number. Nothing was sent."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            c.call();
            ADD_FAILURE() << "sent";
        } catch (const NotReady& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_TRUE(to_path(fake.requests(), "/exchange").empty());
}

// Each case swaps in its own market list or mids. A mid that is absent, zero or not a number gives
// "no mid". A tiny mid rounds the price to 0. Missing or too many size decimals, a list without a
// universe, text that is not JSON, or nesting past 64 levels each stop the order before signing.
TEST_F(Broker, MarketDataThatCannotPriceTheOrderStopsItBeforeSending) {
    struct Case {
        std::string meta;
        std::string mids;
        const char* message;
    };
    const std::vector<Case> cases = {
        {META, R"({"BTC": "104523.5"})", "The exchange has no mid price for ETH on testnet. Nothing was sent."},
        {META, R"({"ETH": "0.0"})", "The exchange has no mid price for ETH on testnet. Nothing was sent."},
        {META, R"({"ETH": "abc"})", "The exchange has no mid price for ETH on testnet. Nothing was sent."},
        {R"({"universe": [{"name": "ETH", "szDecimals": 4}]})", R"({"ETH": "0.0000001"})",
         "The order price 0.0 is not a positive number. Nothing was sent."},
        {R"({"universe": [{"name": "ETH"}]})", MIDS,
         "The exchange's answer has an unexpected shape: the market list gives no size decimals for ETH. "
         "Nothing was sent."},
        {R"({"universe": [{"name": "ETH", "szDecimals": 9}]})", MIDS,
         "The exchange lists ETH with 9 size decimals, which this program cannot price. Nothing was sent."},
        {R"([])", MIDS, "The exchange's answer has an unexpected shape: the market list has no universe list. "
                        "Nothing was sent."},
        {META, "not json",
         "The exchange's answer is not valid JSON (parse error at line 1, column 2: syntax error while parsing value - "
         "invalid literal; last read: 'no'). Nothing was sent."},
        {META, std::string(65, '[') + std::string(65, ']'),
         "The exchange's answer is nested more than 64 levels deep. Nothing was sent."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The kept list is dropped, so this case's own META is read and not one kept from an
        // earlier case.
        exchange::forget_markets();
        FakeHttp http;
        http.on("/info", META_ASKED, 200, c.meta);
        http.on("/info", MIDS_ASKED, 200, c.mids);
        http.on("/exchange", "", 200, FILLED);
        EXPECT_EQ(failure_of([] {
                      (void)broker::send_open(config_for("testnet"), secrets_with(KEY), proposal("long", "ETH", 1.0));
                  }),
                  c.message);
        EXPECT_TRUE(to_path(http.requests(), "/exchange").empty());
    }
}

// A 500 on the mid read becomes a NotReady saying nothing was sent, while the market list read
// succeeds.
TEST_F(Broker, AFailedReadIsNotReadyAndSendsNoOrder) {
    fake.on("/info", META_ASKED, 200, META);
    fake.on("/info", MIDS_ASKED, 500, "upstream busy");
    fake.on("/exchange", "", 200, FILLED);
    try {
        (void)broker::send_open(config_for("testnet"), secrets_with(KEY), proposal("long", "ETH", 0.05));
        ADD_FAILURE() << "sent";
    } catch (const NotReady& e) {
        EXPECT_STREQ(e.what(), "The exchange is not answering (500). Try again in a minute; nothing was sent.");
    }
    FakeHttp down;
    // A transport that throws on every read: its text is passed on with ". Nothing was sent."
    // added.
    down.on("/info", "", [](const HttpRequest&) -> HttpResponse {
        throw std::runtime_error("Could not reach api.hyperliquid-testnet.xyz: Timeout was reached (after 20000 ms)");
    });
    EXPECT_EQ(failure_of([] {
                  (void)broker::send_close(config_for("testnet"), secrets_with(KEY), "ETH", std::nullopt);
              }),
              "Could not reach api.hyperliquid-testnet.xyz: Timeout was reached (after 20000 ms). Nothing was sent.");
    EXPECT_TRUE(to_path(fake.requests(), "/exchange").empty());
    EXPECT_TRUE(to_path(down.requests(), "/exchange").empty());
}

// A reduce-only close needs the position, a mid and the market list, nothing
// else: with the spot balance, the account's mode, the market contexts and
// the wallet's role all answering 502, the close goes out (reading none of
// the first three) while an open is refused by the role it could not read.
TEST_F(Broker, ACloseGoesWhenTheReadsItDoesNotNeedFail) {
    // The home folder and the kept wallet roles are cleared, so the guard must read the role
    // through this fake.
    testing::clear_home();
    wallet_guard::_forget_roles();
    // These 502 rules are added before script(), so for their request bodies they match first.
    for (const char* unneeded : {"spotClearinghouseState", "userAbstraction", "metaAndAssetCtxs", "userRole"}) {
        fake.on("/info", unneeded, 502, "Bad Gateway");
    }
    script();
    const Json config = config_for("testnet");
    const Json secrets = secrets_with(KEY);

    wallet_guard::WalletGuard close_guard(config, secrets);
    broker::Ticket close;
    close.by = "page";
    // The ticket's check runs the guard before the order goes out. For a close, require_for_close
    // lets it through even though the role read failed.
    close.check = [&](double) { close_guard.require_for_close(); };
    EXPECT_EQ(broker::send_close(config, secrets, "ATOM", std::nullopt, 1.0, nullptr, close), Json::parse(FILLED));
    ASSERT_EQ(to_path(fake.requests(), "/exchange").size(), 1u);
    for (const HttpRequest& r : fake.requests()) {
        // The role read is left out of this check: the guard may ask for it, but the close must
        // not need the other three.
        for (const char* unneeded : {"spotClearinghouseState", "userAbstraction", "metaAndAssetCtxs"}) {
            EXPECT_EQ(r.body.find(unneeded), std::string::npos) << r.body;
        }
    }

    wallet_guard::WalletGuard open_guard(config, secrets);
    broker::Ticket open;
    open.by = "page";
    // An open uses require(), which refuses when the role could not be read.
    open.check = [&](double) { open_guard.require(); };
    EXPECT_EQ(failure_of([&] { (void)broker::send_open(config, secrets, proposal("long", "ETH", 0.05), open); }).rfind(
                  "Varnel could not confirm that this key is an API wallet of your account (", 0),
              0u);
    EXPECT_EQ(to_path(fake.requests(), "/exchange").size(), 1u) << "the open sent nothing";
    // Cleared again, so later tests do not see roles kept from here.
    wallet_guard::_forget_roles();
}

// On a full disk a close still goes out, its intent and outcome kept in
// memory and written in order when the disk has room; an open is refused
// before anything is sent.
TEST_F(Broker, OnAFullDiskACloseGoesAndAnOpenIsRefused) {
    testing::clear_home();
    script();
    auto full = std::make_shared<bool>(true);
    // The log's write step is replaced for this scope. The shared flag lets the test free the disk
    // after the step is installed.
    const order_log::ScopedWriteStep disk([full](const std::filesystem::path& file, const std::string& line) {
        if (*full) throw std::runtime_error("Could not write " + file.string() + ": No space left on device.");
        append_file(file, line);
    });

    EXPECT_EQ(broker::send_close(config_for("testnet"), secrets_with(KEY), "ATOM", std::nullopt), Json::parse(FILLED));
    ASSERT_EQ(to_path(fake.requests(), "/exchange").size(), 1u);
    // The close's log lines are held in memory, waiting to be written.
    EXPECT_TRUE(order_log::pending_since().has_value());

    const std::string refusal = failure_of(
        [] { (void)broker::send_open(config_for("testnet"), secrets_with(KEY), proposal("long", "ETH", 0.05)); });
    // The open needs its intent on disk first, so the write failure refuses it and its text is
    // kept inside the refusal.
    EXPECT_EQ(refusal.rfind("The order could not be written to the order log first (Could not write ", 0), 0u) << refusal;
    EXPECT_TRUE(refusal.ends_with("No space left on device.). Nothing was sent.")) << refusal;
    EXPECT_EQ(to_path(fake.requests(), "/exchange").size(), 1u) << "the open sent nothing";

    *full = false;
    // flush_pending writes the held lines in order once writes succeed.
    EXPECT_TRUE(order_log::flush_pending());
    EXPECT_EQ(order_log::pending_since(), std::nullopt);
    const std::vector<Json> lines = order_log::read_all();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["event"], "intent");
    EXPECT_EQ(lines[0]["side"], "close");
    EXPECT_EQ(lines[1]["event"], "outcome");
    EXPECT_EQ(lines[1]["fate"], "answered");
    EXPECT_EQ(lines[1]["cloid"], lines[0]["cloid"]);
}

// Once the order has left, a failure must say it may have arrived, unless the transport reports it
// was never sent, or the exchange refused it outright. The fate is the log's outcome, when one is
// written.
TEST_F(Broker, AfterTheOrderLeftAFailureSaysItMayHaveReachedTheExchange) {
    struct Case {
        std::function<HttpResponse(const HttpRequest&)> answer;
        bool not_ready;
        std::string message;
        const char* fate = nullptr;  // the order log's outcome; none: the answer was lost
    };
    const auto fails_with = [](std::string text) {
        return [text](const HttpRequest&) -> HttpResponse { throw std::runtime_error(text); };
    };
    const std::vector<Case> cases = {
        {fails_with("Could not reach api.hyperliquid-testnet.xyz: Timeout was reached (after 20000 ms)"), false,
         "The order may or may not have reached the exchange: Could not reach api.hyperliquid-testnet.xyz: Timeout "
         "was reached (after 20000 ms); check your positions before sending again."},
        {fails_with("Could not reach api.hyperliquid-testnet.xyz: Send failed since rewinding of the data stream "
                    "failed."),
         false,
         "The order may or may not have reached the exchange: Could not reach api.hyperliquid-testnet.xyz: Send "
         "failed since rewinding of the data stream failed; check your positions before sending again."},
        {[](const HttpRequest&) -> HttpResponse {
             // HttpNotSent marks a failure before the order left, so it reads as NotReady and logs
             // "not sent".
             throw HttpNotSent("Could not reach api.hyperliquid-testnet.xyz: Couldn't connect to server");
         },
         true, "Could not reach api.hyperliquid-testnet.xyz: Couldn't connect to server. Nothing was sent.", "not sent"},
        {[](const HttpRequest&) { return HttpResponse{502, "Bad Gateway"}; }, false,
         "The order may or may not have reached the exchange: it answered with status 502 (Bad Gateway); check your "
         "positions before sending again."},
        {[](const HttpRequest&) { return HttpResponse{422, "Failed to deserialize the JSON body"}; }, false,
         "The exchange refused the order with status 422: Failed to deserialize the JSON body.", "refused"},
        {[](const HttpRequest&) { return HttpResponse{200, "<html>"}; }, false,
         "The order may or may not have been placed: the exchange's answer is not JSON (<html>); check your positions "
         "before sending again."},
        {[](const HttpRequest&) { return HttpResponse{200, std::string(65, '[') + std::string(65, ']')}; }, false,
         "The order may or may not have been placed: the exchange's answer is not JSON (" + std::string(65, '[') +
             std::string(65, ']') + "); check your positions before sending again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Each case starts with an empty order log, so lines[0] is this case's intent.
        testing::clear_home();
        FakeHttp http;
        http.on("/info", META_ASKED, 200, META);
        http.on("/info", MIDS_ASKED, 200, MIDS);
        http.on("/exchange", "", c.answer);
        bool not_ready = false;
        std::string text;
        std::string lost_cloid;
        std::int64_t lost_expiry = 0;
        try {
            (void)broker::send_open(config_for("testnet"), secrets_with(KEY), proposal("long", "ETH", 0.05));
        } catch (const NotReady& e) {
            not_ready = true;
            text = e.what();
        } catch (const broker::Unanswered& e) {
            text = e.what();
            lost_cloid = e.cloid();
            lost_expiry = e.expires_after();
        } catch (const std::runtime_error& e) {
            text = e.what();
        }
        EXPECT_EQ(text, c.message);
        EXPECT_EQ(not_ready, c.not_ready);
        const auto sent = to_path(http.requests(), "/exchange");
        // Whatever the failure, the order went out exactly once.
        ASSERT_EQ(sent.size(), 1u) << "never retried";
        const std::string cloid = Json::parse(sent[0].body)["action"]["orders"][0]["c"];
        const std::vector<Json> lines = order_log::read_all();
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(lines[0]["event"], "intent");
        EXPECT_EQ(lines[0]["cloid"], cloid);
        if (c.fate) {
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[1]["fate"], c.fate);
        } else {
            EXPECT_EQ(lines.size(), 1u) << "the one who settles it writes its outcome";
            EXPECT_EQ(lost_cloid, cloid);
            // The expiry carried in the error matches the one the order was signed with.
            EXPECT_EQ(lost_expiry, Json::parse(sent[0].body)["expiresAfter"]) << "what settling waits for";
        }
    }
}

// A close with no ticket is logged as the watcher's. The order handler counts the log's lines at
// send time, which shows the intent is written before the order leaves.
TEST_F(Broker, ACloseThatNamesNoSenderIsTheWatchersAndIsLoggedBeforeItLeaves) {
    testing::clear_home();
    fake.on("/info", META_ASKED, 200, META);
    fake.on("/info", MIDS_ASKED, 200, MIDS);
    fake.on("/info", "clearinghouseState", 200, STATE);
    std::vector<std::size_t> lines_when_sent;
    fake.on("/exchange", "", [&](const HttpRequest&) {
        lines_when_sent.push_back(order_log::read_all().size());
        return HttpResponse{200, FILLED};
    });
    (void)broker::send_close(config_for("testnet"), secrets_with(KEY), "ATOM", std::nullopt);
    ASSERT_EQ(lines_when_sent, std::vector<std::size_t>{1}) << "the intent is on disk before the order leaves";
    const std::vector<Json> lines = order_log::read_all();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["by"], "watcher");
    EXPECT_EQ(lines[0]["side"], "close");
    EXPECT_EQ(lines[0]["coin"], "ATOM");
    // The full 0.45 short is closed by a buy.
    EXPECT_EQ(lines[0]["size"], 0.45);
    EXPECT_EQ(lines[0]["is_buy"], true);
    // The expiry the order was signed with, a new last key of the intent.
    const Json sent = Json::parse(to_path(fake.requests(), "/exchange").at(0).body);
    EXPECT_EQ(sent["expiresAfter"], sent["nonce"].get<std::uint64_t>() + 25000);
    EXPECT_EQ(lines[0]["expires_after"], sent["expiresAfter"]);
    // The log keeps key order, so "event" stays first and the signed expiry is appended last.
    EXPECT_EQ(lines[0].items().begin().key(), "event");
    EXPECT_EQ((--lines[0].end()).key(), "expires_after");
    EXPECT_EQ(lines[1]["fate"], "answered");
    EXPECT_EQ(lines[1]["answer"], Json::parse(FILLED));
}

// An answer that rejects or refuses the order is a normal answer. It is returned, not thrown.
TEST_F(Broker, AnAnswerThatRejectsTheOrderIsReturnedUnchanged) {
    const std::string rejected =
        R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"error": "Order must have minimum value of $10."}]}}})";
    const std::string refused = R"({"status": "err", "response": "User or API Wallet 0xabc does not exist."})";
    for (const std::string& body : {rejected, refused}) {
        FakeHttp http;
        http.on("/info", META_ASKED, 200, META);
        http.on("/info", MIDS_ASKED, 200, MIDS);
        http.on("/exchange", "", 200, body);
        EXPECT_EQ(broker::send_open(config_for("testnet"), secrets_with(KEY), proposal("long", "ETH", 0.001)),
                  Json::parse(body));
    }
}

// ---- rounds of outside calls ----

// Holds each read until `size` reads wait together, then lets them all go.
// Reads sent one after another never fill it: each gives up after a while and
// the round is marked as not formed, so the test fails instead of hanging.
class Round {
public:
    // size_ is how many joins must wait together before the round counts as formed.
    explicit Round(int size) : size_(size) {}
    // Each join counts itself in. The one that brings the count to size_ marks the round formed
    // and wakes the rest. Once formed stays true, later joins pass at once.
    void join() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        if (waiting_ >= size_) {
            formed_ = true;
            changed_.notify_all();
        } else {
            // The 10 s limit keeps reads sent one at a time from hanging. The first waits it out
            // and goes on, with formed still false.
            changed_.wait_for(lock, 10s, [this] { return formed_; });
        }
        // Counted out only on leaving, so a waiter stays counted while it waits.
        --waiting_;
    }
    bool formed() {
        std::lock_guard lock(mutex_);
        return formed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const int size_;
    int waiting_ = 0;
    bool formed_ = false;
};

// Reads answered through a Round, orders straight away.
void script_round(FakeHttp& http, Round& round) {
    // Each read rule holds its answer in the round. Both the round and the fake are captured by
    // reference, so the round must outlive every call made through this fake.
    for (const auto& [asked, answer] : std::vector<std::pair<std::string, std::string>>{
             {META_ASKED, META}, {MIDS_ASKED, MIDS}, {"clearinghouseState", STATE}}) {
        http.on("/info", asked, [&round, answer = answer](const HttpRequest&) {
            round.join();
            return HttpResponse{200, answer};
        });
    }
    http.on("/exchange", "", 200, FILLED);
}

// Every read came before the order: the order is the second and last round.
void expect_reads_then_order(const std::vector<HttpRequest>& requests, std::size_t reads) {
    // The count includes the order, which must come last after the given number of reads.
    ASSERT_EQ(requests.size(), reads + 1);
    for (std::size_t i = 0; i < reads; ++i) EXPECT_NE(requests[i].url.find("/info"), std::string::npos);
    EXPECT_NE(requests.back().url.find("/exchange"), std::string::npos);
}

// Round(2) forms only if the market list and mid reads are in flight at the same time.
TEST_F(Broker, AColdOpenReadsTheMarketListAndTheMidInOneRound) {
    Round round(2);
    script_round(fake, round);
    (void)broker::send_open(config_for("testnet"), secrets_with(KEY), proposal("long", "ETH", 0.05));
    EXPECT_TRUE(round.formed()) << "the market list and the mid were read one after the other";
    expect_reads_then_order(fake.requests(), 2);
}

// The first open keeps testnet's market list. After it, each open reads only the mid, and a close
// reads the mid and the state: 2 + 3 = 5 requests. Round(1) never holds.
TEST_F(Broker, AWarmOpenReadsOnlyTheMid) {
    script();
    (void)broker::send_open(config_for("testnet"), secrets_with(KEY), proposal("long", "ETH", 0.05));
    FakeHttp warm;
    Round round(1);
    script_round(warm, round);
    (void)broker::send_open(config_for("testnet"), secrets_with(KEY), proposal("short", "BTC", 0.001));
    (void)broker::send_close(config_for("testnet"), secrets_with(KEY), "ATOM", std::nullopt);
    const auto requests = warm.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].body, MIDS_ASKED);
    EXPECT_NE(requests[1].url.find("/exchange"), std::string::npos);
    for (const auto& r : requests) EXPECT_NE(r.body, META_ASKED) << "the market list is kept per network";
    // The other network has a list of its own.
    (void)broker::send_open(config_for("mainnet"), secrets_with(KEY), proposal("long", "ETH", 0.05));
    const auto later = warm.requests();
    ASSERT_EQ(later.size(), 8u);
    EXPECT_EQ(std::count_if(later.begin() + 5, later.end(), [](const HttpRequest& r) { return r.body == META_ASKED; }),
              1);
}

// Cold, the position, the mid and the market list must form one round of three. Warm, the list is
// kept and the other two form a round of two.
TEST_F(Broker, ACloseReadsThePositionAndTheMidInOneRound) {
    Round cold_round(3);  // the market list as well
    script_round(fake, cold_round);
    (void)broker::send_close(config_for("testnet"), secrets_with(KEY), "ATOM", std::nullopt);
    EXPECT_TRUE(cold_round.formed()) << "the position, the mid and the market list were not read together";
    expect_reads_then_order(fake.requests(), 3);

    Round warm_round(2);
    FakeHttp warm;
    script_round(warm, warm_round);
    (void)broker::send_close(config_for("testnet"), secrets_with(KEY), "ATOM", std::nullopt);
    EXPECT_TRUE(warm_round.formed()) << "the position and the mid were read one after the other";
    expect_reads_then_order(warm.requests(), 2);
}

// A mid from the price stream under a second old prices the order: the order
// is then the only round. Anything older, or of another network, is read.
TEST_F(Broker, AStreamedMidUnderASecondOldSparesTheRoundThatReadsTheMid) {
    // The first open keeps the market list, so each case below needs at most the mid and the
    // order.
    script();
    (void)broker::send_open(config_for("testnet"), secrets_with(KEY), proposal("long", "ETH", 0.05));
    ManualClock clock;
    live_mids::_use_clock(&clock);
    // Restores the real clock and clears the streamed mids however the test ends, so later tests
    // read the exchange again.
    struct RealAgain {
        ~RealAgain() {
            live_mids::_use_clock(nullptr);
            live_mids::_forget();
        }
    } real_again;
    struct Case {
        const char* what;
        std::int64_t age_ms;
        const char* network;
        const char* coin;
        bool streamed;
    };
    const Case cases[] = {
        {"just streamed", 0, "testnet", "ETH", true},
        {"999 ms old", 999, "testnet", "ETH", true},
        {"a second old", 1000, "testnet", "ETH", false},
        {"streamed for the other network", 0, "mainnet", "ETH", false},
        {"no usable streamed value", 0, "testnet", "BTC", false},
    };
    for (const Case& c : cases) {
        FakeHttp http;
        http.on("/info", META_ASKED, 200, META);
        http.on("/info", MIDS_ASKED, 200, MIDS);
        http.on("/exchange", "", 200, FILLED);
        // Stored at the clock's current time and then aged by the case. The clock only moves
        // forward across cases, so the value is put again each time.
        live_mids::put("testnet", Json::parse(R"({"ETH": "2000.0", "BTC": "bad"})"));
        clock.advance(std::chrono::milliseconds(c.age_ms));
        (void)broker::send_open(config_for(c.network), secrets_with(KEY), proposal("long", c.coin, 0.05));
        const auto requests = http.requests();
        const bool read_mids = std::any_of(requests.begin(), requests.end(),
                                           [](const HttpRequest& r) { return r.body == MIDS_ASKED; });
        EXPECT_EQ(read_mids, !c.streamed) << c.what;
        if (c.streamed) {
            ASSERT_EQ(requests.size(), 1u) << c.what;
            // 2000.0 * 1.01, from the stream rather than the exchange's 1903.95
            EXPECT_NE(requests[0].body.find(R"("p":"2020")"), std::string::npos) << c.what;
        }
    }
}

// NEW is absent from the kept list, so the list is read again. NEW takes index 1 in the new list
// and 1 size decimal: size "10", price 2.5 × 1.01 = 2.525.
TEST_F(Broker, APerpMissingFromTheKeptListMakesItReadAgain) {
    script();
    (void)broker::send_open(config_for("testnet"), secrets_with(KEY), proposal("long", "ETH", 0.05));
    FakeHttp listed;
    listed.on("/info", META_ASKED, 200, R"({"universe": [{"name": "BTC", "szDecimals": 5}, {"name": "NEW", "szDecimals": 1}]})");
    listed.on("/info", MIDS_ASKED, 200, R"({"NEW": "2.5"})");
    listed.on("/exchange", "", 200, FILLED);
    (void)broker::send_open(config_for("testnet"), secrets_with(KEY), proposal("long", "NEW", 10.0));
    const auto requests = listed.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests.back().body.find(R"({"a":1,"b":true,"p":"2.525","s":"10",)"), std::string::npos)
        << requests.back().body;
}

}  // namespace
}  // namespace varnel::broker_test

namespace varnel::broker_test {
namespace {

// A click's open and the stop watcher's close signed at the same time, from
// two threads, as they may be now that the watcher never waits for the desk:
// the exchange keeps a signer's nonces unique, so two orders with one nonce
// would lose one of them. Each round holds both orders at the fake exchange
// until both have arrived, so that they were surely signed side by side.
TEST_F(Broker, TwoOrdersSignedAtOnceFromTwoThreadsCarryUniqueRisingNonces) {
    // Each round sends an open from one thread and a close from the other. The exchange handler
    // holds both until the pair is in, so the two orders were signed side by side.
    testing::clear_home();
    fake.on("/info", META_ASKED, 200, META);
    fake.on("/info", MIDS_ASKED, 200, MIDS);
    fake.on("/info", "clearinghouseState", 200, STATE);
    std::mutex mutex;
    std::condition_variable arrived;
    int in_round = 0;
    int round = 0;
    // The second arrival in a round resets the count, moves the round on and wakes its partner.
    // Each call waits until the round it joined has moved on.
    fake.on("/exchange", "", [&](const HttpRequest&) {
        std::unique_lock lock(mutex);
        const int mine = round;
        if (++in_round == 2) {
            in_round = 0;
            ++round;
            arrived.notify_all();
        }
        arrived.wait(lock, [&] { return round != mine; });
        return HttpResponse{200, FILLED};
    });

    constexpr int ROUNDS = 20;
    for (int i = 0; i < ROUNDS; ++i) {
        // The open runs on its own thread while the close runs here; join ends the round before
        // the next begins.
        std::thread click([] {
            (void)broker::send_open(config_for("testnet"), secrets_with(KEY), proposal("long", "ETH", 0.05),
                                    broker::Ticket{"page", "", nullptr, {}});
        });
        (void)broker::send_close(config_for("testnet"), secrets_with(KEY), "ATOM", std::nullopt);
        click.join();
    }

    const std::vector<HttpRequest> orders = to_path(fake.requests(), "/exchange");
    // Two orders per round, every one of them answered.
    ASSERT_EQ(orders.size(), 2u * ROUNDS);
    std::vector<std::uint64_t> nonces;
    for (const HttpRequest& order : orders) {
        const Json body = Json::parse(order.body);
        const std::uint64_t nonce = body["nonce"].get<std::uint64_t>();
        // Signed over the nonce it carries: the signature is the one for that body.
        EXPECT_EQ(order.body, exchange::signed_body(Wallet::from_hex(KEY), body["action"], nonce, false,
                                                     body["expiresAfter"].get<std::uint64_t>()));
        nonces.push_back(nonce);
    }
    std::vector<std::uint64_t> sorted = nonces;
    std::sort(sorted.begin(), sorted.end());
    // Sorted, any repeated nonce sits next to its twin.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a nonce used twice";
    // Rising process-wide: every round's two nonces lie above the rounds before.
    for (int i = 1; i < ROUNDS; ++i) {
        // Orders are recorded as they arrive, two per round, so the pair at 2i and 2i + 1 is round
        // i.
        const auto before = std::max(nonces[2 * i - 2], nonces[2 * i - 1]);
        EXPECT_GT(std::min(nonces[2 * i], nonces[2 * i + 1]), before) << "round " << i;
    }
}

}  // namespace
}  // namespace varnel::broker_test
