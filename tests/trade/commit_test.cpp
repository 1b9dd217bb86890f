// Sending a trade: what a send writes, what stops it, and what a failure
// after the order leaves behind.
#include "commit_fixture.h"

#include "records/bindings.h"

namespace varnel::commit_test {
namespace {
using namespace commit_testing;

// --- what a send writes ---------------------------------------------------------

TEST_F(CommitTest, TheSolExampleSendsOneOrderAndWritesItsStopAndJournalEntry) {
    account("2500.0");
    exchange_answers(FILLED);
    const Json proposal = plan("long SOL stop 140 risk 1%");
    ASSERT_EQ(proposal["ready"], true) << proposal["blocked"];
    // With equity 2500, 1% risk is 25. From the entry 150 to the stop 140 is 10 per SOL, so the
    // size is 25 / 10 = 2.5.
    ASSERT_EQ(proposal["size"], 2.5);

    const Json answer = send();
    EXPECT_EQ(answer["ok"], true);
    // The exchange's answer is passed back as parsed, unchanged.
    EXPECT_EQ(answer["result"]["exchange"], Json::parse(FILLED));
    const Json stop = answer["result"]["hidden_stop"];
    EXPECT_EQ(stops::all_stops(), Json::array({stop}));
    // The hidden stop's id is 8 characters long.
    EXPECT_EQ(stop["id"].get<std::string>().size(), 8u);
    // substr(19) skips the opening brace and quoted id key, the 8-character id and its closing
    // quote, comma and space (8 + 8 + 3 = 19), leaving only the fields whose values are fixed.
    EXPECT_EQ(dump_line(stop).substr(19),
              R"("coin": "SOL", "side": "long", "size": 2.5, "stop": 140.0, "take_profit": null, "entry": 150.0})");

    // The journal writes the exchange's answer with single quotes and None. The stop and take
    // profit appear as kept on this computer, since neither is sent to the exchange.
    EXPECT_EQ(only_body("SOL"),
              "long SOL\n"
              "entry: 150.0\n"
              "size: 2.5\n"
              "stop on this computer: 140.0\n"
              "take profit on this computer: None\n"
              "The tight stop was not placed on the public order list.\n"
              "exchange: {'status': 'ok', 'response': {'type': 'order', 'data': {'statuses': [{'filled': "
              "{'totalSz': '2.5', 'avgPx': '150.1', 'oid': 77747314}}]}}}" +
                  last_order_line());

    const std::vector<Json> sent = orders();
    ASSERT_EQ(sent.size(), 1u);
    // One order, for asset 2 (SOL here), buying 2.5 for the long. r is false on an open, while the
    // closes below send r true.
    EXPECT_EQ(sent[0]["a"], 2);
    EXPECT_EQ(sent[0]["b"], true);
    EXPECT_EQ(sent[0]["s"], "2.5");
    EXPECT_EQ(sent[0]["r"], false);
    // Sending leaves the slot in place and still approved.
    EXPECT_EQ(slot()["approved"], true) << "the slot stays, approved";
}

TEST_F(CommitTest, WithoutStopOrTakeProfitNoHiddenStopIsRecorded) {
    account("10000.0");
    exchange_answers(FILLED);
    // A plan's stop sizes the trade; a proposal as the service holds it may
    // still carry none (a zero stop counts as none).
    Json proposal = plan("short ETH stop 3100 risk 1%");
    ASSERT_EQ(proposal["ready"], true) << proposal["blocked"];
    {
        // LAST() is changed while holding the desk lock, the same hold these tests use for other
        // session state.
        const session::DeskLockHold held;
        session::LAST()["stop"] = 0.0;
        session::LAST()["risk_pct"] = nullptr;  // sized without a stop, as the guardrails allow
    }
    const Json answer = send();
    // A zero stop and no take profit leave nothing to guard, so no hidden stop is recorded even
    // though the order filled. The journal still prints the stop as 0.0.
    EXPECT_EQ(answer["result"]["hidden_stop"], nullptr);
    EXPECT_EQ(stops::all_stops(), Json::array());
    EXPECT_NE(only_body("ETH").find("stop on this computer: 0.0\n"), std::string::npos);
    EXPECT_EQ(orders().at(0)["b"], false) << "a short sells";
}

TEST_F(CommitTest, ACloseSendsTheWholePositionAndPrintsSizeNone) {
    // A short of 0.0147 ETH: the close buys all of it back. The proposal has no close_fraction,
    // and the journal prints size None.
    account("10000.0", position("ETH", "-0.0147"));
    exchange_answers(FILLED);
    const Json proposal = plan("close ETH");
    ASSERT_EQ(proposal["ready"], true) << proposal["blocked"];
    EXPECT_FALSE(proposal.contains("close_fraction"));
    send();
    const std::vector<Json> sent = orders();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["s"], "0.0147");
    EXPECT_EQ(sent[0]["b"], true) << "buying back closes a short";
    EXPECT_EQ(sent[0]["r"], true);
    const std::string body = only_body("ETH");
    EXPECT_EQ(body.substr(0, body.find("\nThe tight")),
              "close ETH\nentry: 3000.0\nsize: None\nstop on this computer: None\ntake profit on this computer: None");
    EXPECT_EQ(stops::all_stops(), Json::array());
}

// Half of 0.0147 is 0.00735. Cut to 4 decimals it is 0.0073, not the 0.0074 that rounding would
// give. The proposal keeps size null and close_fraction 0.5, and the journal shows the size that
// went out.
TEST_F(CommitTest, CloseHalfSendsHalfThePositionAndJournalsTheSizeSent) {
    account("10000.0", position("ETH", "0.0147"));
    exchange_answers(FILLED);
    const Json proposal = plan("close half my ETH");
    ASSERT_EQ(proposal["ready"], true) << proposal["blocked"];
    EXPECT_EQ(proposal["close_fraction"], 0.5);
    // Steps back two keys from end(), so close_fraction must be the second-to-last key, with only
    // the id after it.
    EXPECT_EQ((--(--proposal.end())).key(), "close_fraction") << "after every other key but the id";
    EXPECT_EQ(proposal["notes"], Json::array({"half the open position will be closed"}));
    EXPECT_EQ(proposal["size"], nullptr);

    send();
    const std::vector<Json> sent = orders();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["s"], "0.0073") << "half of 0.0147, cut to 4 decimals";
    EXPECT_EQ(sent[0]["b"], false);
    EXPECT_EQ(sent[0]["r"], true);
    EXPECT_NE(only_body("ETH").find("\nsize: 0.0073\n"), std::string::npos) << only_body("ETH");
}

// Five stops, some bound to a network and account. A filled full close removes the ETH stops that
// are unbound or bound to testnet and ACCOUNT. It keeps the mainnet one, the other account's one
// and the BTC one. A half close or a rejected close removes none. A removed stop's binding goes
// with it, while the mainnet binding stays in every case.
TEST_F(CommitTest, AFullCloseThatFilledEndsTheHiddenStopsOfThatCoinOnThisNetworkAndAccount) {
    const auto stop = [](const std::string& id, const std::string& coin) {
        return Json{{"id", id},       {"coin", coin},          {"side", "long"},   {"size", nullptr},
                    {"stop", 2900.0}, {"take_profit", nullptr}, {"entry", 3000.0}};
    };
    const Json unbound = stop("eeee0001", "ETH");
    const Json here = stop("eeee0002", "ETH");
    const Json mainnet = stop("eeee0003", "ETH");
    const Json other_account = stop("eeee0004", "ETH");
    const Json btc = stop("eeee0005", "BTC");
    struct Case {
        std::string plan;
        std::string answer;
        Json left;
    };
    const std::vector<Case> cases = {
        {"close ETH", FILLED, Json::array({mainnet, other_account, btc})},
        {"close half my ETH", FILLED, Json::array({unbound, here, mainnet, other_account, btc})},
        {"close ETH", REJECTED, Json::array({unbound, here, mainnet, other_account, btc})},
    };
    std::string answer;
    // One handler serves all cases and reads answer by reference, so each case sets the exchange's
    // reply just before its send.
    http.on("/exchange", "", [&answer](const HttpRequest&) { return HttpResponse{200, answer}; });
    account("10000.0", position("ETH", "0.0147"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan + " " + c.answer);
        answer = c.answer;
        testing::clear_home();
        // Each case clears home, so the settings, the key and the records are written again before
        // planning.
        settings();
        store::save_secrets(Json{{"api_wallet_key", KEY}});
        stops::save(Json::array({unbound, here, mainnet, other_account, btc}));
        // eeee0001 gets no binding at all, yet a filled full close removes it just like eeee0002.
        bindings::save({{"eeee0002", {"testnet", ACCOUNT, 1}},
                        {"eeee0003", {"mainnet", ACCOUNT, 1}},
                        {"eeee0004", {"testnet", "0x00000000000000000000000000000000000000bb", 1}}});
        const Json proposal = plan(c.plan);
        ASSERT_EQ(proposal["ready"], true) << proposal["blocked"];
        (void)send();
        EXPECT_EQ(stops::all_stops(), c.left);
        // eeee0002's binding is gone exactly when its stop is, and only the filled full close
        // leaves fewer than 5 stops.
        EXPECT_EQ(bindings::all().contains("eeee0002"), c.left.size() == 5u);
        EXPECT_TRUE(bindings::all().contains("eeee0003"));
    }
}

TEST_F(CommitTest, CloseHalfOfATooSmallPositionSendsNothing) {
    // Half of 0.0001 is 0.00005, which cuts to 0 at 4 decimals. The send refuses before any order
    // and writes no journal entry.
    account("10000.0", position("ETH", "0.0001"));
    exchange_answers(FILLED);
    plan("close half of ETH");
    const std::string error = failure_of([&] { send(); });
    EXPECT_TRUE(error.ends_with("Nothing was sent.")) << error;
    EXPECT_TRUE(orders().empty());
    EXPECT_FALSE(journal_has_entries());
}

TEST_F(CommitTest, AProposalIsSentOnceAndASecondSendIsRefusedNamingTheFirst) {
    account("2500.0");
    exchange_answers(FILLED);
    plan("long SOL stop 140 take profit 170 risk 1%");
    const Json first = send();
    // The order's c is what the session record keeps as sent.cloid.
    const std::string cloid = orders().at(0)["c"];
    const Json record = session::last_record();
    ASSERT_TRUE(record["sent"].is_object()) << record;
    EXPECT_EQ(record["sent"]["cloid"], cloid);
    EXPECT_EQ(record["sent"]["fate"], "answered");

    // The same proposal again: from this page, another tab or a replayed request.
    const NotReady refused = refusal_of([&] { send(); });
    // The repeat throws NotReady with status 409. Its message names when, in UTC, and under which
    // cloid the first send went.
    EXPECT_EQ(refused.status(), 409);
    const std::string said = refused.what();
    EXPECT_EQ(said.rfind("This trade was already sent at ", 0), 0u) << said;
    EXPECT_NE(said.find(" UTC as order " + cloid + "; it is not sent again."), std::string::npos) << said;
    EXPECT_EQ(orders().size(), 1u);
    // The refusal writes nothing: still one order, and one hidden stop that keeps its take profit
    // of 170.
    EXPECT_EQ(stops::all_stops(), Json::array({first["result"]["hidden_stop"]}));
    EXPECT_EQ(stops::all_stops()[0]["take_profit"], 170.0);
    (void)only_body("SOL");  // one entry

    // A new proposal of the same plan is a new trade.
    plan("long SOL stop 140 take profit 170 risk 1%");
    // A fresh plan makes a new proposal, which is sent like any other.
    EXPECT_EQ(send()["ok"], true);
    EXPECT_EQ(orders().size(), 2u);
}

// A rejection is still a completed send: ok is true and the exchange's words are returned and
// journaled. No hidden stop is kept and no next_step is added.
TEST_F(CommitTest, ARejectedOrderIsJournaledButLeavesNoHiddenStop) {
    account("2500.0");
    exchange_answers(REJECTED);
    plan("long SOL stop 140 risk 1%");
    const Json answer = send();
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["result"]["exchange"], Json::parse(REJECTED));
    EXPECT_EQ(answer["result"]["hidden_stop"], nullptr);
    EXPECT_EQ(stops::all_stops(), Json::array()) << "a stop for nothing would close a later position";
    const std::string body = only_body("SOL");
    EXPECT_TRUE(body.ends_with("exchange: {'status': 'ok', 'response': {'type': 'order', 'data': {'statuses': "
                               "[{'error': 'Order must have minimum value of $10.'}]}}}" +
                               last_order_line()))
        << body;
    EXPECT_NE(body.find("\nstop on this computer: None\n"), std::string::npos) << "nothing filled, nothing guarded";
    EXPECT_FALSE(answer["result"].contains("next_step")) << "the person reads the exchange's words";
}

// When the answer says the API wallet does not exist, the result gains a next_step naming the
// network from the saved config. exchange stays the first key, and next_step comes last.
TEST_F(CommitTest, AnUnapprovedWalletsRefusalPointsToTheSetupCheck) {
    account("2500.0");
    exchange_answers(
        R"({"status": "err", "response": "User or API Wallet 0x1234000000000000000000000000000000005678 does not exist."})");
    plan("long SOL stop 140 risk 1%");
    const Json result = send()["result"];
    EXPECT_EQ(result["hidden_stop"], nullptr);
    ASSERT_FALSE(result.empty());
    EXPECT_EQ(result.items().begin().key(), "exchange");
    EXPECT_EQ(std::prev(result.end()).key(), "next_step") << "the step comes after what the answer always held";
    EXPECT_EQ(result["next_step"],
              "This API wallet is not approved for your account on " + store::network_of(store::load().config) +
                  ": approve it on the exchange's API page, then press Check again under Setup checks.");
}

TEST_F(CommitTest, APartFillGetsAHiddenStopForThePartThatFilled) {
    account("2500.0");
    // Only 1.25 of the planned 2.5 filled. The returned hidden stop, the stored stop and the
    // journal all take the filled 1.25.
    exchange_answers(R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"filled": {"totalSz": "1.25", "avgPx": "150.1", "oid": 7}}]}}})");
    plan("long SOL stop 140 risk 1%");
    const Json answer = send();
    EXPECT_EQ(answer["result"]["hidden_stop"]["size"], 1.25);
    EXPECT_EQ(stops::all_stops().at(0)["size"], 1.25);
    EXPECT_NE(only_body("SOL").find("\nsize: 1.25\n"), std::string::npos) << "the journal states what filled";
}

TEST_F(CommitTest, AnAnswerTextWithQuotesBreaksAndAccentsStaysOneReadableLine) {
    account("2500.0");
    // The answer text holds an apostrophe, double quotes, backslashes, a newline, é and U+2028.
    exchange_answers(R"({"status": "err", "response": "It's \"bad\\\" \\ here\nnext line caf\u00e9\u2028end"})");
    plan("long SOL stop 140 risk 1%");
    send();
    std::string body = only_body("SOL");
    ASSERT_TRUE(body.ends_with(last_order_line())) << body;
    body.resize(body.size() - last_order_line().size());
    const std::string last = body.substr(body.rfind('\n') + 1);
    EXPECT_EQ(last, "exchange: {'status': 'err', 'response': 'It\\'s \"bad\\\\\" \\\\ here\\nnext line caf\xc3\xa9\\u2028end'}");
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 6) << "seven lines";
    // day_pnl reading 0.0 shows the journal still parses after the escaped entry.
    EXPECT_EQ(journal::day_pnl(), 0.0) << "the journal still reads";
}

// --- what stops a send ----------------------------------------------------------

TEST_F(CommitTest, ABlockedProposalIsRefusedWithItsSentencesAndNothingHappens) {
    // Equity 10 at 1% risk is 0.10. Over the distance of 10 that gives 0.01 SOL, worth 0.01 × 150
    // = $1.50, which is under the $10 minimum. With BTC the only allowed market and a funding
    // condition added, the proposal carries three blocked sentences, and the refusal repeats them.
    settings([](Json& c) { c["guardrails"]["allowed_markets"] = Json::array({"BTC"}); });
    account("10.0");
    exchange_answers(FILLED);
    const Json proposal = plan("long SOL stop 140 risk 1% if funding is negative");
    ASSERT_EQ(proposal["blocked"].size(), 3u) << proposal["blocked"];
    const std::string error = failure_of([&] { send(); });
    EXPECT_EQ(error,
              "The conditions are not met, so nothing is ready to send. SOL is not in the allowed markets. "
              "The exchange takes orders of $10 or more; this one is $1.50.");
    EXPECT_TRUE(orders().empty());
    EXPECT_FALSE(journal_has_entries());
    EXPECT_EQ(stops::all_stops(), Json::array());
    // A refused send leaves the slot approved.
    EXPECT_EQ(slot()["approved"], true);
}

TEST_F(CommitTest, WithoutAnApiWalletKeyNothingIsSentOrWritten) {
    account("2500.0");
    exchange_answers(FILLED);
    plan("long SOL stop 140 risk 1%");
    // The key is removed after planning, so the check happens at send time and fails before any
    // order.
    store::save_secrets(Json::object());
    try {
        send();
        FAIL();
    } catch (const NotReady& e) {
        EXPECT_STREQ(e.what(), "Add an API wallet key and your account address. Nothing was sent.");
    }
    EXPECT_TRUE(orders().empty());
    EXPECT_FALSE(journal_has_entries());
    EXPECT_EQ(stops::all_stops(), Json::array());
}

TEST_F(CommitTest, AMainWalletsKeyIsRefusedBeforeAnythingIsSigned) {
    account("2500.0");
    exchange_answers(FILLED);
    // role_answer has the fake report the key's role as user. The send refuses before signing, so
    // nothing reaches the exchange or the records.
    role_answer = R"({"role": "user"})";
    plan("long SOL stop 140 risk 1%");
    EXPECT_EQ(failure_of([&] { (void)send(); }),
              "This looks like a main wallet's key. Varnel needs an API wallet key: it can trade but cannot withdraw. "
              "Remove this key.");
    EXPECT_TRUE(orders().empty());
    EXPECT_FALSE(journal_has_entries());
    EXPECT_EQ(stops::all_stops(), Json::array());
}

// Only false, 0 and "" turn approval off. Absent, true, 1 and even the string "no" keep it on.
// engine::commit is called directly, skipping the route's own approval, so the guardrail alone
// decides.
TEST_F(CommitTest, ApprovalIsNeededUnlessTheGuardrailsSayOtherwise) {
    account("2500.0");
    exchange_answers(FILLED);
    const Json unapproved = plan("long SOL stop 140 risk 1%");
    struct Case {
        Json require_approval;  // null: absent
        bool needed;
    };
    const Case cases[] = {
        {nullptr, true}, {true, true}, {"no", true}, {1, true}, {false, false}, {0, false}, {"", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.require_approval.dump());
        // Each case a proposal of its own: a proposal is sent once.
        Json proposal = unapproved;
        // Each case gets a fresh id, since a proposal already sent would be refused as a repeat.
        proposal["id"] = "case" + std::to_string(++n);
        settings([&](Json& config) {
            if (c.require_approval.is_null()) {
                config["guardrails"].erase("require_approval");
            } else {
                config["guardrails"]["require_approval"] = c.require_approval;
            }
        });
        const std::size_t before = orders().size();
        // failure_of returns "(no failure)" when nothing was thrown, which the else branch
        // expects.
        const std::string error = failure_of([&] { (void)engine::commit(proposal); });
        if (c.needed) {
            EXPECT_EQ(error, "This trade is not approved. Nothing was sent.");
            EXPECT_EQ(orders().size(), before);
        } else {
            EXPECT_EQ(error, "(no failure)");
            EXPECT_EQ(orders().size(), before + 1);
        }
    }
    // the route approves before it commits, so sending works either way
    settings([](Json& config) { config["guardrails"]["require_approval"] = false; });
    plan("long SOL stop 140 risk 1%");
    EXPECT_EQ(send()["ok"], true);
}

TEST_F(CommitTest, NothingToSendBeforeAPlan) {
    // With no plan there is no proposal, and the refusal comes before any request at all.
    EXPECT_EQ(failure_of([&] { send(); }), "Show a trade first.");
    EXPECT_TRUE(http.requests().empty());
}

TEST_F(CommitTest, AFailedPlanLeavesTheEarlierProposalToSend) {
    account("2500.0");
    exchange_answers(FILLED);
    plan("long SOL stop 140 risk 1%");
    // DOGE is not one of the named markets, so this plan fails and leaves the SOL proposal as the
    // one to send.
    EXPECT_EQ(failure_of([&] { (void)plan("long DOGE"); }),
              "Name a side (long, short, or close) and a market: BTC, ETH, SOL, or HYPE.");
    send();
    EXPECT_EQ(orders().at(0)["s"], "2.5");
    EXPECT_EQ(only_body("SOL").substr(0, 9), "long SOL\n");
}

// --- a record that fails after the order went out ---------------------------------

TEST_F(CommitTest, AJournalThatCannotBeWrittenAfterTheOrderSaysTheOrderWasSent) {
    account("2500.0");
    exchange_answers(FILLED);
    plan("long SOL stop 140 risk 1%");
    // journal.md is replaced by a directory, so the journal write after the order fails.
    fs::remove(journal::path());
    fs::create_directory(store::HOME() / "journal.md");  // appending to it fails
    // The error must say the order was sent, give the recorded hidden stop's id and the cause, and
    // end with the exchange's answer.
    const std::string error = failure_of([&] { send(); });
    EXPECT_EQ(orders().size(), 1u);
    const Json stop = stops::all_stops().at(0);
    EXPECT_EQ(error.rfind("The order was sent, and its hidden stop " + stop["id"].get<std::string>() +
                              " was recorded, but its journal entry was not written (Could not ",
                          0),
              0u)
        << error;
    EXPECT_TRUE(error.ends_with(
        "). The exchange answered: {'status': 'ok', 'response': {'type': 'order', 'data': {'statuses': "
        "[{'filled': {'totalSz': '2.5', 'avgPx': '150.1', 'oid': 77747314}}]}}}."))
        << error;
}

// When the stops file cannot be written after the order, the journal is not written either. The
// error gives the stop and take profit, since there is no id to give.
TEST_F(CommitTest, AStopsFileThatCannotBeWrittenAfterTheOrderSaysTheOrderWasSent) {
    account("2500.0");
    exchange_answers(FILLED);
    plan("long SOL stop 140 risk 1%");
    fs::remove(stops::file());
    fs::create_directory(store::HOME() / "stops.json");  // reading it fails
    const std::string error = failure_of([&] { send(); });
    EXPECT_EQ(orders().size(), 1u);
    EXPECT_EQ(error.rfind("The order was sent, but neither its hidden stop (stop 140.0, take profit None) nor its "
                          "journal entry was written (",
                          0),
              0u)
        << error;
    EXPECT_NE(error.find("The exchange answered: {'status': 'ok'"), std::string::npos) << error;
    EXPECT_FALSE(journal_has_entries()) << "the commit stops where it failed";
}

// --- proposals that could not be filled -------------------------------------------

TEST_F(CommitTest, AProposalTheExchangeCouldNotFillIsNeverReady) {
    // Sizes come from 1% of equity over the distance of 10. Equity 5 gives 0.005 SOL, which is 0
    // at 2 decimals. Equity 50 gives 0.05 SOL, or $7.50. Equity 66.67 gives 0.06667 SOL, or
    // $10.0005, but cut to 0.06 SOL it is $9.00. Equity 100 gives 0.1 SOL, or $15, which is ready.
    struct Case {
        const char* plan;
        const char* equity;
        const char* reason;
    };
    const Case cases[] = {
        {"long SOL stop 140 risk 1%", "5", "The size rounds to 0 at SOL's 2 decimals. No size was invented."},
        {"long SOL stop 140 risk 1%", "50", "The exchange takes orders of $10 or more; this one is $7.50."},
        // a notional just over $10 whose size is cut under it
        {"long SOL stop 140 risk 1%", "66.67", "The exchange takes orders of $10 or more; this one is $9.00."},
        {"long SOL stop 140 risk 1%", "100", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.equity);
        // Each case has a fake of its own, answering only the book and an account holding that
        // equity.
        testing::FakeHttp fake;
        fake.on("/info", "metaAndAssetCtxs", 200, BOOK);
        fake.on("/info", "clearinghouseState", 200, account_holding(c.equity));
        const Json p = engine::propose(c.plan, false);
        EXPECT_EQ(p["blocked"], c.reason ? Json::array({c.reason}) : Json::array());
        EXPECT_EQ(p["ready"], c.reason == nullptr);
    }
}

// --- a send in flight ---------------------------------------------------------------

TEST(SendsInFlight, AreCountedUntilTheirRecordsAreWritten) {
    // With no send in flight, a zero wait returns true at once. Each SendInFlight keeps the count
    // up until it is destroyed.
    EXPECT_TRUE(session::wait_for_sends(std::chrono::milliseconds(0)));
    {
        const session::SendInFlight one;
        const session::SendInFlight two;
        EXPECT_FALSE(session::wait_for_sends(std::chrono::milliseconds(0)));
    }
    EXPECT_TRUE(session::wait_for_sends(std::chrono::milliseconds(0)));
}

TEST_F(CommitTest, ACommitCountsAsInFlightWhileTheExchangeAnswers) {
    account("2500.0");
    bool in_flight_while_sending = false;
    http.on("/exchange", "", [&](const HttpRequest&) {
        // The check runs inside the exchange handler, so the commit must count as in flight while
        // its order is out, and no longer once send returns.
        in_flight_while_sending = !session::wait_for_sends(std::chrono::milliseconds(0));
        return HttpResponse{200, FILLED};
    });
    plan("long SOL stop 140 risk 1%");
    send();
    EXPECT_TRUE(in_flight_while_sending);
    EXPECT_TRUE(session::wait_for_sends(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace varnel::commit_test
