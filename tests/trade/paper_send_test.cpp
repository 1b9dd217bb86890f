// Paper trading through the real send path: the proposal, the send, the
// records and the close, with the fake exchange checked for orders.
#include <gtest/gtest.h>

#include "commit_fixture.h"
#include "exchange/exchange_client.h"
#include "records/order_log.h"
#include "records/paper_book.h"
#include "trade/engine.h"
#include "trade/paper_fill.h"

namespace varnel::paper_send_test {
namespace {
using namespace commit_testing;

// Mainnet's SOL book: asks from 150, bids from 149.9.
const std::string SOL_BOOK = R"({"coin": "SOL", "time": 1, "levels": [
    [{"px": "149.9", "sz": "5", "n": 1}, {"px": "149.0", "sz": "50", "n": 3}],
    [{"px": "150.0", "sz": "1", "n": 1}, {"px": "150.5", "sz": "1", "n": 2}, {"px": "151.0", "sz": "10", "n": 1},
     {"px": "152.0", "sz": "100", "n": 1}]]})";

// Paper trading is on with a 2,500 balance and no secrets, and the fake exchange answers l2Book
// from the book member, which a test may replace; the handler copies it under the script lock that
// tests also take to change it.
class PaperSendTest : public CommitTest {
protected:
    void SetUp() override {
        CommitTest::SetUp();
        settings([](Json& config) { config["paper"] = Json{{"enabled", true}, {"balance", 2500}}; });
        store::save_secrets(Json::object());  // no key at all
        http.on("/info", "l2Book", [this](const HttpRequest&) {
            std::lock_guard lock(script);
            return HttpResponse{200, book};
        });
    }
    std::string book = SOL_BOOK;  // mainnet's book as the fake exchange answers it, under `script`
    // Counts requests to /exchange, where orders are posted; each test expects none.
    std::size_t exchange_requests() const {
        std::size_t count = 0;
        for (const auto& r : http.requests()) count += r.url.ends_with("/exchange") ? 1 : 0;
        return count;
    }
};

TEST_F(PaperSendTest, ASendAndACloseFillOnPaperAndNothingReachesTheExchange) {
    // Equity comes from the paper balance; 1% of 2,500 is 25, spread over the 10 between the 150
    // ask and the stop, so the size is 2.5.
    const Json proposal = plan("long SOL stop 140 risk 1%");
    ASSERT_EQ(proposal["ready"], true) << proposal["blocked"];
    EXPECT_EQ(proposal["equity"], 2500.0);
    ASSERT_EQ(proposal["size"], 2.5);

    const Json answer = send();
    ASSERT_EQ(answer["ok"], true) << answer;
    const Json& filled = answer["result"]["exchange"]["response"]["data"]["statuses"][0]["filled"];
    EXPECT_EQ(filled["totalSz"], "2.5");
    // 1 at 150, 1 at 150.5, 0.5 at 151.
    EXPECT_EQ(filled["avgPx"], "150.4");
    // The hidden stop is recorded for the paper position just as for a real one.
    EXPECT_EQ(stops::all_stops().size(), 1u);
    // The body recorded for SOL must carry the paper note on a line of its own.
    const std::string body = only_body("SOL");
    EXPECT_NE(body.find("\npaper trade: nothing was sent to the exchange"), std::string::npos) << body;

    // The position is read back from what was saved, not from the send's answer.
    paper::Book book = paper::load(Json::object());
    ASSERT_EQ(book.positions.size(), 1u);
    EXPECT_DOUBLE_EQ(book.positions[0].size, 2.5);
    EXPECT_DOUBLE_EQ(book.positions[0].entry, 150.4);
    EXPECT_NEAR(book.fees, 2.5 * 150.4 * paper::TAKER_FEE, 1e-9);

    // The order log holds the intent for the paper account.
    const std::string log = read_file(order_log::path());
    EXPECT_NE(log.find(R"("account": "paper")"), std::string::npos) << log;

    // The close sells 2.5 into the bids, all within the 5 at 149.9, so it realizes (149.9 - 150.4)
    // × 2.5 = -1.25, and the hidden stop goes with the position.
    const Json close = plan("close SOL");
    ASSERT_EQ(close["ready"], true) << close["blocked"];
    const Json closed = send();
    ASSERT_EQ(closed["ok"], true) << closed;
    book = paper::load(Json::object());
    EXPECT_TRUE(book.positions.empty());
    EXPECT_NEAR(book.realized, (149.9 - 150.4) * 2.5, 1e-9);
    EXPECT_NEAR(book.balance, 2500 + book.realized - book.fees, 1e-9);
    EXPECT_TRUE(stops::all_stops().empty());

    EXPECT_EQ(exchange_requests(), 0u);
}

TEST_F(PaperSendTest, AnOrderLargerThanTheBookFillsWhatTheBoundAllows) {
    {
        std::lock_guard lock(script);
        // Only 1 SOL is offered at 150.0, and the next ask of 151.6 lies past 1% above the 149.95
        // mid (151.4495), so the send fills 1 of the 10 proposed and books only that.
        book = R"({"levels": [[{"px": "149.9", "sz": "1", "n": 1}], [{"px": "150.0", "sz": "1", "n": 1},
                   {"px": "151.6", "sz": "100", "n": 1}]]})";
    }
    // Risk 4% of 2,500 at a stop 10 away: 10 SOL, of which the book holds 1 within 1% of the mid.
    settings([](Json& config) {
        config["paper"] = Json{{"enabled", true}, {"balance", 2500}};
        config["guardrails"]["max_position_usd"] = 100000;
        config["guardrails"]["max_leverage"] = 10;
    });
    const Json proposal = plan("long SOL stop 140 risk 4%");
    ASSERT_EQ(proposal["ready"], true) << proposal["blocked"];
    ASSERT_EQ(proposal["size"], 10.0);
    const Json answer = send();
    ASSERT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(answer["result"]["exchange"]["response"]["data"]["statuses"][0]["filled"]["totalSz"], "1");
    EXPECT_DOUBLE_EQ(paper::load(Json::object()).positions.at(0).size, 1.0);
    EXPECT_EQ(exchange_requests(), 0u);
}

TEST_F(PaperSendTest, AProposalShownOnPaperIsNeverSentForReal) {
    // With a key stored and a FILLED answer scripted, the zero count at the end rests on the two
    // refusals, not on a missing key.
    store::save_secrets(Json{{"api_wallet_key", KEY}});
    account("2500.0");
    exchange_answers(FILLED);
    // Back to testnet: the proposal was shown for mainnet's prices.
    ASSERT_EQ(plan("long SOL stop 140 risk 1%")["ready"], true);
    // settings() with no change brings back the fixture's defaults: testnet, with paper off.
    settings();
    EXPECT_EQ(refusal_of([&] { (void)send(); }).what(),
              std::string("This trade was shown for mainnet, but Varnel is now set to testnet. Show the trade again."));
    // Back to mainnet: the proposal was made for the paper account.
    settings([](Json& config) { config["paper"] = Json{{"enabled", true}, {"balance", 2500}}; });
    ASSERT_EQ(plan("long SOL stop 140 risk 1%")["ready"], true);
    // Mainnet without paper is a different account from the one the proposal was made for, and the
    // refusal names both.
    settings([](Json& config) { config["network"] = "mainnet"; });
    const std::string refusal = refusal_of([&] { (void)send(); }).what();
    EXPECT_NE(refusal.find("(paper then, " + ACCOUNT + " now)"), std::string::npos) << refusal;
    EXPECT_EQ(exchange_requests(), 0u);
}

TEST_F(PaperSendTest, AtStartAPaperOrderLeftWithoutItsOutcomeIsSettledFromThePaperAccountAlone) {
    const std::string filled = "0x000000000000000000000000000000a1";
    const std::string never = "0x000000000000000000000000000000b2";
    // Two paper intents are logged; only the first is then booked and remembered, which is the
    // state a crash between booking and the outcome line leaves.
    for (const std::string& cloid : {filled, never}) {
        const Json trade = Json{{"side", "long"}, {"coin", "SOL"}, {"entry", 150.0}, {"size", 2.5}, {"stop", 140.0},
                                {"take_profit", nullptr}, {"network", "mainnet"}};
        order_log::write_intent(Json{{"cloid", cloid}, {"by", "page"}, {"network", "mainnet"}, {"account", "paper"},
                                     {"coin", "SOL"}, {"side", "long"}, {"is_buy", true}, {"size", 2.5},
                                     {"stop", 140.0}, {"take_profit", nullptr}, {"trade", trade}});
    }
    // The crash came after the fill was booked and before its outcome line.
    paper::Book book = paper::fresh(2500);
    (void)paper::book_fill(book, "SOL", 2.5, 150.4, 0.17, 0);
    // remember_fill keeps the exchange-shaped answer under the client order id, so recovery can
    // find the fill in the paper book.
    paper::remember_fill(book, filled, paper::exchange_answer(paper::Fill{2.5, 150.4, 0.17}, filled, 5, 2));
    paper::save(book);

    // The count of 2 matches the two intents left without an outcome.
    EXPECT_EQ(engine::recover_orders(order_log::read_all(), order_fate::reading_on), 2);
    const std::string body = only_body("SOL");
    EXPECT_NE(body.find("the paper account holds its fill (client order id " + filled + ")"), std::string::npos) << body;
    EXPECT_NE(body.find("\npaper trade: nothing was sent to the exchange"), std::string::npos) << body;
    EXPECT_EQ(body.find(never), std::string::npos) << "an order the paper account never booked did not fill";
    EXPECT_EQ(stops::all_stops().size(), 1u);
    // Not even /info is queried: the saved paper book alone decides each outcome.
    EXPECT_TRUE(http.requests().empty()) << "nothing is asked of the exchange about a paper order";
}

TEST_F(PaperSendTest, TheOrderClientItselfRefusesToSignOnPaper) {
    store::save_secrets(Json{{"api_wallet_key", KEY}});
    exchange_answers(FILLED);
    // The Client is built with a key and the testnet URL, but with paper on in the settings,
    // market_open throws PAPER_REFUSAL and no request is made.
    const exchange::Client client(Wallet::from_hex(KEY), "https://api.hyperliquid-testnet.xyz", "testnet", ACCOUNT);
    EXPECT_EQ(failure_of([&] { (void)client.market_open("SOL", true, 1.0, 0.01); }), exchange::PAPER_REFUSAL);
    EXPECT_EQ(exchange_requests(), 0u);
}

}  // namespace
}  // namespace varnel::paper_send_test
