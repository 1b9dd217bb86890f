// The stop watcher and the exchange backstops, against the fake exchange with
// the real broker: what one look does after a start finds the files as an
// earlier run left them.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "exchange/market_list.h"
#include "platform/clock.h"
#include "records/bindings.h"
#include "records/journal.h"
#include "records/order_log.h"
#include "records/stops.h"
#include "records/store.h"
#include "support.h"
#include "watcher/watcher.h"

namespace varnel::watcher_backstop_test {
namespace {

using namespace std::chrono_literals;

// Runs a Watcher against a fake exchange after earlier_run has written a hidden stop and its
// binding as an earlier process would have left them. Each look builds a new Watcher, so the tests
// cover what one poll and check do at start-up; closes through send throw, while backstop orders
// are signed and sent over the fake transport. The handlers answer the account, fills and open
// orders from fixture strings that tests swap under the mutex, and actions reduces every /exchange
// request so far to its action to tell what was placed or cancelled. WatcherOffBackstop turns the
// watch off and counts reads to show the backstops kept in step once a minute.
const std::string KEY = "0x0123456789012345678901234567890123456789012345678901234567890123";
const std::string ACCOUNT = "0x00000000000000000000000000000000000000aa";
// The client order id of the backstop the earlier run placed and recorded in the binding.
const std::string KEPT = "0x000000000000000000000000000000ab";
// The exchange's answer to a placed trigger: resting with oid 91.
const std::string RESTING =
    R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":91}}]}}})";
// The exchange's answer to a cancel by client order id.
const std::string CANCELLED = R"({"status":"ok","response":{"type":"cancel","data":{"statuses":["success"]}}})";

// An empty szi lists no position at all, a flat account; otherwise one BTC position entered at
// 100,000.
std::string account_holding(const std::string& szi) {
    const std::string positions =
        szi.empty() ? "" : R"({"type": "oneWay", "position": {"coin": "BTC", "szi": ")" + szi + R"(", "entryPx": "100000.0"}})";
    return R"({"marginSummary": {"accountValue": "1000.0"}, "assetPositions": [)" + positions + "]}";
}

// A reduce-only trigger sell of 0.01 at 94,500, the level and size earlier_run records for its
// backstop.
std::string open_order(const std::string& cloid) {
    return R"({"coin":"BTC","oid":5,"side":"A","sz":"0.01","isTrigger":true,"triggerPx":"94500.0","reduceOnly":true,"cloid":")" +
           cloid + R"("})";
}

class WatcherBackstop : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_home();
        // Forgets markets read by an earlier test, so meta comes from this test's handler.
        exchange::forget_markets();
        Json config = store::load().config;
        config["network"] = "testnet";
        config["account_address"] = ACCOUNT;
        config["watch"] = Json{{"enabled", true}};
        store::save_config(config);
        // The signing key for backstop orders.
        store::save_secrets(Json{{"api_wallet_key", KEY}});
        http.on("", "allMids", 200, R"({"BTC": "96000.0"})");
        http.on("", R"("meta")", 200, R"({"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40}]})");
        // These three read the current string through answer, so a test's swap takes effect at the
        // next request.
        http.on("", "clearinghouseState", [this](const HttpRequest&) { return answer(account); });
        http.on("", "userFillsByTime", [this](const HttpRequest&) { return answer(fills); });
        http.on("", "frontendOpenOrders", [this](const HttpRequest&) { return answer(open); });
        http.on("/exchange", "cancelByCloid", 200, CANCELLED);
        http.on("/exchange", "trigger", 200, RESTING);
    }
    // Copies the text under the lock shared with the tests' swaps.
    HttpResponse answer(const std::string& text) {
        std::lock_guard lock(mutex);
        return HttpResponse{200, text};
    }
    // What an earlier run left: the hidden stop, bound, with its backstop
    // placed a while ago.
    static void earlier_run(bool with_backstop) {
        stops::save(Json::parse(
            R"([{"id": "aaaa0001", "coin": "BTC", "side": "long", "size": 0.01, "stop": 95000.0, "take_profit": null, "entry": 100000.0}])"));
        // Bound an hour ago, so nothing in the look treats the binding as new.
        bindings::Binding binding{"testnet", ACCOUNT, epoch_ms() - 3600000};
        // The backstop recorded at 94,500 for 0.01 and placed an hour ago, past any once-a-minute
        // limit.
        if (with_backstop) binding.backstop = bindings::Backstop{KEPT, 94500, 0.01, epoch_ms() - 3600000};
        bindings::save({{"aaaa0001", binding}});
    }
    watcher::Options options() {
        watcher::Options o;
        o.use_socket = false;
        o.clock = &clock;
        o.send = [](const Json&, const Json&, std::string_view, std::optional<double>, std::string_view) -> Json {
            throw NotReady("no close in these tests");
        };
        return o;
    }
    // A fresh Watcher each time, as after a restart, so no state carries over between looks except
    // the files.
    void look() {
        watcher::Watcher w(options());
        w.poll("testnet");
        w.check();
    }
    // Cumulative over the whole test: every /exchange request so far, not only the last look's.
    std::vector<Json> actions() const {
        std::vector<Json> out;
        for (const auto& r : http.requests()) {
            if (r.url.ends_with("/exchange")) out.push_back(Json::parse(r.body)["action"]);
        }
        return out;
    }

    testing::FakeHttp http;
    std::mutex mutex;
    // Long 0.01 BTC by default, with no fills and no open orders.
    std::string account = account_holding("0.01");
    std::string fills = "[]";
    std::string open = "[]";
    ManualClock clock;
};

// The binding's backstop is checked against the open orders: found, nothing is sent; missing, one
// is placed again at the recorded level.
TEST_F(WatcherBackstop, AMissingBackstopIsPlacedAgainAfterARestartAndAPresentOneIsLeftAlone) {
    earlier_run(true);
    {
        std::lock_guard lock(mutex);
        // The kept backstop is resting, exactly as the binding names it.
        open = "[" + open_order(KEPT) + "]";
    }
    look();
    EXPECT_TRUE(actions().empty()) << "resting as kept: nothing to do";

    {
        std::lock_guard lock(mutex);
        // The backstop has vanished from the exchange's open orders.
        open = "[]";
    }
    look();
    const auto sent = actions();
    // Only the new trigger; there is nothing to cancel.
    ASSERT_EQ(sent.size(), 1u);
    const Json stop = sent[0]["orders"][0];
    EXPECT_EQ(stop["b"], false);
    EXPECT_EQ(stop["r"], true);
    EXPECT_EQ(stop["s"], "0.01");
    // The recorded 94,500, not a level worked out again.
    EXPECT_EQ(stop["t"]["trigger"]["triggerPx"], "94500");
    const auto bound = bindings::all().at("aaaa0001");
    ASSERT_TRUE(bound.backstop);
    // The binding now follows the newly placed order's client order id.
    EXPECT_EQ(bound.backstop->cloid, stop["c"]) << "the binding names the new backstop";
    EXPECT_NE(bound.backstop->cloid, KEPT);
}

// A fill carrying the kept cloid while the account is flat means the backstop closed the position,
// so the hidden stop is spent without any order.
TEST_F(WatcherBackstop, AFiredBackstopSpendsItsHiddenStopWithAJournalLine) {
    earlier_run(true);
    {
        std::lock_guard lock(mutex);
        // No position left.
        account = account_holding("");
        // Closed a second ago by order 5 under the kept cloid, at 94,480.
        fills = R"([{"coin":"BTC","px":"94480.0","sz":"0.01","side":"A","time":)" + std::to_string(epoch_ms() - 1000) +
                R"(,"startPosition":"0.01","dir":"Close Long","oid":5,"cloid":")" + KEPT + R"("}])";
    }
    look();
    // Both the stop record and its binding are gone.
    EXPECT_EQ(stops::all_stops(), Json::array());
    EXPECT_FALSE(bindings::all().contains("aaaa0001"));
    EXPECT_NE(journal::read().find("The long BTC position was closed by the exchange backstop at 94,480.\n"
                                   "hidden stop: aaaa0001 (removed)"),
              std::string::npos)
        << journal::read();
    // Nothing is placed or cancelled once the stop is spent.
    EXPECT_TRUE(actions().empty());
}

TEST_F(WatcherBackstop, ABackstopOfAFlatPositionOrOfNoHiddenStopIsCancelled) {
    // The log names the backstop as Varnel's; no hidden stop names it any more.
    order_log::write_intent(Json{{"cloid", KEPT}, {"by", "page"}, {"network", "testnet"}, {"account", ACCOUNT},
                                 {"coin", "BTC"}, {"side", "backstop"}, {"is_buy", false}, {"size", 0.01},
                                 {"stop", nullptr}, {"take_profit", nullptr}, {"trade", nullptr},
                                 {"expires_after", 1}, {"trigger", 94500.0}});
    // A binding without a backstop: no hidden stop names KEPT any more.
    earlier_run(false);
    {
        std::lock_guard lock(mutex);
        // Two resting orders: Varnel's logged backstop and one with a client order id no log entry
        // names.
        open = "[" + open_order(KEPT) + "," + open_order("0x000000000000000000000000000000ff") + "]";
    }
    look();
    const auto sent = actions();
    ASSERT_EQ(sent.size(), 1u) << "someone else's order is left alone";
    // asset 0 is BTC's index in the meta universe served in SetUp.
    EXPECT_EQ(sent[0], Json::parse(R"({"type":"cancelByCloid","cancels":[{"asset":0,"cloid":")" + KEPT + R"("}]})"));
}

// With backstop protection on, a bound stop that has none gets one placed at the first look.
TEST_F(WatcherBackstop, WithTheSettingOnABoundHiddenStopWithoutOneGetsOne) {
    Json config = store::load().config;
    // A factor of 0.5 on the distance the trigger sits below the stop, as the expectation below
    // works out.
    config["protect"] = Json{{"backstop", 50}};
    store::save_config(config);
    earlier_run(false);
    look();
    const auto sent = actions();
    ASSERT_EQ(sent.size(), 1u);
    // 95,000 - 5,000 * 0.5
    EXPECT_EQ(sent[0]["orders"][0]["t"]["trigger"]["triggerPx"], "92500");
    // The binding records the new backstop.
    ASSERT_TRUE(bindings::all().at("aaaa0001").backstop);
}

}  // namespace
}  // namespace varnel::watcher_backstop_test

namespace varnel::watcher_backstop_test {
namespace {

// The positions view adds the backstop to a stop's binding only where one exists and names a trail
// only where one is set.
TEST_F(WatcherBackstop, ThePositionsNameEachHiddenStopsBackstopAndTrailOnlyWhereThereIsOne) {
    // Bound with its backstop, but no trail.
    earlier_run(true);
    Json shown = watcher::positions();
    ASSERT_EQ(shown["positions"].size(), 1u) << shown;
    Json bound = shown["positions"][0]["stops"][0]["bound"];
    // Trigger, size and cloid only; the placement time is not shown.
    EXPECT_EQ(bound["backstop"], Json::parse(R"({"trigger": 94500.0, "size": 0.01, "cloid": ")" + KEPT + R"("})"));
    EXPECT_FALSE(bound.contains("trail"));

    // Rewrites the files with a binding that has no backstop.
    earlier_run(false);
    shown = watcher::positions();
    bound = shown["positions"][0]["stops"][0]["bound"];
    // Only network and account, the same shape as before backstops and trails existed.
    EXPECT_EQ(bound, Json::parse(R"({"network": "testnet", "account": ")" + ACCOUNT + R"("})"))
        << "a stop without either reads as it always did";
}

}  // namespace
}  // namespace varnel::watcher_backstop_test

namespace varnel::watcher_backstop_test {
namespace {

// With the watcher off the backstops are still kept in step: at start and
// then once a minute, and only for those who use them.
class WatcherOffBackstop : public WatcherBackstop {
protected:
    // The watch is off; backstop upkeep must still run through check.
    void SetUp() override {
        WatcherBackstop::SetUp();
        Json config = store::load().config;
        config["watch"] = Json{{"enabled", false}};
        store::save_config(config);
    }
    // Counts every request whose body mentions the type, across the whole test.
    std::size_t reads_of(const std::string& type) const {
        std::size_t n = 0;
        for (const auto& r : http.requests()) {
            if (r.body.find(type) != std::string::npos) ++n;
        }
        return n;
    }
};

// With the watch off, the first check reads the account and open orders and places the missing
// backstop; the next read waits a full minute.
TEST_F(WatcherOffBackstop, AMissingBackstopIsPlacedAtOnceAndTheAccountIsReadAgainEveryMinute) {
    earlier_run(true);
    watcher::Watcher w(options());
    // check alone, with no poll: the watch is off, so no prices are needed.
    w.check();
    ASSERT_EQ(actions().size(), 1u) << "placed again at the first look";
    // The cloid the watcher just placed, put among the open orders so the next read finds it
    // resting.
    const std::string placed = bindings::all().at("aaaa0001").backstop->cloid;
    {
        std::lock_guard lock(mutex);
        open = "[" + open_order(placed) + "]";
    }
    EXPECT_EQ(reads_of("frontendOpenOrders"), 1u);
    EXPECT_EQ(reads_of("clearinghouseState"), 1u);

    // 59 seconds later nothing is read again.
    clock.advance(59s);
    w.check();
    EXPECT_EQ(reads_of("frontendOpenOrders"), 1u) << "not before a minute has passed";
    // At the minute the account and open orders are read once more.
    clock.advance(1s);
    w.check();
    EXPECT_EQ(reads_of("frontendOpenOrders"), 2u);
    EXPECT_EQ(reads_of("clearinghouseState"), 2u);
    EXPECT_EQ(actions().size(), 1u) << "resting as kept: nothing more to do";
    // feeding is false: no price feed runs with the watch off.
    EXPECT_FALSE(w.feeding()) << "off, the watcher follows no prices";
    // Prices play no part while off, so the stop record stays in stops.json.
    EXPECT_EQ(stops::all_stops().size(), 1u) << "a hidden stop never fires while the watcher is off";
}

// With no backstop set in the binding and the setting off, the watcher sends no request at all in
// three minutes.
TEST_F(WatcherOffBackstop, NothingIsReadWhenNoBackstopIsSetOrKept) {
    earlier_run(false);
    watcher::Watcher w(options());
    // Three checks a minute apart, each past the once-a-minute limit.
    for (int minute = 0; minute < 3; ++minute) {
        w.check();
        clock.advance(60s);
    }
    EXPECT_TRUE(http.requests().empty()) << http.requests().front().body;

    Json config = store::load().config;
    // Turning the setting on is enough for the next check to read the account.
    config["protect"] = Json{{"backstop", 50}};
    store::save_config(config);
    w.check();
    EXPECT_EQ(reads_of("frontendOpenOrders"), 1u) << "with the setting on the account is read";
}

// The runner thread, started with the watch off, spends the fired backstop's stop at its first
// look and stops without sending anything.
TEST_F(WatcherOffBackstop, TheRunnerSpendsAHiddenStopWhoseBackstopFiredSoonAfterItStartsAndStopsCleanly) {
    earlier_run(true);
    {
        std::lock_guard lock(mutex);
        account = account_holding("");
        fills = R"([{"coin":"BTC","px":"94480.0","sz":"0.01","side":"A","time":)" + std::to_string(epoch_ms() - 1000) +
                R"(,"startPosition":"0.01","dir":"Close Long","oid":5,"cloid":")" + KEPT + R"("}])";
    }
    watcher::Watcher w(options());
    // Runs the watcher in its own thread.
    w.start();
    // Waits until one thread waits on the manual clock; with the watch off that is the runner,
    // after its first look.
    ASSERT_TRUE(clock.await_waiters(1, 10s));
    EXPECT_EQ(stops::all_stops(), Json::array());
    EXPECT_FALSE(bindings::all().contains("aaaa0001"));
    EXPECT_NE(journal::read().find("closed by the exchange backstop at 94,480."), std::string::npos)
        << journal::read();
    // The fired event is the newest, at index 0.
    const Json events = w.status()["events"];
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["kind"], "fired");
    EXPECT_FALSE(w.feeding());
    // stop joins the runner; no cancel or order went out on the way.
    w.stop();
    EXPECT_TRUE(actions().empty());
}

}  // namespace
}  // namespace varnel::watcher_backstop_test
