// The broker's stop on the exchange, its cancel and the open-orders read,
// against the in-process fake transport.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/market_list.h"
#include "exchange/signing.h"
#include "platform/eth_key.h"
#include "records/order_log.h"
#include "support.h"
#include "trade/broker.h"

namespace varnel::broker_backstop_test {
namespace {

using testing::FakeHttp;

// The key signs the orders and rebuilds the expected signed body in the same test, so both sides
// use the same wallet.
const std::string KEY = "0x0123456789012345678901234567890123456789012345678901234567890123";
// The configured account; read_open_orders must send exactly this as the user.
const std::string ACCOUNT = "0x1d9470d4b963f552e6f671a81619d395877bf409";
// The asset index on the wire is the position in this universe (BTC 0, ETH 1), and szDecimals sets
// how sizes are cut and prices rounded.
const std::string META = R"({"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40},
    {"name": "ETH", "szDecimals": 4, "maxLeverage": 25}]})";
// BTC's mid of 60000 is what the past-stop test compares triggers against.
const std::string MIDS = R"({"BTC": "60000.0", "ETH": "1903.95"})";
const std::string RESTING =
    R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":91}}]}}})";
const std::string CANCELLED = R"({"status":"ok","response":{"type":"cancel","data":{"statuses":["success"]}}})";

// Testnet here means every order is signed with the mainnet flag false, as the expected body is
// rebuilt.
Json config() { return Json{{"network", "testnet"}, {"account_address", ACCOUNT}}; }
Json secrets() { return Json{{"api_wallet_key", KEY}}; }

// Keeps only the signed /exchange posts, so the market-list and mid reads on /info never count as
// orders.
std::vector<HttpRequest> posted(const FakeHttp& fake) {
    std::vector<HttpRequest> out;
    for (const auto& r : fake.requests()) {
        if (r.url.ends_with("/exchange")) out.push_back(r);
    }
    return out;
}

// The order log's lines for one client order id, in the order they were written.
std::vector<Json> lines_of(const std::string& cloid) {
    std::vector<Json> out;
    for (const Json& line : order_log::read_all()) {
        if (line.value("cloid", "") == cloid) out.push_back(line);
    }
    return out;
}

// Each test starts with an empty home folder, so the order log holds only its own lines. It also
// drops the kept market list, so META is read again through this test's fake.
class BrokerBackstop : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_home();
        exchange::forget_markets();
        fake.on("/info", R"("meta")", 200, META);
        fake.on("/info", R"("allMids")", 200, MIDS);
    }
    FakeHttp fake;
};

// A long's stop sells (is_buy false), reduce-only, as a market trigger. Size 0.0100004 is cut to
// "0.01", and the trigger 58500.4 goes out as 58500. The limit "p" lies 10% beyond the trigger in
// the order's direction: 58500 × 0.9 = 52650.
TEST_F(BrokerBackstop, ALongsBackstopIsAReduceOnlySellStopSignedAndLoggedLikeEveryOrder) {
    fake.on("/exchange", "", 200, RESTING);
    broker::Ticket ticket;
    ticket.cloid = "0x000000000000000000000000000000cd";
    double trigger = 0;
    const Json answer =
        broker::place_backstop(config(), secrets(), "BTC", false, 0.0100004, 58500.4, ticket, &trigger);
    EXPECT_EQ(answer, Json::parse(RESTING));
    // The out-parameter receives the trigger after rounding, not the 58500.4 that was asked for.
    EXPECT_EQ(trigger, 58500) << "the trigger as it went out, on the market's price steps";

    const auto orders = posted(fake);
    ASSERT_EQ(orders.size(), 1u);
    // send_once asks the transport never to re-send, as for every order.
    EXPECT_TRUE(orders[0].send_once);
    const Json body = Json::parse(orders[0].body);
    const std::string action =
        R"({"type":"order","orders":[{"a":0,"b":false,"p":"52650","s":"0.01","r":true,"t":{"trigger":{"isMarket":true,"triggerPx":"58500","tpsl":"sl"}},"c":"0x000000000000000000000000000000cd"}],"grouping":"na"})";
    const std::uint64_t nonce = body["nonce"].get<std::uint64_t>();
    EXPECT_EQ(body["expiresAfter"], nonce + 25000) << "a stop expires like every order";
    // Rebuilding the body from the nonce the request carried makes this exact, signature and key
    // order included.
    EXPECT_EQ(orders[0].body,
              exchange::signed_body(Wallet::from_hex(KEY), Json::parse(action), nonce, false, nonce + 25000));

    const auto lines = lines_of(ticket.cloid);
    // One intent before sending and one outcome after the answer.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["event"], "intent");
    EXPECT_EQ(lines[0]["side"], "backstop");
    EXPECT_EQ(lines[0]["trigger"], 58500.0);
    EXPECT_EQ(lines[0]["size"], 0.01);
    EXPECT_EQ(lines[1]["fate"], order_log::FATE_ANSWERED);
    // With both lines present the order is settled, so _unsettled finds nothing to finish at a
    // later start.
    EXPECT_TRUE(order_log::_unsettled(order_log::read_all()).empty())
        << "a stop on the exchange leaves no records for a later start to write";
}

// A short's stop buys (ETH is asset 1) with its bound 10% above the trigger: 2000 × 1.1 = 2200.
TEST_F(BrokerBackstop, AShortsBackstopBuysAboveThePriceWithItsBoundAbove) {
    fake.on("/exchange", "", 200, RESTING);
    (void)broker::place_backstop(config(), secrets(), "ETH", true, 0.5, 2000, broker::Ticket{});
    const auto orders = posted(fake);
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_NE(orders[0].body.find(
                  R"({"a":1,"b":true,"p":"2200","s":"0.5","r":true,"t":{"trigger":{"isMarket":true,"triggerPx":"2000","tpsl":"sl"}})"),
              std::string::npos)
        << orders[0].body;
}

// Against BTC's mid of 60000, a sell stop at or above the mid and a buy stop at or below it would
// fire at once. Each is refused with status 400 before signing.
TEST_F(BrokerBackstop, AStopThePriceIsAlreadyPastIsRefusedBeforeAnythingIsSigned) {
    fake.on("/exchange", "", 200, RESTING);
    const struct {
        bool is_buy;
        double trigger;
    } cases[] = {{false, 60000}, {false, 61000}, {true, 60000}, {true, 59000}};
    for (const auto& c : cases) {
        const NotReady refused = testing::refusal_of(
            [&] { (void)broker::place_backstop(config(), secrets(), "BTC", c.is_buy, 0.01, c.trigger, {}); });
        EXPECT_EQ(refused.status(), 400) << refused.what();
        EXPECT_NE(std::string(refused.what()).find("is already past the stop at"), std::string::npos)
            << refused.what();
    }
    // No case reached the exchange, so every refusal happened before anything was sent.
    EXPECT_TRUE(posted(fake).empty());
}

// The cancel names the backstop by asset index and client order id, not by the exchange's order
// id. The given "page" is kept as the intent's "by".
TEST_F(BrokerBackstop, ACancelNamesTheBackstopsClientOrderIdAndIsLogged) {
    fake.on("/exchange", "", 200, CANCELLED);
    const std::string cloid = "0x000000000000000000000000000000ab";
    const Json answer = broker::cancel_backstop(config(), secrets(), "BTC", cloid, "page");
    // A "success" status counts as the backstop being gone.
    EXPECT_TRUE(broker::backstop_gone(answer));
    const auto orders = posted(fake);
    ASSERT_EQ(orders.size(), 1u);
    const Json body = Json::parse(orders[0].body);
    EXPECT_EQ(body["action"].dump(),
              R"({"type":"cancelByCloid","cancels":[{"asset":0,"cloid":"0x000000000000000000000000000000ab"}]})");
    // A cancel carries an expiry as an order does.
    EXPECT_TRUE(body["expiresAfter"].is_number());
    const auto lines = lines_of(cloid);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["side"], "cancel");
    EXPECT_EQ(lines[0]["by"], "page");
}

// A cancel ends the backstop on success, or when the exchange says the order was never placed,
// already canceled, or filled. A throttling error, an "err" answer or an empty status list leaves
// it standing.
TEST(BrokerBackstopAnswers, ACancelEndsTheBackstopWhenItSucceedsOrTheOrderIsGoneAlready) {
    const struct {
        const char* answer;
        bool gone;
    } cases[] = {
        {R"({"status":"ok","response":{"type":"cancel","data":{"statuses":["success"]}}})", true},
        {R"({"status":"ok","response":{"type":"cancel","data":{"statuses":[{"error":"Order was never placed, already canceled, or filled. asset=0"}]}}})",
         true},
        {R"({"status":"ok","response":{"type":"cancel","data":{"statuses":[{"error":"Too many cancels."}]}}})", false},
        {R"({"status":"err","response":"User or API Wallet does not exist."})", false},
        {R"({"status":"ok","response":{"type":"cancel","data":{"statuses":[]}}})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(broker::backstop_gone(Json::parse(c.answer)), c.gone) << c.answer;
}

// One /info request for frontendOpenOrders, with the configured account as user and an empty dex.
// The market list is not read for it.
TEST_F(BrokerBackstop, TheOpenOrdersAreAskedForTheConfiguredAccount) {
    fake.on("/info", "frontendOpenOrders", 200, "[]");
    EXPECT_EQ(broker::read_open_orders(config()), Json::array());
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Json::parse(requests[0].body),
              Json::parse(R"({"type":"frontendOpenOrders","user":")" + ACCOUNT + R"(","dex":""})"));
}

}  // namespace
}  // namespace varnel::broker_backstop_test
