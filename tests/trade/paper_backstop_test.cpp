// The backstop on paper: kept on this computer beside the hidden stop,
// resized and cancelled by the closes Varnel sends, and never sent.
#include <gtest/gtest.h>

#include "commit_fixture.h"
#include "records/bindings.h"
#include "records/paper_book.h"

namespace varnel::paper_backstop_test {
namespace {
using namespace commit_testing;

// Mainnet's SOL book, deep enough for every order here.
const std::string SOL_BOOK = R"({"coin": "SOL", "time": 1, "levels": [
    [{"px": "149.9", "sz": "100", "n": 1}], [{"px": "150.0", "sz": "100", "n": 1}]]})";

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
    std::optional<bindings::Backstop> kept() const {
        const auto all = bindings::all();
        if (all.empty()) return std::nullopt;
        return all.begin()->second.backstop;
    }
};

TEST_F(PaperBackstop, AnOpenGetsAPaperBackstopThatClosesFollowAndNothingIsSent) {
    ASSERT_EQ(plan("long SOL stop 140 risk 1%")["ready"], true);
    const Json answer = send();
    ASSERT_EQ(answer["ok"], true) << answer;
    const Json& member = answer["result"]["backstop"];
    EXPECT_EQ(member["trigger"], 135.0) << member;  // 140 - 10 * 0.5
    EXPECT_EQ(member["size"], 2.5);
    EXPECT_EQ(member["paper"], true);
    EXPECT_NE(member["text"].get<std::string>().find("does not act while Varnel is closed"), std::string::npos);
    const auto first = kept();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->cloid, member["cloid"]);
    EXPECT_EQ(first->trigger, 135.0);

    ASSERT_EQ(plan("close half my SOL")["ready"], true);
    ASSERT_EQ(send()["ok"], true);
    const auto resized = kept();
    ASSERT_TRUE(resized) << "a partial close leaves a backstop for the rest";
    EXPECT_DOUBLE_EQ(resized->size, 1.25);
    EXPECT_EQ(resized->trigger, 135.0);
    EXPECT_NE(resized->cloid, first->cloid);

    ASSERT_EQ(plan("close SOL")["ready"], true);
    ASSERT_EQ(send()["ok"], true);
    EXPECT_FALSE(kept()) << "a full close ends it with its hidden stop";
    EXPECT_TRUE(paper::load(Json::object()).positions.empty());

    for (const auto& r : http.requests()) EXPECT_FALSE(r.url.ends_with("/exchange")) << r.body;
}

}  // namespace
}  // namespace varnel::paper_backstop_test
