// The exchange backstop around a send: placed after an open fills, never
// before the entry's answer; kept in step by the closes Varnel sends and by
// removing its hidden stop.
#include "commit_fixture.h"

#include "records/bindings.h"
#include "service/settings_routes.h"

namespace varnel::commit_backstop_test {
namespace {
using namespace commit_testing;

// The answer a trigger order gets unless a test changes stop_answer: one resting status with an
// oid, with nothing filled.
const std::string RESTING =
    R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":91}}]}}})";
// The answer to every cancelByCloid request in this fixture: a single "success" status.
const std::string CANCELLED = R"({"status":"ok","response":{"type":"cancel","data":{"statuses":["success"]}}})";

// Builds an entry answer that filled the given size, written as the exchange's string totalSz, so
// a case can make an open or a close fill fully or in part. The price and the oid stay fixed.
std::string filled(const std::string& size) {
    return R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"filled": {"totalSz": ")" + size +
           R"(", "avgPx": "3000.0", "oid": 5}}]}}})";
}

// Each /exchange request is answered by its action: cancels get CANCELLED, trigger orders get
// stop_answer, and the remaining posts, the entry orders, get entry_answer. Both answers are read
// by the handlers and written by the tests under script, so a test can swap one between sends.
class CommitBackstop : public CommitTest {
protected:
    void SetUp() override {
        CommitTest::SetUp();
        // Every test starts with the backstop on at 50. A case that clears home must call
        // protect(50) again, and protect(0) turns the backstop off.
        protect(50);
        http.on("/exchange", "cancelByCloid", 200, CANCELLED);
        // stop_answer is read when each trigger order arrives, not when the handler is registered,
        // so a later change reaches the next backstop.
        http.on("/exchange", "trigger", [this](const HttpRequest&) {
            std::lock_guard lock(script);
            return HttpResponse{200, stop_answer};
        });
        // The empty action matches the remaining /exchange posts, and entry_answer is read as each
        // one arrives.
        http.on("/exchange", "", [this](const HttpRequest&) {
            std::lock_guard lock(script);
            return HttpResponse{200, entry_answer};
        });
    }
    // Writes protect.backstop into the settings. In these tests 50 puts the trigger half the stop
    // distance beyond the stop, and 0 switches it off, which the route then reads back as null.
    void protect(double percent) {
        settings([percent](Json& config) { config["protect"] = Json{{"backstop", percent}}; });
    }
    // The /exchange actions in the order they went.
    std::vector<Json> actions() const {
        std::vector<Json> out;
        for (const auto& r : http.requests()) {
            // Only the action of each body is kept, so tests compare what was asked of the
            // exchange without the rest of the request.
            if (r.url.ends_with("/exchange")) out.push_back(Json::parse(r.body)["action"]);
        }
        return out;
    }
    // How many requests went before the first /exchange one.
    std::size_t reads_before_the_entry() const {
        const auto requests = http.requests();
        std::size_t n = 0;
        while (n < requests.size() && !requests[n].url.ends_with("/exchange")) ++n;
        return n;
    }
    // By default the entry fills and the backstop is accepted. Tests change either one only while
    // holding script.
    std::string entry_answer = FILLED;
    std::string stop_answer = RESTING;
};

// Runs a long and a short through a full send and checks three views of the same backstop: the
// answer's backstop object, the trigger order sent after the entry, and the binding kept for the
// hidden stop.
TEST_F(CommitBackstop, AFilledOpenGetsItsBackstopAfterTheEntrysAnswerOnBothSides) {
    struct Case {
        const char* plan;
        const char* fill;
        double trigger;
        bool is_buy;
        const char* wire_trigger;
    };
    const Case cases[] = {
        {"long SOL stop 140 risk 1%", "2.5", 135, false, "135"},     // 140 - 10 * 0.5
        {"short ETH stop 3100 risk 1%", "0.3", 3150, true, "3150"},  // 3100 + 100 * 0.5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        // Each case starts from a cleared home, so the setting, the API wallet key and the account
        // are put back before planning.
        testing::clear_home();
        protect(50);
        store::save_secrets(Json{{"api_wallet_key", KEY}});
        account("250000.0");
        {
            std::lock_guard lock(script);
            // The fills are far below what 1% of 250000 would size: 2500 over 10 is 250 SOL, and
            // 2500 over 100 is 25 ETH. Matching sizes therefore show that the backstop follows the
            // amount that filled, not the plan.
            entry_answer = filled(c.fill);
        }
        // The fake keeps every request from earlier cases, so counting first lets the loop below
        // see only this case's traffic.
        const std::size_t before = http.requests().size();
        const Json proposal = plan(c.plan);
        ASSERT_EQ(proposal["ready"], true) << proposal["blocked"];
        const Json answer = send();
        ASSERT_EQ(answer["ok"], true) << answer;
        const Json backstop = answer["result"]["backstop"];
        ASSERT_TRUE(backstop.is_object()) << answer;
        EXPECT_EQ(backstop["trigger"], c.trigger);
        EXPECT_EQ(backstop["size"], std::stod(c.fill)) << "the size that filled";

        std::vector<Json> sent;
        const auto requests = http.requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            if (requests[i].url.ends_with("/exchange")) sent.push_back(Json::parse(requests[i].body)["action"]);
        }
        // Exactly the entry and then the backstop, with no cancel, since nothing was bound before
        // this send.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0]["orders"][0]["t"], Json::parse(R"({"limit":{"tif":"Ioc"}})")) << "the entry goes first";
        const Json stop = sent[1]["orders"][0];
        EXPECT_EQ(stop["b"], c.is_buy);
        // r is true here as on the close orders in commit_test, and false on opens. s and
        // triggerPx go out as decimal strings.
        EXPECT_EQ(stop["r"], true);
        EXPECT_EQ(stop["s"], c.fill);
        EXPECT_EQ(stop["t"]["trigger"]["triggerPx"], c.wire_trigger);
        // The binding keeps this cloid, so the order's c and the answer's cloid must be the same
        // value.
        EXPECT_EQ(stop["c"], backstop["cloid"]);

        const std::string id = answer["result"]["hidden_stop"]["id"].get<std::string>();
        // at() throws if the send bound nothing under the hidden stop's id, which fails the case.
        const auto bound = bindings::all().at(id);
        ASSERT_TRUE(bound.backstop.has_value());
        EXPECT_EQ(bound.backstop->cloid, backstop["cloid"]);
        EXPECT_EQ(bound.backstop->trigger, c.trigger);
    }
}

// Compares what a send reads before its entry order goes out, once with the backstop on and once
// with it off. The loops stop at the first /exchange request, so the backstop's own order, which
// comes later, is not counted. Equal lists mean the backstop adds no read ahead of the entry.
TEST_F(CommitBackstop, TheBackstopAddsNoRoundTripBeforeTheEntrysAnswer) {
    account("2500.0");
    Json proposal = plan("long SOL stop 140 risk 1%");
    const std::size_t first = http.requests().size();
    (void)send();
    const auto with = http.requests();
    std::vector<std::string> before_on;
    for (std::size_t i = first; i < with.size() && !with[i].url.ends_with("/exchange"); ++i) {
        before_on.push_back(with[i].body);
    }

    protect(0);
    exchange::forget_markets();  // both sends start cold
    wallet_guard::_forget_roles();
    proposal = plan("long SOL stop 140 risk 1%");
    const std::size_t second = http.requests().size();
    (void)send();
    const auto without = http.requests();
    std::vector<std::string> before_off;
    for (std::size_t i = second; i < without.size() && !without[i].url.ends_with("/exchange"); ++i) {
        before_off.push_back(without[i].body);
    }
    // Sorting compares the bodies as a multiset: which reads went matters, not their order.
    std::sort(before_on.begin(), before_on.end());
    std::sort(before_off.begin(), before_off.end());
    EXPECT_EQ(before_on, before_off);
}

// Three sends run in one fixture, so actions() keeps adding up. The rejected entry leaves 1
// action, the refused backstop send adds two more, and the last send with the setting off is
// measured from sent.
TEST_F(CommitBackstop, NoBackstopAfterARejectionOrWithTheSettingOffAndAFailedOneNeverUndoesTheEntry) {
    account("2500.0");
    {
        std::lock_guard lock(script);
        entry_answer = REJECTED;
    }
    plan("long SOL stop 140 risk 1%");
    Json answer = send();
    EXPECT_FALSE(answer["result"].contains("backstop")) << answer;
    // The entry's rejection ends the send: one action and no trigger order.
    EXPECT_EQ(actions().size(), 1u);

    {
        std::lock_guard lock(script);
        entry_answer = FILLED;
        stop_answer =
            R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"error":"Invalid TP/SL price. asset=2"}]}}})";
    }
    plan("long SOL stop 140 risk 1%");
    answer = send();
    EXPECT_EQ(answer["ok"], true);
    // The exchange's own error text is carried inside the backstop's error. ok stays true because
    // the entry did fill.
    EXPECT_EQ(answer["result"]["backstop"],
              Json::parse(R"({"error": "The exchange refused the backstop: Invalid TP/SL price. asset=2"})"));
    ASSERT_TRUE(answer["result"]["hidden_stop"].is_object()) << "the entry and its hidden stop stand";
    // A backstop the exchange refused is not bound, so later closes have nothing to cancel.
    EXPECT_FALSE(bindings::all().at(answer["result"]["hidden_stop"]["id"].get<std::string>()).backstop);

    protect(0);
    const std::size_t sent = actions().size();
    plan("long SOL stop 140 risk 1%");
    answer = send();
    EXPECT_FALSE(answer["result"].contains("backstop")) << "off: the result is as it always was";
    // Exactly one more action: the entry alone, with no trigger order.
    EXPECT_EQ(actions().size(), sent + 1);
}

// A long ETH position with its hidden stop and backstop, as a send leaves them.
void bound_eth_stop(double backstop_size) {
    stops::save(Json::parse(
        R"([{"id": "eeee0001", "coin": "ETH", "side": "long", "size": 0.5, "stop": 2900.0, "take_profit": null, "entry": 3000.0}])"));
    bindings::Binding binding{"testnet", ACCOUNT, 1};
    // The trigger 2850 lies 50 past the stop 2900, half the 100 between the entry 3000 and the
    // stop, as a send with protect 50 would place it. The size is the caller's.
    binding.backstop = bindings::Backstop{"0x000000000000000000000000000000ab", 2850, backstop_size};
    bindings::save({{"eeee0001", binding}});
}

// Each case closes a 0.5 ETH position whose backstop is also 0.5. A full fill only cancels it:
// close, then cancel. A part fill first places a new backstop for what is left (0.5 - 0.2 = 0.3,
// or 0.5 - 0.25 = 0.25) at the same trigger, then cancels the old one: close, new backstop,
// cancel.
TEST_F(CommitBackstop, AFullCloseCancelsTheBackstopAndACloseThatLeavesSomeReplacesIt) {
    account("10000.0", position("ETH", "0.5"));
    struct Case {
        const char* plan;
        const char* fill;
        std::optional<double> replaced;  // the size of the new backstop; none: cancelled only
    };
    const Case cases[] = {
        {"close ETH", "0.5", std::nullopt},
        {"close ETH", "0.2", 0.3},          // filled in part: the rest stays protected
        {"close half my ETH", "0.25", 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.plan) + " filling " + c.fill);
        testing::clear_home();
        protect(50);
        store::save_secrets(Json{{"api_wallet_key", KEY}});
        bound_eth_stop(0.5);
        {
            std::lock_guard lock(script);
            entry_answer = filled(c.fill);
        }
        const std::size_t before = actions().size();
        ASSERT_EQ(plan(c.plan)["ready"], true);
        (void)send();
        const std::vector<Json> all = actions();
        // Only this case's actions, counted from the number taken before planning.
        const std::vector<Json> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_EQ(sent.size(), c.replaced ? 3u : 2u);
        if (c.replaced) {
            const Json stop = sent[1]["orders"][0];
            // read_decimal turns the wire string into a number, so 0.3 compares equal however the
            // size was written.
            EXPECT_EQ(read_decimal(stop["s"].get<std::string>()), *c.replaced);
            EXPECT_EQ(stop["t"]["trigger"]["triggerPx"], "2850") << "at the same trigger";
            const auto bound = bindings::all().at("eeee0001");
            ASSERT_TRUE(bound.backstop);
            EXPECT_EQ(bound.backstop->cloid, stop["c"]) << "the binding names the new one";
        }
        EXPECT_EQ(sent.back(), Json::parse(R"({"type":"cancelByCloid","cancels":[{"asset":1,"cloid":"0x000000000000000000000000000000ab"}]})"))
            << "the old one is cancelled last";
    }
}

TEST_F(CommitBackstop, RemovingAHiddenStopCancelsItsBackstop) {
    bound_eth_stop(0.5);
    Json left;
    {
        // The route is called with the desk lock held, as in the other direct calls to server
        // routes in these tests.
        const session::DeskLockHold held;
        left = server::_stops_remove(Json{{"id", "eeee0001"}});
    }
    // The route still answers with the stops that are left, here none.
    EXPECT_EQ(left, Json::array()) << "the route answers as it always did";
    ASSERT_EQ(actions().size(), 1u);
    EXPECT_EQ(actions()[0]["type"], "cancelByCloid");
    EXPECT_EQ(actions()[0]["cancels"][0]["cloid"], "0x000000000000000000000000000000ab");
    EXPECT_FALSE(bindings::all().at("eeee0001").backstop) << "gone from the exchange, gone from the binding";
}

}  // namespace
}  // namespace varnel::commit_backstop_test

namespace varnel::commit_backstop_test {
namespace {

// The setting is read back through _protect: 50 as a number, 0 as null, and a value that is not a
// number as null with an error naming protect.backstop.
TEST_F(CommitBackstop, ThePageReadsTheSettingThroughItsOwnRoute) {
    const auto read = [] {
        const session::DeskLockHold held;
        return server::_protect();
    };
    EXPECT_EQ(read(), Json::parse(R"({"backstop": 50})"));
    protect(0);
    EXPECT_EQ(read(), Json::parse(R"({"backstop": null})"));
    settings([](Json& config) { config["protect"] = Json{{"backstop", "wide"}}; });
    const Json refused = read();
    EXPECT_EQ(refused["backstop"], nullptr);
    EXPECT_NE(refused["error"].get<std::string>().find("protect.backstop"), std::string::npos);
}

}  // namespace
}  // namespace varnel::commit_backstop_test
