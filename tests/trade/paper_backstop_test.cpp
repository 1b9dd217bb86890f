// The backstop on paper: kept on this computer beside the hidden stop,
// resized and cancelled by the closes Varnel sends, and never sent.
#include <gtest/gtest.h>

#include "commit_fixture.h"
#include "records/bindings.h"
#include "records/journal.h"
#include "records/paper_book.h"
#include "service/desk_routes.h"
#include "trade/session.h"

namespace varnel::paper_backstop_test {
namespace {
using namespace commit_testing;

// Mainnet's SOL book, deep enough for every order here.
const std::string SOL_BOOK = R"({"coin": "SOL", "time": 1, "levels": [
    [{"px": "149.9", "sz": "100", "n": 1}], [{"px": "150.0", "sz": "100", "n": 1}]]})";

// Each test runs with paper trading on and a 2,500 balance, the backstop setting at 50, no stored
// secrets and every l2Book query answered from SOL_BOOK, so an opening buy fills at the 150.0 ask,
// which holds 100.
class PaperBackstop : public CommitTest {
protected:
    void SetUp() override {
        CommitTest::SetUp();
        settings([](Json& config) {
            config["paper"] = Json{{"enabled", true}, {"balance", 2500}};
            config["protect"] = Json{{"backstop", 50}};
        });
        store::save_secrets(Json::object());
        http.on("/info", "l2Book", 200, SOL_BOOK);
    }
    // Reads back the backstop of the first binding in bindings::all(), or nothing when there is no
    // binding; these tests hold at most one position, so the first binding is the only one.
    std::optional<bindings::Backstop> kept() const {
        const auto all = bindings::all();
        if (all.empty()) return std::nullopt;
        return all.begin()->second.backstop;
    }
};

TEST_F(PaperBackstop, AnOpenGetsAPaperBackstopThatClosesFollowAndNothingIsSent) {
    // Risk 1% of 2,500 is 25, and the 10 between the 150 fill and the stop at 140 turns that into
    // the size of 2.5 checked below.
    ASSERT_EQ(plan("long SOL stop 140 risk 1%")["ready"], true);
    const Json answer = send();
    ASSERT_EQ(answer["ok"], true) << answer;
    const Json& member = answer["result"]["backstop"];
    EXPECT_EQ(member["trigger"], 135.0) << member;  // 140 - 10 * 0.5
    EXPECT_EQ(member["size"], 2.5);
    EXPECT_EQ(member["paper"], true);
    EXPECT_NE(member["text"].get<std::string>().find("does not act while Varnel is closed"), std::string::npos);
    // The binding kept on disk must carry the same client order id and trigger as the answer
    // returned to the caller.
    const auto first = kept();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->cloid, member["cloid"]);
    EXPECT_EQ(first->trigger, 135.0);

    // Halving 2.5 leaves 1.25; the backstop is replaced under a new client order id at the
    // unchanged trigger of 135 rather than edited in place.
    ASSERT_EQ(plan("close half my SOL")["ready"], true);
    ASSERT_EQ(send()["ok"], true);
    const auto resized = kept();
    ASSERT_TRUE(resized) << "a partial close leaves a backstop for the rest";
    EXPECT_DOUBLE_EQ(resized->size, 1.25);
    EXPECT_EQ(resized->trigger, 135.0);
    EXPECT_NE(resized->cloid, first->cloid);

    ASSERT_EQ(plan("close SOL")["ready"], true);
    ASSERT_EQ(send()["ok"], true);
    // A full close removes the binding together with the paper position.
    EXPECT_FALSE(kept()) << "a full close ends it with its hidden stop";
    EXPECT_TRUE(paper::load(Json::object()).positions.empty());

    // Every request the fake HTTP layer recorded is checked, so an order posted anywhere in the
    // open, resize or close paths fails the test.
    for (const auto& r : http.requests()) EXPECT_FALSE(r.url.ends_with("/exchange")) << r.body;
}

// Moving the hidden stop from 140 to 145 must move the paper backstop to a trigger strictly
// between the old 135 and the new stop, under a new client order id.
TEST_F(PaperBackstop, AMovedStopMovesItsPaperBackstopAndSaysWhereItIsKept) {
    ASSERT_EQ(plan("long SOL stop 140 risk 1%")["ready"], true);
    ASSERT_EQ(send()["ok"], true);
    const auto first = kept();
    ASSERT_TRUE(first);

    Json proposal;
    {
        // _stops_propose is called directly, so the test takes the desk lock itself; the inner
        // scope releases it before send() runs.
        const session::DeskLockHold held;
        proposal = server::_stops_propose(Json{{"coin", "SOL"}, {"stop", 145}});
    }
    ASSERT_EQ(proposal["ready"], true) << proposal["blocked"];
    const std::string notes = proposal["notes"].dump();
    EXPECT_NE(notes.find("Its paper backstop moves from 135 to "), std::string::npos) << notes;
    EXPECT_NE(notes.find("it acts only while Varnel runs"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("placed on the exchange"), std::string::npos) << notes;

    const Json answer = send();
    ASSERT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(answer["result"]["backstop"]["paper"], true) << answer;
    const auto moved = kept();
    ASSERT_TRUE(moved);
    EXPECT_NE(moved->cloid, first->cloid);
    EXPECT_GT(moved->trigger, 135.0);
    EXPECT_LT(moved->trigger, 145.0);
    const std::string journal = journal::read();
    // rfind finds the latest move entry and the later finds start from it, so the backstop line
    // and paper::JOURNAL_NOTE must belong to that entry and not to an earlier one.
    const std::size_t entry = journal.rfind("Moved the hidden stop");
    ASSERT_NE(entry, std::string::npos) << journal;
    EXPECT_NE(journal.find("paper backstop: ", entry), std::string::npos) << journal.substr(entry);
    EXPECT_NE(journal.find(paper::JOURNAL_NOTE, entry), std::string::npos) << journal.substr(entry);
    for (const auto& r : http.requests()) EXPECT_FALSE(r.url.ends_with("/exchange")) << r.body;
}

}  // namespace
}  // namespace varnel::paper_backstop_test
