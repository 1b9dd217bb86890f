// The order ledger at the send's boundary: a proposal goes out once, is held
// again to the account, the guardrails and the price at the click, and its
// order's records are written exactly once, whatever step a crash stopped at.
#include <atomic>
#include <string>
#include <vector>

#include "commit_fixture.h"
#include "exchange/order_fate.h"
#include "records/bindings.h"
#include "records/order_log.h"
#include "trade/ledger.h"

namespace varnel::ledger_test {
namespace {
using namespace commit_testing;

std::size_t entry_count() {
    const std::string text = entries();
    std::size_t headings = 0;
    for (std::size_t at = text.find("\n## "); at != std::string::npos; at = text.find("\n## ", at + 1)) ++headings;
    return headings;
}

// --- checked again at the click ----------------------------------------------------

TEST_F(CommitTest, AtTheClickTheAccountTheGuardrailsAndThePriceAreHeldAgain) {
    struct Case {
        const char* what;
        std::function<void()> change;  // made after the proposal, before the send
        std::string refusal;                      // "" : it sends
    };
    // These are worked risk numbers with $2,500 at 1% ($25 approved) and a stop at 140. The first
    // case's $375 size at 150 is 2.5 SOL. At 152 the risk is 2.5 × 12 = $30, inside a quarter over
    // $25 ($31.25), so it sends. At 153 it is 2.5 × 13 = $32.50, shown as $33, so it is refused.
    const Case cases[] = {
        {"nothing changed", [] {}, ""},
        {"a small move of the price", [this] { set_mids(R"({"SOL": "152.0"})"); }, ""},
        {"the risk grew by more than a quarter", [this] { set_mids(R"({"SOL": "153.0"})"); },
         "The price moved from 150.0 to 153.0: the risk would be $33 against the $25 you approved. Show the trade "
         "again."},
        {"SOL left the allowed markets",
         [this] { settings([](Json& c) { c["guardrails"]["allowed_markets"] = Json::array({"BTC"}); }); },
         "The guardrails changed since this trade was shown: SOL is not in the allowed markets. Nothing was sent. "
         "Show the trade again."},
        {"a tighter position cap",
         [this] { settings([](Json& c) { c["guardrails"]["max_position_usd"] = 100; }); },
         "The guardrails changed since this trade was shown: Size $375 is above the $100 position cap. Nothing was "
         "sent. Show the trade again."},
        {"another account",
         [this] {
             settings([](Json& c) { c["account_address"] = "0x00000000000000000000000000000000000000aa"; });
         },
         "The account changed since this trade was shown (" + ACCOUNT +
             " then, 0x00000000000000000000000000000000000000aa now): its size was worked out for the other account. "
             "Nothing was sent. Show the trade again."},
    };
    // Settings, prices, account and exchange answer are reset every pass, so one case's change
    // cannot reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings();
        set_mids(MIDS);
        account("2500.0");
        exchange_answers(FILLED);
        plan("long SOL stop 140 risk 1%");
        c.change();
        // The order count taken just before the send shows whether this send added exactly one
        // order or none.
        const std::size_t before = orders().size();
        // A status of 0 stands for "not refused", as the success branch below checks.
        const NotReady refused = refusal_of([&] { send(); });
        if (c.refusal.empty()) {
            EXPECT_EQ(refused.status(), 0u) << refused.what();
            EXPECT_EQ(orders().size(), before + 1);
            continue;
        }
        EXPECT_EQ(refused.status(), 409);
        EXPECT_EQ(std::string(refused.what()), c.refusal);
        EXPECT_EQ(orders().size(), before) << "nothing was sent";
        // An empty `sent` mark is what lets the same proposal be sent later, as the next test
        // does.
        EXPECT_EQ(session::last_record()["sent"], nullptr) << "a refusal leaves the proposal free";
    }
}

// At 160 the stop distance is 20, so the risk would be 2.5 × 20 = $50, well over $31.25. Restoring
// the mids lets the very same proposal send, and only one order ever leaves.
TEST_F(CommitTest, APriceRefusalLeavesTheProposalFreeToSendOnceThePriceIsBack) {
    account("2500.0");
    exchange_answers(FILLED);
    plan("long SOL stop 140 risk 1%");
    set_mids(R"({"SOL": "160.0"})");
    EXPECT_EQ(refusal_of([&] { send(); }).status(), 409);
    set_mids(MIDS);
    EXPECT_EQ(send()["ok"], true);
    EXPECT_EQ(orders().size(), 1u);
}

// A close has no stop risk to compare, so even a doubled price sends, but a changed account still
// refuses with 409.
TEST_F(CommitTest, ACloseIsHeldToItsAccountButNeverToItsRisk) {
    account("2500.0", position("SOL", "2.5"));
    exchange_answers(FILLED);
    plan("close SOL");
    set_mids(R"({"SOL": "300.0"})");
    EXPECT_EQ(send()["ok"], true) << "a close goes at any price";

    // A fresh close proposal is made because the first one has already been sent.
    plan("close SOL");
    settings([](Json& c) { c["account_address"] = "0x00000000000000000000000000000000000000aa"; });
    EXPECT_EQ(refusal_of([&] { send(); }).status(), 409);
    EXPECT_EQ(orders().size(), 1u);
}

// The three market reads fail with 502, yet the close is still ready, carries a note, and goes out
// reduce-only. An open planned under the same failures does fail.
TEST_F(CommitTest, ACloseIsShownAndSentWhileTheReadsItDoesNotNeedFail) {
    account("2500.0", position("SOL", "2.5"));
    exchange_answers(FILLED);
    for (const char* read : {"metaAndAssetCtxs", "spotClearinghouseState", "userAbstraction"}) {
        http.on_first("/info", read, 502, "Bad Gateway");
    }
    const Json proposal = plan("close SOL");
    ASSERT_EQ(proposal["ready"], true) << proposal["blocked"];
    EXPECT_NE(dump_line(proposal["notes"]).find("The market's figures could not be read"), std::string::npos)
        << proposal["notes"];
    EXPECT_EQ(send()["ok"], true);
    ASSERT_EQ(orders().size(), 1u);
    EXPECT_EQ(orders()[0]["r"], true) << "reduce-only";

    // An open still needs them.
    EXPECT_NE(failure_of([&] { plan("long SOL stop 140 risk 1%"); }), "(no failure)");
}

// --- bound at birth, kept after a partial close -----------------------------------------

TEST_F(CommitTest, ASendsHiddenStopIsBoundAtBirthToItsOrderNetworkAndAccount) {
    account("2500.0");
    exchange_answers(FILLED);
    plan("long SOL stop 140 risk 1%");
    const Json answer = send();
    // The hidden stop's id comes from the send's answer and is the key looked up in the bindings
    // store.
    const std::string id = answer["result"]["hidden_stop"]["id"];
    const bindings::Bindings bound = bindings::all();
    ASSERT_EQ(bound.count(id), 1u);
    // The binding names the client order id that the exchange request carried in its `c` field.
    EXPECT_EQ(bound.at(id).cloid, orders().at(0)["c"]);
    EXPECT_EQ(bound.at(id).network, "testnet");
    EXPECT_EQ(bound.at(id).account, ACCOUNT);
    // A positive `since_ms` shows that the binding time was stamped when the order was sent.
    EXPECT_GT(bound.at(id).since_ms, 0);
}

TEST_F(CommitTest, AFullCloseThatFillsInPartKeepsTheStopsCutToWhatIsLeft) {
    account("2500.0", position("SOL", "2.5"));
    // The first /exchange request gets FILLED and every later one gets the 1.0 partial fill, told
    // apart by this counter.
    std::atomic<int> sent{0};
    http.on("/exchange", "", [&](const HttpRequest&) {
        // The open fills whole; the close of the 2.5 held fills only 1.0.
        return HttpResponse{200, ++sent == 1 ? FILLED
                                             : R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"filled": {"totalSz": "1.0", "avgPx": "150.0", "oid": 8}}]}}})"};
    });
    plan("long SOL stop 140 risk 1%");
    const std::string id = send()["result"]["hidden_stop"]["id"];
    plan("close SOL");
    EXPECT_EQ(send()["ok"], true);
    const Json all = stops::all_stops();
    ASSERT_EQ(all.size(), 1u) << "the rest of the position stays guarded";
    EXPECT_EQ(all[0]["id"], id);
    // The stop keeps its id but is cut to 2.5 − 1.0 = 1.5, the part of the position still open.
    EXPECT_EQ(all[0]["size"], 1.5);
}

// --- records exactly once, whatever step a crash stopped at -----------------------------

struct Files {
    // These are the whole contents of the four stores that one send writes, used to rebuild each
    // crash point.
    std::string orders, journal, stops, bindings;
};

Files files_now() {
    return {read_file(order_log::path()), read_file(journal::path()), read_file(stops::file()),
            read_file(store::HOME() / "stop_bindings.json")};
}

// Drops every line holding a `"recorded"` event and keeps all others with their newlines. For the
// text a⏎{recorded}⏎b it returns a⏎b. When no newline is left, `end` is npos, so the last piece
// runs to the end and the loop stops.
std::string without_recorded(const std::string& log) {
    std::string kept;
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at + 1);
        if (line.find("\"event\": \"recorded\"") == std::string::npos) kept += line;
        // This step moves past the newline, or to the end of the text when there is none, so every
        // line is read once.
        at = end == std::string::npos ? log.size() : end + 1;
    }
    return kept;
}

TEST_F(CommitTest, AKillAtAnyStepBeforeTheRecordedLineLeavesOneEntryAndOneStop) {
    account("2500.0");
    exchange_answers(FILLED);
    // The journal as it stands before any entry; restoring it simulates a kill before the journal
    // was written.
    const std::string header = read_file(journal::path());
    plan("long SOL stop 140 risk 1%");
    const std::string id = send()["result"]["hidden_stop"]["id"];
    // This snapshot of all four files, taken after one complete send, is the state each step is
    // rebuilt from.
    const Files whole = files_now();

    struct Step {
        const char* what;
        // Each flag chooses whether that store is restored from the snapshot or emptied,
        // simulating how far the writes got.
        bool binding, stop, journal;  // written before the kill
    };
    const Step steps[] = {
        {"after the answer, before any record", false, false, false},
        {"after the binding", true, false, false},
        {"after the binding and the stop", true, true, false},
        {"after every record, before the recorded line", true, true, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The order log never has its recorded line here, so recovery always sees an order that is
        // not yet settled.
        replace_private_file(order_log::path(), without_recorded(whole.orders));
        replace_private_file(journal::path(), step.journal ? whole.journal : header);
        replace_private_file(stops::file(), step.stop ? whole.stops : "[]");
        // An empty bindings object and an empty stops array stand for files that were never
        // written.
        replace_private_file(store::HOME() / "stop_bindings.json", step.binding ? whole.bindings : "{}\n");

        // Recovery settles exactly one order whatever was written, adding only the missing
        // records.
        EXPECT_EQ(recover(), 1);
        EXPECT_EQ(entry_count(), 1u) << entries();
        const Json all = stops::all_stops();
        ASSERT_EQ(all.size(), 1u) << all;
        // The id is checked only where the binding survived, since that is what names it.
        if (step.binding) {
            EXPECT_EQ(all[0]["id"], id) << "the stop keeps the id its binding named";
        }
        EXPECT_EQ(bindings::all().size(), 1u);
        // A second run finds nothing to settle, which shows recovery wrote the recorded line and
        // added no second entry or stop.
        EXPECT_EQ(recover(), 0) << "settled once";
        EXPECT_EQ(stops::all_stops().size(), 1u);
    }
}

TEST_F(CommitTest, AWatchersCloseCutShortByAKillIsJournaledOnceAtTheNextStart) {
    const std::string cloid = "0x000000000000000000000000000000ee";
    order_log::write_intent(Json{{"cloid", cloid}, {"by", "watcher"}, {"network", "testnet"}, {"account", ACCOUNT},
                                 {"coin", "SOL"}, {"side", "close"}, {"is_buy", false}, {"size", 2.5},
                                 {"stop", nullptr}, {"take_profit", nullptr}, {"trade", nullptr},
                                 {"expires_after", 1}});
    // The intent and the answered outcome are written but no recorded line, as if the watcher was
    // killed right after the exchange answered.
    order_log::write_outcome(cloid, order_log::FATE_ANSWERED, Json::parse(FILLED));
    EXPECT_EQ(recover(), 1);
    const std::string body = only_body("SOL");
    // `rfind` with position 0 only matches at the start, so this checks the body begins with the
    // close line.
    EXPECT_EQ(body.rfind("close SOL\n", 0), 0u) << body;
    EXPECT_NE(body.find(journal::order_line(cloid)), std::string::npos) << body;
    EXPECT_NE(body.find("the stop watcher's close"), std::string::npos) << body;
    // After the first recovery journals the close, a second run finds nothing left, and the
    // journal holds a single entry.
    EXPECT_EQ(recover(), 0);
    EXPECT_EQ(entry_count(), 1u);
}

}  // namespace
}  // namespace varnel::ledger_test
