// What keeps a send to the trade that was shown, once, and what an order
// whose answer was lost leaves behind.
#include <atomic>
#include <chrono>
#include <condition_variable>

#include "commit_fixture.h"
#include "exchange/order_fate.h"
#include "platform/clock.h"
#include "records/order_log.h"

namespace varnel::send_gate_test {
namespace {
using namespace commit_testing;

// A send refused before anything left may never create the log file, so a missing file counts here
// as an empty log instead of being read.
std::vector<Json> log_lines() { return fs::exists(order_log::path()) ? order_log::read_all() : std::vector<Json>{}; }

// Runs the call and returns the NotReady it throws, so a test can check both its message and its
// status.
NotReady refusal_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const NotReady& e) {
        return e;
    }
    // A call that returns normally yields a placeholder with status 0, which makes the failed
    // expectation readable; other exception types are not caught and fail the test.
    return NotReady("(no refusal)", 0);
}

// --- the trade that was shown ------------------------------------------------------

TEST_F(CommitTest, ATradeShownForOneNetworkIsNotSentOnAnother) {
    account("2500.0");
    exchange_answers(FILLED);
    ASSERT_EQ(plan("long SOL stop 140 risk 1%")["network"], "testnet");
    // The proposal was shown while the settings said testnet; changing them after the showing is
    // what the send has to catch.
    settings([](Json& c) { c["network"] = "mainnet"; });
    // Requests are counted from here, so the check below shows that the refusal came before any
    // read, signing or send.
    const std::size_t before = http.requests().size();
    const NotReady refused = refusal_of([&] { send(); });
    EXPECT_STREQ(refused.what(),
                 "This trade was shown for testnet, but Varnel is now set to mainnet. Show the trade again.");
    EXPECT_EQ(refused.status(), 409u);
    EXPECT_EQ(http.requests().size(), before) << "nothing read, signed or sent";
    EXPECT_FALSE(journal_has_entries());
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(CommitTest, ATradeShownMoreThanTwoMinutesAgoIsNotSent) {
    account("2500.0");
    exchange_answers(FILLED);
    const Json proposal = plan("long SOL stop 140 risk 1%");
    const Json record = session::last_record();
    // The proposal is stamped when it is made, never later than now, and a fresh proposal has no
    // unknown outcome.
    EXPECT_LE(record["made_ms"].get<std::int64_t>(), epoch_ms());
    EXPECT_EQ(record["outcome_unknown"], nullptr);

    {
        const session::DeskLockHold held;
        // Back-dates the last proposal to 181 seconds before now, past the two-minute window. The
        // inner block releases the desk lock before send runs.
        session::replace_last(proposal, session::Origin::page, epoch_ms() - 181'000);
    }
    const NotReady refused = refusal_of([&] { send(); });
    // 181,000 ms is told as 3 minutes, because the age is cut down to whole units (see the age
    // cases below).
    EXPECT_STREQ(refused.what(), "This trade was shown 3 minutes ago; show it again to send it at today's price.");
    EXPECT_EQ(refused.status(), 409u);
    EXPECT_TRUE(orders().empty());
}

TEST(SendWindow, TheShownNetworkIsReadByTheSettingsRule) {
    struct Case {
        Json shown;
        const char* configured;
        bool refused;
    };
    // Per these cases, null or 0 counts as testnet and the name is compared without case. Any
    // other value, such as true or "foo", counts as mainnet. Only a mismatch with the configured
    // network is refused.
    const Case cases[] = {
        {"testnet", "testnet", false}, {nullptr, "testnet", false},  {0, "testnet", false},
        {"", "testnet", false},        {"mainnet", "mainnet", false}, {"Mainnet", "mainnet", false},
        {true, "mainnet", false},      {"testnet", "mainnet", true},  {"mainnet", "testnet", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine::_network_refusal(c.shown, c.configured).has_value(), c.refused) << c.shown.dump();
    }
    // An unrecognised name like "foo" is taken as mainnet, so the refusal names mainnet.
    EXPECT_EQ(engine::_network_refusal("foo", "testnet"),
              "This trade was shown for mainnet, but Varnel is now set to testnet. Show the trade again.");
}

TEST(SendWindow, TheAgeIsToldInWholeUnits) {
    const std::int64_t made = 1'000'000'000;
    struct Case {
        std::int64_t age_ms;
        const char* refusal;  // nullptr: still sendable
    };
    // Exactly 120,000 ms is still sendable and one ms more is refused. Units are truncated:
    // 3,599,999 ms is 59 minutes, 3,600,000 is 1 hour with no plural, and two days plus 5 ms is 2
    // days.
    const Case cases[] = {
        {0, nullptr},
        {120'000, nullptr},
        {120'001, "This trade was shown 2 minutes ago; show it again to send it at today's price."},
        {3'599'999, "This trade was shown 59 minutes ago; show it again to send it at today's price."},
        {3'600'000, "This trade was shown 1 hour ago; show it again to send it at today's price."},
        {2 * 86'400'000 + 5, "This trade was shown 2 days ago; show it again to send it at today's price."},
    };
    for (const Case& c : cases) {
        // Both times are passed in, so the window is checked without real time passing.
        const auto refusal = engine::_age_refusal(made, made + c.age_ms);
        EXPECT_EQ(refusal.value_or("(sendable)"), c.refusal ? c.refusal : "(sendable)") << c.age_ms;
    }
}

TEST(SendWindow, APriceAtOrPastTheStopOrTheTargetRefusesTheSend) {
    const Json long_trade = Json{{"side", "long"}, {"stop", 63000.0}, {"take_profit", 66000.5}};
    const Json short_trade = Json{{"side", "short"}, {"stop", 66000.0}, {"take_profit", 63000.0}};
    struct Case {
        const Json& trade;
        double mid;
        const char* refusal;
    };
    // A whole-number level is printed with thousands separators (63,000), while 66000.5 keeps its
    // fraction and no separator, as the take-profit case shows.
    const char* past_stop = "The price is already past the stop (63,000). Nothing was sent.";
    // For a long, a mid at or below the stop, or at or above the take profit, is refused; a short
    // mirrors this. A close is never checked. A null stop and a take profit of 0 impose no level:
    // mid 1.0 would be past a target of 0 if it counted.
    const Case cases[] = {
        {long_trade, 64000.5, nullptr},
        {long_trade, 63000.0, past_stop},
        {long_trade, 62500.0, past_stop},
        {long_trade, 66000.5, "The price is already past the take profit (66000.5). Nothing was sent."},
        {short_trade, 64000.0, nullptr},
        {short_trade, 66000.0, "The price is already past the stop (66,000). Nothing was sent."},
        {short_trade, 62000.0, "The price is already past the take profit (63,000). Nothing was sent."},
        {Json{{"side", "close"}, {"stop", 63000.0}}, 1.0, nullptr},
        {Json{{"side", "long"}, {"stop", nullptr}, {"take_profit", 0.0}}, 1.0, nullptr},
    };
    for (const Case& c : cases) {
        const auto refusal = engine::_past_levels(c.trade, c.mid);
        EXPECT_EQ(refusal.value_or("(sendable)"), c.refusal ? c.refusal : "(sendable)") << c.trade << " " << c.mid;
    }
}

TEST_F(CommitTest, AFreshMidPastTheStopRefusesBeforeSigning) {
    account("2500.0");
    exchange_answers(FILLED);
    ASSERT_EQ(plan("long SOL stop 140 risk 1%")["ready"], true);
    {
        // Changes the scripted mids under the fixture's lock after the proposal, so the send reads
        // a fresh 139.5 that is already below the 140 stop.
        std::lock_guard lock(script);
        mids = R"({"SOL": "139.5"})";
    }
    const NotReady refused = refusal_of([&] { send(); });
    EXPECT_STREQ(refused.what(), "The price is already past the stop (140). Nothing was sent.");
    EXPECT_TRUE(orders().empty());
    EXPECT_FALSE(journal_has_entries());
    // The price check comes before the intent line, so an order that never left leaves no trace in
    // the log.
    EXPECT_TRUE(log_lines().empty()) << "no intent for an order that never left";
}

TEST_F(CommitTest, ATakeProfitOnTheWrongSideBlocksTheProposal) {
    account("2500.0");
    // A target of 15 lies below the price for a long, which puts it on the wrong side.
    const Json proposal = plan("long SOL stop 140 take profit at 15 risk 1%");
    EXPECT_EQ(proposal["ready"], false);
    EXPECT_NE(std::find(proposal["blocked"].begin(), proposal["blocked"].end(),
                        Json("The take profit is on the wrong side of the price.")),
              proposal["blocked"].end())
        << proposal["blocked"];
    // A mark of 150 is the price the cases are judged against.
    const Json snap = Json{{"mark", 150.0}};
    struct Case {
        Json parsed;
        bool wrong;
    };
    // A target equal to the mark counts as wrong (long at 150), so it has to be strictly beyond
    // the mark. A close, or a null target, never gets the note.
    const Case cases[] = {
        {{{"side", "long"}, {"take_profit", 170.0}}, false},  {{{"side", "long"}, {"take_profit", 150.0}}, true},
        {{{"side", "short"}, {"take_profit", 120.0}}, false}, {{{"side", "short"}, {"take_profit", 160.0}}, true},
        {{{"side", "close"}, {"take_profit", 1.0}}, false},   {{{"side", "long"}, {"take_profit", nullptr}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(engine::_take_profit_note(c.parsed, snap).has_value(), c.wrong) << c.parsed;
}

TEST_F(CommitTest, AnOpenAgainstAHeldPositionOfTheCoinIsBlockedUntilItIsClosed) {
    // A SOL long of 2 is held: a short would only cut it, and its hidden stop
    // would guard a short that does not exist.
    account("2500.0", R"({"position": {"coin": "SOL", "szi": "2", "entryPx": "140", "unrealizedPnl": "20"}})");
    const std::string told =
        R"(Your SOL long is still open: close it first ("close SOL" or "close half my SOL"), then show the new trade.)";
    const Json shorted = plan("short SOL stop 160 risk 1%");
    EXPECT_EQ(shorted["ready"], false);
    EXPECT_NE(std::find(shorted["blocked"].begin(), shorted["blocked"].end(), Json(told)), shorted["blocked"].end())
        << shorted["blocked"];
    // Opening on the same side as the held position adds to it and does not get this note.
    const Json added = plan("long SOL stop 140 risk 1%");
    EXPECT_EQ(std::find(added["blocked"].begin(), added["blocked"].end(), Json(told)), added["blocked"].end())
        << added["blocked"];

    // Held sizes are signed: 2.0 is a SOL long and -1.5 is an ETH short.
    const Json held = Json::parse(R"([{"coin": "SOL", "size": 2.0}, {"coin": "ETH", "size": -1.5}])");
    struct Case {
        Json parsed;
        std::optional<std::string> note;
    };
    const Case cases[] = {
        {{{"side", "short"}, {"coin", "SOL"}}, told},
        {{{"side", "long"}, {"coin", "ETH"}},
         R"(Your ETH short is still open: close it first ("close ETH" or "close half my ETH"), then show the new trade.)"},
        {{{"side", "long"}, {"coin", "SOL"}}, std::nullopt},   // adds to the long
        {{{"side", "short"}, {"coin", "ETH"}}, std::nullopt},  // adds to the short
        {{{"side", "short"}, {"coin", "BTC"}}, std::nullopt},  // nothing held
        {{{"side", "close"}, {"coin", "SOL"}}, std::nullopt},  // a close is how it is cut
    };
    for (const Case& c : cases) EXPECT_EQ(engine::_opposite_position_note(c.parsed, held), c.note) << c.parsed;
    // Without an account read there is nothing to compare against, so no note is given and this
    // check does not block.
    EXPECT_EQ(engine::_opposite_position_note(cases[0].parsed, Json()), std::nullopt) << "no account read";
}

// --- the key that signs -------------------------------------------------------------

TEST_F(CommitTest, TheKeyGuardFailsClosedAndRefusesAnotherAccountsWallet) {
    account("2500.0");
    exchange_answers(FILLED);
    struct Case {
        long status;
        std::string answer;
        std::string refusal;
    };
    // Each case covers one way the role check ends: the read fails, the answer is not JSON, or the
    // wallet's role belongs to a different user. All three must refuse.
    const std::vector<Case> cases = {
        {500, "down", "Varnel could not confirm that this key is an API wallet of your account ("},
        {200, "not json", "Varnel could not confirm that this key is an API wallet of your account ("},
        {200, R"({"role": "agent", "data": {"user": "0x2222222222222222222222222222222222222222"}})",
         "This API wallet trades for 0x2222\u2026, not for your account 0x1d94\u2026. Nothing was sent."},
    };
    for (const Case& c : cases) {
        // Clears the remembered roles so each case reads the role again; otherwise, as the next
        // test shows, one answer would serve every later send.
        wallet_guard::_forget_roles();
        {
            std::lock_guard lock(script);
            role_status = c.status;
            role_answer = c.answer;
        }
        plan("long SOL stop 140 risk 1%");
        const std::string refused = failure_of([&] { send(); });
        // Only the prefix is compared, because the first two refusals go on to give the failure's
        // detail after the parenthesis.
        EXPECT_EQ(refused.substr(0, c.refusal.size()), c.refusal) << refused;
        EXPECT_TRUE(refused.ends_with("Nothing was sent.")) << refused;
        // In every case no order was sent and, after the loop, no journal entry exists.
        EXPECT_TRUE(orders().empty()) << c.answer;
    }
    EXPECT_FALSE(journal_has_entries());
}

TEST_F(CommitTest, TheRoleIsReadOnceAndTogetherWithTheOrdersOwnReads) {
    account("2500.0");
    exchange_answers(FILLED);
    plan("long SOL stop 140 risk 1%");
    // The role is answered only once the mids have been asked for: a role
    // read made before the order's reads would wait here for ever.
    std::mutex seen_lock;
    std::condition_variable seen;
    bool mids_asked = false;
    before_mids = [&] {
        {
            std::lock_guard lock(seen_lock);
            mids_asked = true;
        }
        seen.notify_all();
    };
    on_role = [&] {
        std::unique_lock lock(seen_lock);
        // wait_for with a predicate gives up after 20 seconds and returns false, so a role read
        // ordered wrongly fails the expectation instead of hanging the test.
        EXPECT_TRUE(seen.wait_for(lock, std::chrono::seconds(20), [&] { return mids_asked; }))
            << "the role read ran before the order's own reads";
    };
    EXPECT_EQ(send()["ok"], true);
    plan("long SOL stop 140 risk 1%");
    // Requests are counted before the second send so it can be shown to make reads of its own
    // while skipping the role.
    const std::size_t reads_after_first = http.requests().size();
    EXPECT_EQ(send()["ok"], true);
    std::size_t role_reads = 0;
    for (const auto& r : http.requests()) role_reads += r.body.find("userRole") != std::string::npos;
    // Across both sends exactly one request carries userRole, so the role from the first send was
    // reused.
    EXPECT_EQ(role_reads, 1u) << "remembered after the first send";
    EXPECT_GT(http.requests().size(), reads_after_first);
}

TEST_F(CommitTest, ASendWithoutAccountOrKeyAnswersBeforeAnyRequest) {
    account("2500.0");
    exchange_answers(FILLED);
    plan("long SOL stop 140 risk 1%");
    // Two rounds: first the account address is only blanks, then the saved secrets are emptied.
    // Each round must fail with the same message before any request.
    for (int missing = 0; missing < 2; ++missing) {
        if (missing == 0) settings([](Json& c) { c["account_address"] = "  "; });
        if (missing == 1) {
            settings();
            store::save_secrets(Json::object());
        }
        // The count is taken per round, so each refusal is checked on its own.
        const std::size_t before = http.requests().size();
        EXPECT_EQ(failure_of([&] { send(); }), "Add an API wallet key and your account address. Nothing was sent.");
        EXPECT_EQ(http.requests().size(), before);
    }
}

// --- client order ids and the order log ----------------------------------------------

TEST_F(CommitTest, EveryOrderCarriesAClientOrderIdThatTheLogFollowsToItsRecords) {
    account("2500.0");
    exchange_answers(FILLED);
    plan("long SOL stop 140 risk 1%");
    const Json answer = send();
    const std::vector<Json> sent = orders();
    ASSERT_EQ(sent.size(), 1u);
    // The client order id travels with the order under the field "c" and must have the form
    // order_log accepts.
    const std::string cloid = sent[0]["c"];
    EXPECT_TRUE(order_log::is_cloid(cloid)) << cloid;

    const std::vector<Json> lines = log_lines();
    // One filled send writes three lines: the intent before sending, the outcome with the raw
    // answer, and the record that holds the hidden stop's id.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["event"], "intent");
    // Every line carries the same cloid, which is what ties an intent to its outcome and records.
    for (const Json& line : lines) EXPECT_EQ(line["cloid"], cloid);
    for (const char* key : {"time", "network", "account", "coin", "side", "size", "stop", "take_profit", "by"}) {
        EXPECT_TRUE(lines[0].contains(key)) << key;
    }
    EXPECT_EQ(lines[0]["by"], "page");
    EXPECT_EQ(lines[0]["coin"], "SOL");
    EXPECT_EQ(lines[0]["size"], 2.5);
    EXPECT_EQ(lines[0]["stop"], 140.0);
    EXPECT_EQ(lines[1]["fate"], "answered");
    EXPECT_EQ(lines[1]["answer"], Json::parse(FILLED));
    EXPECT_EQ(lines[2]["event"], "recorded");
    EXPECT_EQ(lines[2]["hidden_stop"], answer["result"]["hidden_stop"]["id"]);
    // An intent with both its outcome and its record counts as settled.
    EXPECT_TRUE(order_log::_unsettled(lines).empty());
}

// --- an answer that was lost ----------------------------------------------------------

// The order goes out and the connection drops before its answer.
void lose_the_answer(testing::FakeHttp& http) {
    // Every /exchange request throws as if the connection reset, so the order is sent (orders()
    // still sees it) but no answer comes back.
    http.on("/exchange", "", [](const HttpRequest&) -> HttpResponse {
        throw std::runtime_error("Connection reset by peer");
    });
}

std::string status_of(const std::string& cloid, const std::string& status) {
    // Builds an orderStatus answer for the given cloid and status. Its oid 91 matches the
    // userFills entries the tests serve, and those supply the filled size and price.
    return R"({"status": "order", "order": {"order": {"coin": "SOL", "oid": 91, "cloid": ")" + cloid +
           R"(", "origSz": "2.5", "sz": "0.0", "limitPx": "151.5"}, "status": ")" + status + R"("}})";
}

TEST_F(CommitTest, ALostAnswerThatFilledIsRecordedAsConfirmedAfterwards) {
    const order_fate::ScopedNoWait quick;
    account("2500.0");
    lose_the_answer(http);
    // The answer is built when the status is asked, from the cloid the send actually used.
    http.on("/info", "orderStatus", [this](const HttpRequest&) {
        return HttpResponse{200, status_of(orders().at(0)["c"], "filled")};
    });
    // Only 2.0 of the 2.5 requested fills, and the answer and hidden stop below follow the filled
    // 2.0.
    http.on("/info", "userFills", 200, R"([{"oid": 91, "sz": "2.0", "px": "150.2"}])");
    plan("long SOL stop 140 risk 1%");
    const Json answer = send();
    const std::string cloid = orders().at(0)["c"];
    EXPECT_EQ(answer["result"]["exchange"]["response"]["data"]["statuses"][0]["filled"]["totalSz"], "2.0");
    EXPECT_EQ(answer["result"]["hidden_stop"]["size"], 2.0);
    EXPECT_TRUE(only_body("SOL").ends_with("\nThe exchange's answer was lost; the exchange confirmed afterwards that order " +
                                           cloid + " filled."))
        << only_body("SOL");
    // Finding out the order's fate asks the exchange; it never sends the order a second time.
    EXPECT_EQ(orders().size(), 1u) << "never sent again";
    EXPECT_TRUE(order_log::_unsettled(log_lines()).empty());
}

TEST_F(CommitTest, ALostAnswerForAnOrderTheExchangeNeverHadRecordsNothing) {
    // The reading's clock past the order's expiry: the exchange's "unknownOid" is final.
    const order_fate::ScopedNoWait quick(std::chrono::seconds(60));
    account("2500.0");
    lose_the_answer(http);
    http.on("/info", "orderStatus", 200, R"({"status": "unknownOid"})");
    plan("long SOL stop 140 risk 1%");
    const std::string error = failure_of([&] { send(); });
    const std::string cloid = orders().at(0)["c"];
    // The refusal is the not-placed note for that cloid. Nothing is recorded, the unknown outcome
    // is cleared, and the log counts as settled.
    EXPECT_EQ(error, engine::_not_placed_note(cloid));
    EXPECT_FALSE(journal_has_entries());
    EXPECT_EQ(stops::all_stops(), Json::array());
    EXPECT_EQ(session::last_record()["outcome_unknown"], nullptr);
    EXPECT_TRUE(order_log::_unsettled(log_lines()).empty());
}

TEST_F(CommitTest, AnOrderNotKnownBeforeItsExpiryIsAskedAfterAndALateFillRecordedOnce) {
    const order_fate::ScopedNoWait quick;
    account("2500.0");
    lose_the_answer(http);
    // The test flips this later to make the exchange know the order. Until then each status read
    // answers unknownOid, which, before expiry, is not final.
    std::atomic<bool> known{false};
    http.on("/info", "orderStatus", [&](const HttpRequest&) {
        // Before its expiry, an order the exchange does not know yet may still land.
        if (!known) return HttpResponse{200, R"({"status": "unknownOid"})"};
        return HttpResponse{200, status_of(orders().at(0)["c"], "filled")};
    });
    http.on("/info", "userFills", 200, R"([{"oid": 91, "sz": "2.5", "px": "150.2"}])");
    plan("long SOL stop 140 risk 1%");
    const std::string error = failure_of([&] { send(); });
    const std::string cloid = orders().at(0)["c"];
    // rfind from position 0 is a prefix check.
    EXPECT_EQ(error.rfind("The order may or may not have reached the exchange: ", 0), 0u) << error;
    EXPECT_NE(error.find(cloid), std::string::npos) << error;
    EXPECT_FALSE(journal_has_entries()) << "nothing is recorded while the fate is not known";
    EXPECT_EQ(stops::all_stops(), Json::array()) << "no stop for what may not exist";
    // The last proposal keeps the unknown cloid and the sent fate "unknown"; this is what makes
    // the next send refuse with 409.
    EXPECT_EQ(session::last_record()["outcome_unknown"], cloid);
    EXPECT_EQ(session::last_record()["sent"]["fate"], "unknown");
    EXPECT_EQ(refusal_of([&] { send(); }).status(), 409) << "an order that may be on the book is not sent again";
    // settle_unknown_orders returns how many orders are still unknown: here 1, because the
    // exchange still answers unknownOid.
    EXPECT_EQ(engine::settle_unknown_orders(), 1) << "still unknown";

    // The exchange knows it now: the late fill is recorded once, with its stop.
    known = true;
    EXPECT_EQ(engine::settle_unknown_orders(), 0);
    // A second settle finds nothing left, and the single stop below shows the late fill was
    // recorded only once.
    EXPECT_EQ(engine::settle_unknown_orders(), 0);
    const std::string body = only_body("SOL");
    EXPECT_NE(body.find(journal::order_line(cloid)), std::string::npos) << body;
    ASSERT_EQ(stops::all_stops().size(), 1u);
    // The stop takes the filled 2.5 from userFills.
    EXPECT_EQ(stops::all_stops()[0]["size"], 2.5);
    EXPECT_EQ(session::last_record()["sent"]["fate"], "filled");
    EXPECT_TRUE(order_log::_unsettled(log_lines()).empty());
    plan("long SOL stop 140 risk 1%");
    EXPECT_EQ(session::last_record()["outcome_unknown"], nullptr) << "a new proposal starts afresh";
}

// --- after a crash --------------------------------------------------------------------

// The log as a process leaves it when it dies after the order left.
void intent_without_outcome(const std::string& cloid, const std::string& by = "page") {
    Json trade = Json{{"side", "long"}, {"coin", "SOL"}, {"entry", 150.0}, {"size", 2.5}, {"stop", 140.0},
                      {"take_profit", nullptr}, {"network", "testnet"}};
    Json intent = Json{{"cloid", cloid}, {"by", by},           {"network", "testnet"}, {"account", ACCOUNT},
                       {"coin", "SOL"},  {"side", "long"},     {"is_buy", true},       {"size", 2.5},
                       {"stop", 140.0},  {"take_profit", nullptr}};
    intent["trade"] = by == "watcher" ? Json(nullptr) : trade;
    order_log::write_intent(intent);
}

TEST_F(CommitTest, AtStartAnOrderThatFilledGetsItsRecordsOnceMarkedRecovered) {
    const order_fate::ScopedNoWait late(std::chrono::seconds(60));  // both orders' expiry has passed
    // Two intents are logged with no outcome, as after a crash. One order filled and one the
    // exchange never had.
    const std::string filled = "0x000000000000000000000000000000aa";
    const std::string never = "0x000000000000000000000000000000bb";
    intent_without_outcome(filled);
    intent_without_outcome(never);
    // Each status answer is keyed by its cloid, so the two orders get different fates.
    http.on("/info", filled, 200, status_of(filled, "filled"));
    http.on("/info", never, 200, R"({"status": "unknownOid"})");
    http.on("/info", "userFills", 200, R"([{"oid": 91, "sz": "2.5", "px": "150.2"}])");

    // recover returns how many unsettled intents it handled; both are counted, even the one that
    // leaves no entry.
    EXPECT_EQ(recover(), 2);
    const std::string body = only_body("SOL");
    // The journal entry is built from the trade saved in the intent and is marked as recovered.
    EXPECT_EQ(body.rfind("long SOL\nentry: 150.0\nsize: 2.5\n", 0), 0u) << body;
    EXPECT_NE(body.find("Recovered at a later start"), std::string::npos) << body;
    EXPECT_NE(body.find(filled), std::string::npos) << body;
    EXPECT_EQ(body.find(never), std::string::npos) << "an order that never arrived leaves no entry";
    ASSERT_EQ(stops::all_stops().size(), 1u);
    EXPECT_EQ(stops::all_stops()[0]["size"], 2.5);

    // The second recover finds everything settled: it makes no new reads and adds no stop.
    const std::size_t reads = http.requests().size();
    EXPECT_EQ(recover(), 0) << "settled once";
    EXPECT_EQ(http.requests().size(), reads);
    EXPECT_EQ(stops::all_stops().size(), 1u);
}

TEST_F(CommitTest, AtStartAWatchersCloseGetsAJournalEntryAndNoStop) {
    const std::string cloid = "0x000000000000000000000000000000cc";
    // A watcher's intent carries a null trade, so recovery writes a close entry and places no
    // stop.
    intent_without_outcome(cloid, "watcher");
    http.on("/info", cloid, 200, status_of(cloid, "filled"));
    http.on("/info", "userFills", 200, R"([{"oid": 91, "sz": "2.5", "px": "139.9"}])");
    EXPECT_EQ(recover(), 1);
    EXPECT_EQ(only_body("SOL").rfind("close SOL\n", 0), 0u) << only_body("SOL");
    EXPECT_EQ(stops::all_stops(), Json::array());
}

TEST_F(CommitTest, AtStartARecordedAnswerIsUsedWithoutAskingTheExchange) {
    const std::string cloid = "0x000000000000000000000000000000dd";
    intent_without_outcome(cloid);
    // An outcome is already in the log, so recovery works from the answer in it.
    order_log::write_outcome(cloid, order_log::FATE_ANSWERED, Json::parse(FILLED));
    EXPECT_EQ(recover(), 1);
    EXPECT_TRUE(http.requests().empty());
    EXPECT_EQ(stops::all_stops().size(), 1u);
    // The order id from the recorded answer reaches the journal, although the exchange was never
    // asked.
    EXPECT_NE(only_body("SOL").find("'oid': 77747314"), std::string::npos);
}

}  // namespace
}  // namespace varnel::send_gate_test
