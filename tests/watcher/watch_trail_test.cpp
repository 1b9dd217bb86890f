// Trailing hidden stops: the rule by table, the route, and the watcher
// moving a stop with the best mid.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "records/bindings.h"
#include "records/journal.h"
#include "records/stops.h"
#include "records/store.h"
#include "service/settings_routes.h"
#include "support.h"
#include "trade/session.h"
#include "watcher/watch_trail.h"
#include "watcher/watcher.h"

namespace varnel::watch_trail_test {
namespace {

// Checks trailing hidden stops at three levels: watcher::trail_step as a pure rule over a table of
// cases, the server's _stops_trail route that stores a trail in a stop's binding, and a Watcher
// driven by a manual clock against a fake exchange whose mids the test sets. The WatcherTrail
// fixture answers allMids and clearinghouseState from members guarded by its mutex, so set_mids
// and the account text can change between looks, and look moves the clock past a sweep before it
// runs poll and then check. Each watcher test first writes stops and bindings into a cleared home,
// then reads the stop back through stop_of after each look.
TEST(WatchTrail, TheStopFollowsTheBestMidOnItsOwnSideAndNeverPastTheMid) {
    struct Case {
        const char* name;
        bool is_long;
        double stop, mid;
        // Distance in price, percent of the price, and optionally a third value: the best mid
        // already recorded, which lets a case start from an earlier peak.
        bindings::Trail trail;
        // The best mid trail_step must report: the highest seen for a long, the lowest for a
        // short, including this mid.
        double best;
        // The new stop, or nullopt when the stop stays where it is.
        std::optional<double> moved;
    };
    // Worked through with a distance of 1,000: a long at mid 100,000 puts the stop at 99,000,
    // above 95,000, so it moves; a new high of 101,000 gives 100,000; at 100,500 the best stays
    // 101,000 and 100,000 is already the stop, so nothing moves. Two percent of 100,000 gives
    // 98,000. A short at 100,000 gives 101,000, below 105,000. A long stop at 99,500 stays,
    // because 99,000 would loosen it.
    const Case cases[] = {
        {"a long's first look sets the best", true, 95000, 100000, {1000.0, std::nullopt}, 100000, 99000},
        {"a long rises with a new high", true, 99000, 101000, {1000.0, std::nullopt, 100000.0}, 101000, 100000},
        {"a long never falls back", true, 100000, 100500, {1000.0, std::nullopt, 101000.0}, 101000, std::nullopt},
        {"a long by percent", true, 90000, 100000, {std::nullopt, 2.0}, 100000, 98000},
        {"a short's stop only falls", false, 105000, 100000, {1000.0, std::nullopt}, 100000, 101000},
        {"a short never rises back", false, 101000, 100400, {1000.0, std::nullopt, 100000.0}, 100000, std::nullopt},
        {"a wide trail leaves a tighter stop alone", true, 99500, 100000, {1000.0, std::nullopt}, 100000, std::nullopt},
        // The best was far above and the mid fell near the stop: the stop
        // would land past the mid, so it stays.
        {"never past the mid (long)", true, 90000, 95000, {1000.0, std::nullopt, 100000.0}, 100000, std::nullopt},
        {"never past the mid (short)", false, 110000, 105000, {1000.0, std::nullopt, 100000.0}, 100000, std::nullopt},
    };
    // The name goes with each expectation, so a failure says which case broke.
    for (const Case& c : cases) {
        // trail_step reads no files and no clock: only the side, the current stop, the mid and the
        // trail decide the step.
        const watcher::TrailStep step = watcher::trail_step(c.is_long, c.stop, c.mid, c.trail);
        EXPECT_EQ(step.best, c.best) << c.name;
        EXPECT_EQ(step.stop, c.moved) << c.name;
    }
}

// The route writes the trail into the bindings file and leaves stops.json byte for byte as it was;
// invalid bodies are refused with a sentence for the person.
TEST(WatchTrail, TheRouteKeepsTheTrailInTheBindingAndRefusesWhatIsNotOne) {
    testing::clear_home();
    // The ETH record gets no binding below, so it serves the refusal for a stop that is not yet
    // tied to a position.
    stops::save(Json::parse(
        R"([{"id": "aaaa0001", "coin": "BTC", "side": "long", "size": 0.01, "stop": 95000.0, "take_profit": null, "entry": 100000.0},
            {"id": "aaaa0002", "coin": "ETH", "side": "long", "size": 1, "stop": 3000.0, "take_profit": null, "entry": 3100.0}])"));
    // Only aaaa0001 is bound, to testnet and the account 0xaa.
    bindings::save({{"aaaa0001", {"testnet", "0xaa", 1}}});
    // The stop file's bytes before any trail is set, compared after the first change.
    const std::string before = read_file(stops::file());
    // Each call holds a session::DeskLockHold for the length of the route call.
    const auto call = [](const Json& body) {
        const session::DeskLockHold held;
        return server::_stops_trail(body);
    };
    // The answer echoes only the kind of trail given, with no percent key beside the distance.
    EXPECT_EQ(call(Json{{"id", "aaaa0001"}, {"distance", 1500}}),
              Json::parse(R"({"id": "aaaa0001", "trail": {"distance": 1500}})"));
    EXPECT_EQ(bindings::all().at("aaaa0001").trail->distance, 1500.0);
    EXPECT_EQ(read_file(stops::file()), before) << "stops.json keeps its format";
    // A percent replaces the earlier distance rather than joining it.
    EXPECT_EQ(call(Json{{"id", "aaaa0001"}, {"percent", 2}})["trail"], Json::parse(R"({"percent": 2})"));
    // off clears the trail: the answer shows null and the binding no longer has one.
    EXPECT_EQ(call(Json{{"id", "aaaa0001"}, {"off", true}})["trail"], Json(nullptr));
    EXPECT_FALSE(bindings::all().at("aaaa0001").trail);

    // Each body is refused with exactly this text; the order covers a missing trail, both kinds at
    // once, bad ranges, a non-text id, an unknown id and an unbound stop.
    const struct {
        Json body;
        const char* refusal;
    } refused[] = {
        {Json{{"id", "aaaa0001"}}, "Give the trail as a distance in price or as a percent of the price."},
        {Json{{"id", "aaaa0001"}, {"distance", 1}, {"percent", 1}},
         "Give the trail either as a distance or as a percent, not both."},
        {Json{{"id", "aaaa0001"}, {"distance", -1}}, "The trail's distance must be a price above 0."},
        {Json{{"id", "aaaa0001"}, {"percent", 100}}, "The trail's percent must be a number above 0 and below 100."},
        {Json{{"id", 5}, {"percent", 1}}, "Name the hidden stop to trail by its id, as text."},
        {Json{{"id", "ffff0000"}, {"percent", 1}}, "No hidden stop has the id ffff0000."},
        {Json{{"id", "aaaa0002"}, {"percent", 1}},
         "This hidden stop is not tied to a position yet: turn the stop watcher on so that it finds the position, "
         "then set the trail again."},
    };
    // failure_of runs the call and returns the error text it raised, compared whole.
    for (const auto& r : refused) EXPECT_EQ(testing::failure_of([&] { (void)call(r.body); }), r.refusal) << r.body;
}

// One network, one account and the watch turned on, with mids and the account's positions served
// from members the test can change under the mutex.
class WatcherTrail : public ::testing::Test {
protected:
    // The side-by-side test calls SetUp again after clear_home, so the configuration and handlers
    // must be written from scratch each time.
    void SetUp() override {
        testing::clear_home();
        Json config = store::load().config;
        config["network"] = "testnet";
        config["account_address"] = ACCOUNT;
        config["watch"] = Json{{"enabled", true}};
        store::save_config(config);
        // The handlers copy the current text under the lock, so a change made by set_mids and a
        // read by the watcher never overlap.
        http.on("", "allMids", [this](const HttpRequest&) {
            std::lock_guard lock(mutex);
            return HttpResponse{200, mids};
        });
        http.on("", "clearinghouseState", [this](const HttpRequest&) {
            std::lock_guard lock(mutex);
            return HttpResponse{200, account};
        });
        // No fills, so flat_since finds no close and no stop is spent for a closed position.
        http.on("", "userFillsByTime", 200, "[]");
    }
    void set_mids(const std::string& text) {
        std::lock_guard lock(mutex);
        mids = text;
    }
    // No socket and the test's clock; a close sent through send throws NotReady, so these tests
    // see only stop moves, never a filled close.
    watcher::Options options() {
        watcher::Options o;
        o.use_socket = false;
        o.clock = &clock;
        o.send = [](const Json&, const Json&, std::string_view, std::optional<double>, std::string_view) -> Json {
            throw NotReady("no close in these tests");
        };
        return o;
    }
    // A poll and a check that reads the positions (a sweep every 10 s).
    void look(watcher::Watcher& w) {
        // Ten seconds and one millisecond, enough to pass the 10-second sweep that reads the
        // positions each time.
        clock.advance(std::chrono::milliseconds(10001));
        w.poll("testnet");
        w.check();
    }
    // Returns 0 when no record has the id, a value no expected stop in these tests equals.
    static double stop_of(const std::string& id) {
        for (const Json& r : stops::all_stops()) {
            if (r["id"] == id) return r["stop"].get<double>();
        }
        return 0;
    }

    // The account the bindings name; it must match the configuration written in SetUp.
    const std::string ACCOUNT = "0x00000000000000000000000000000000000000aa";
    testing::FakeHttp http;
    std::mutex mutex;
    // BTC at 100,000 until a test calls set_mids.
    std::string mids = R"({"BTC": "100000.0"})";
    // Empty until a test fills it; each test writes the positions before its first look.
    std::string account;
    ManualClock clock;
};

// The same trail of 1,000 moves a long's stop up and a short's stop down with the best mid, one
// look at a time.
TEST_F(WatcherTrail, TheWatcherMovesTheStopWithTheBestMidOnBothSides) {
    struct Case {
        const char* side;
        const char* szi;
        double stop;
        std::vector<const char*> mids;
        std::vector<double> stops;  // after each look
    };
    // Long: 100,000 gives 99,000, 102,000 gives 101,000, the fall to 101,000 keeps 101,000 because
    // the best is still 102,000, then 103,000 gives 102,000. Short mirrors it: 101,000, 99,000,
    // stays at 99,000, then 97,500 gives 98,500.
    const Case cases[] = {
        {"long", "0.01", 95000, {"100000.0", "102000.0", "101000.0", "103000.0"}, {99000, 101000, 101000, 102000}},
        {"short", "-0.01", 105000, {"100000.0", "98000.0", "99000.0", "97500.0"}, {101000, 99000, 99000, 98500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.side);
        // Each side starts from a cleared home with the configuration and handlers set again by
        // SetUp.
        testing::clear_home();
        SetUp();
        {
            std::lock_guard lock(mutex);
            // The szi sign sets the side: positive for the long, negative for the short.
            account = R"({"marginSummary": {"accountValue": "1000.0"}, "assetPositions": [{"type": "oneWay", "position": {"coin": "BTC", "szi": ")" +
                      std::string(c.szi) + R"(", "entryPx": "100000.0"}}]})";
        }
        Json record = Json::parse(
            R"({"id": "tttt0001", "coin": "BTC", "size": null, "take_profit": null, "entry": 100000.0})");
        record["side"] = c.side;
        record["stop"] = c.stop;
        stops::save(Json::array({record}));
        // Bound a second ago to this account on testnet, so the first look already trusts the
        // binding.
        bindings::Binding binding{"testnet", ACCOUNT, epoch_ms() - 1000};
        // A trail of 1,000 in price, with no percent and no recorded best yet.
        binding.trail = bindings::Trail{1000.0, std::nullopt};
        bindings::save({{"tttt0001", binding}});
        // Built after the files are written; the watcher reads them at each check.
        watcher::Watcher w(options());
        for (std::size_t i = 0; i < c.mids.size(); ++i) {
            set_mids(std::string(R"({"BTC": ")") + c.mids[i] + R"("})");
            look(w);
            EXPECT_EQ(stop_of("tttt0001"), c.stops[i]) << "after the mid " << c.mids[i];
        }
        // At least one journal line names the moved stop, its coin and its side.
        EXPECT_NE(journal::read().find("The trailing stop tttt0001 of the BTC " + std::string(c.side) + " moved to"),
                  std::string::npos);
        const Json kept = stops::all_stops()[0];
        // A record with exactly its seven keys: the trail and its best live in the binding, not in
        // stops.json.
        EXPECT_EQ(kept.size(), 7u) << "stops.json keeps its keys: " << kept;
    }
}

}  // namespace
}  // namespace varnel::watch_trail_test

namespace varnel::watch_trail_test {
namespace {

// The best mid between two sweeps counts: a peak seen a second after a
// sweep moves the stop then, not at the next sweep from a lower mid.
TEST_F(WatcherTrail, ThePeakBetweenTwoSweepsMovesTheStop) {
    {
        // A long of 0.01 BTC, matching the record's side.
        std::lock_guard lock(mutex);
        account = R"({"marginSummary": {"accountValue": "1000.0"}, "assetPositions": [{"type": "oneWay", "position": {"coin": "BTC", "szi": "0.01", "entryPx": "100000.0"}}]})";
    }
    stops::save(Json::array({Json::parse(R"({"id": "tttt0002", "coin": "BTC", "side": "long", "size": null,
                                              "stop": 95000.0, "take_profit": null, "entry": 100000.0})")}));
    // Bound a second ago with a trail of 1,000.
    bindings::Binding binding{"testnet", ACCOUNT, epoch_ms() - 1000};
    binding.trail = bindings::Trail{1000.0, std::nullopt};
    bindings::save({{"tttt0002", binding}});
    watcher::Watcher w(options());
    // The first look, with the default mid 100,000, sets the best and moves the stop to 99,000.
    look(w);
    EXPECT_EQ(stop_of("tttt0002"), 99000);
    // 103,000 raises the stop to 102,000; 101,500 leaves it there because the best is still
    // 103,000.
    for (const auto& [mid, stop] : {std::pair{"103000.0", 102000.0}, std::pair{"101500.0", 102000.0}}) {
        set_mids(std::string(R"({"BTC": ")") + mid + R"("})");
        // A second is far short of the 10-second sweep, so the move comes from the polled mid
        // alone.
        clock.advance(std::chrono::seconds(1));
        w.poll("testnet");
        w.check();
        EXPECT_EQ(stop_of("tttt0002"), stop) << "after the mid " << mid;
    }
}

// Backstop protection at 50 together with a trail: the stop moves at each look, but the exchange
// order that follows it is replaced at most once in a minute.
TEST_F(WatcherTrail, TheBackstopFollowsATrailingStopAtMostOnceAMinute) {
    // The client order id of the backstop resting on the exchange as the binding records it.
    const std::string kept = "0x000000000000000000000000000000ab";
    Json config = store::load().config;
    // The setting that turns on backstops; 50 appears below as the factor 0.5.
    config["protect"] = Json{{"backstop", 50}};
    store::save_config(config);
    // A wallet key so the broker can sign the backstop's orders.
    store::save_secrets(Json{{"api_wallet_key", "0x0123456789012345678901234567890123456789012345678901234567890123"}});
    // BTC is asset 0 with 5 size decimals, which the trigger order needs.
    http.on("", R"("meta")", 200, R"({"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40}]})");
    // The kept backstop rests as a reduce-only trigger sell of 0.01 at 92,500, matching the
    // binding.
    http.on("", "frontendOpenOrders", 200,
            R"([{"coin":"BTC","oid":5,"side":"A","sz":"0.01","isTrigger":true,"triggerPx":"92500.0","reduceOnly":true,"cloid":")" +
                kept + R"("}])");
    http.on("/exchange", "cancelByCloid", 200,
            R"({"status":"ok","response":{"type":"cancel","data":{"statuses":["success"]}}})");
    http.on("/exchange", "trigger", 200,
            R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":91}}]}}})");
    {
        std::lock_guard lock(mutex);
        account = R"({"marginSummary": {"accountValue": "1000.0"}, "assetPositions": [{"type": "oneWay", "position": {"coin": "BTC", "szi": "0.01", "entryPx": "100000.0"}}]})";
    }
    stops::save(Json::parse(
        R"([{"id": "tttt0001", "coin": "BTC", "side": "long", "size": 0.01, "stop": 95000.0, "take_profit": null, "entry": 100000.0}])"));
    // Bound an hour ago, and the backstop was placed an hour ago, so the minute limit does not
    // hold back the first move.
    bindings::Binding binding{"testnet", ACCOUNT, epoch_ms() - 3600000};
    binding.trail = bindings::Trail{1000.0, std::nullopt};
    binding.backstop = bindings::Backstop{kept, 92500, 0.01, epoch_ms() - 3600000};
    bindings::save({{"tttt0001", binding}});

    watcher::Watcher w(options());
    set_mids(R"({"BTC": "100000.0"})");
    // First look: the stop moves to 99,000 and the backstop follows.
    look(w);
    set_mids(R"({"BTC": "102000.0"})");
    // Ten seconds later the stop moves to 101,000; the backstop, moved only seconds ago, stays
    // put.
    look(w);
    EXPECT_EQ(stop_of("tttt0001"), 101000);

    std::vector<Json> sent;
    // Every request to /exchange, in the order sent, reduced to its signed action.
    for (const auto& r : http.requests()) {
        if (r.url.ends_with("/exchange")) sent.push_back(Json::parse(r.body)["action"]);
    }
    ASSERT_EQ(sent.size(), 2u) << "one move of the backstop in the minute: the new one, then the old one cancelled";
    // The stop moved to 99,000 at the first look: 99,000 - 1,000 * 0.5.
    EXPECT_EQ(sent[0]["orders"][0]["t"]["trigger"]["triggerPx"], "98500");
    // The old backstop is cancelled by its client order id after the new one rests.
    EXPECT_EQ(sent[1]["cancels"][0]["cloid"], kept);
    // The binding now names the new trigger, not the 92,500 it started with.
    EXPECT_EQ(bindings::all().at("tttt0001").backstop->trigger, 98500);
}

}  // namespace
}  // namespace varnel::watch_trail_test
