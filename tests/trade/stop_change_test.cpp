// A change to a position's protection: the decision (a table), then the
// proposal and its send through the routes against the fake exchange.
#include "commit_fixture.h"

#include "records/bindings.h"
#include "trade/ledger.h"
#include "trade/stop_change.h"

namespace varnel::stop_change_test {
namespace {
using namespace commit_testing;
using stop_change::Kind;

// ---------------------------------------------------------------------------
// The decision

struct DecideCase {
    const char* name;
    Kind kind;
    std::optional<double> level;
    double size;                       // the position's signed size; 0: none held
    double mid;
    std::optional<double> had_stop;    // the position's hidden stop, when it has one
    std::optional<double> had_target;
    const char* blocked;               // a part of the first refusal; "" when it can be made
    // Expected levels are checked even for refused rows, so a refusal still carries the level that
    // was asked for. They are skipped only where no position is held.
    std::optional<double> stop_after;
    std::optional<double> target_after;
    // Where a value is expected, the new backstop sits beyond the new stop by the setting's share
    // of the stop's distance from the mid. A stop of 61,000 with a mid of 62,000 gives 61,000 −
    // 500 = 60,500. A losing long's break-even at 60,000 with a mid of 59,500 gives 60,000 + 250 =
    // 60,250.
    std::optional<double> backstop_to;
};

TEST(StopChangeDecision, LevelsRefusalsAndTheBackstopThatFollows) {
    // One empty optional used for every absent level in the rows below.
    const std::optional<double> none;
    // Entry 60,000 for every position; a kept backstop at 58,500 where a stop
    // is held; the setting at 50% of the stop's distance from the mid.
    const DecideCase cases[] = {
        {"a long's stop moves up", Kind::stop, 61000, 0.5, 62000, 59000, none, "", 61000, none, 60500},
        {"a short's stop moves down", Kind::stop, 63000, -0.5, 62000, 64000, none, "", 63000, none, 63500},
        {"break-even on a winning long", Kind::break_even, none, 0.5, 62000, 59000, none, "", 60000, none, 59000},
        {"break-even on a winning short", Kind::break_even, none, -0.5, 58000, 61000, none, "", 60000, none, 61000},
        {"break-even on a losing long", Kind::break_even, none, 0.5, 59500, 59000, none, "your BTC long is losing",
         60000, none, 60250},
        {"break-even on a losing short", Kind::break_even, none, -0.5, 60500, 61000, none, "your BTC short is losing",
         60000, none, 59750},
        {"a long's stop at the mid", Kind::stop, 62000, 0.5, 62000, 59000, none, "at or above the price now", 62000,
         none, none},
        {"a short's stop below the mid", Kind::stop, 61000, -0.5, 62000, 64000, none, "at or below the price now",
         61000, none, 60500},
        {"a stop read short", Kind::stop, 62, 0.5, 62000, 59000, none, "more than half the price away", 62, none,
         none},
        {"a stop where it already is", Kind::stop, 59000, 0.5, 62000, 59000, none, "already at 59,000", 59000, none,
         57500},
        {"a stop added to a bare long", Kind::stop, 58000, 0.5, 62000, none, none, "", 58000, none, 56000},
        {"no position", Kind::stop, 58000, 0, 62000, none, none, "no open BTC position", none, none, none},
        {"a take-profit added to a long", Kind::take_profit, 70000, 0.5, 62000, none, none, "", none, 70000, none},
        {"a take-profit beside a stop", Kind::take_profit, 70000, 0.5, 62000, 59000, none, "", 59000, 70000, none},
        {"a long's take-profit below the mid", Kind::take_profit, 61000, 0.5, 62000, none, none,
         "at or below the price now", none, 61000, none},
        {"a short's take-profit above the mid", Kind::take_profit, 63000, -0.5, 62000, none, none,
         "at or above the price now", none, 63000, none},
        {"a take-profit moved", Kind::take_profit, 71000, 0.5, 62000, 59000, 70000, "", 59000, 71000, none},
        {"a trail on a stop", Kind::trail, none, 0.5, 62000, 59000, none, "", 59000, none, none},
        {"a trail with no stop", Kind::trail, none, 0.5, 62000, none, 70000, "no hidden stop to trail", none, 70000,
         none},
    };
    for (const DecideCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The ask is built as the routes would build it. Only a trail carries a trail setting,
        // here a distance of 500.
        stop_change::Asked asked;
        asked.coin = "BTC";
        asked.kind = c.kind;
        asked.level = c.level;
        if (c.kind == Kind::trail) asked.trail = bindings::Trail{500.0};
        stop_change::Seen seen;
        // A zero size leaves seen.position empty, which the decision reads as no position held.
        // Every held row enters at 60,000.
        if (c.size != 0) seen.position = stop_change::Held{c.size, 60000};
        seen.mid = c.mid;
        seen.backstop_percent = 50;
        // A kept record is added only when the row has a stop or a target. Its side follows the
        // sign of size, so a negative size gives a short's record.
        if (c.had_stop || c.had_target) {
            seen.stops.push_back(Json{{"id", "aa11bb22"}, {"coin", "BTC"}, {"side", c.size > 0 ? "long" : "short"},
                                      {"size", 0.5}, {"stop", c.had_stop ? Json(*c.had_stop) : Json(nullptr)},
                                      {"take_profit", c.had_target ? Json(*c.had_target) : Json(nullptr)},
                                      {"entry", 60000}});
            bindings::Binding binding{"testnet", ACCOUNT, 1};
            // The old backstop at 58,500 is bound only where a stop is held. A target-only record
            // is bound without one.
            if (c.had_stop) binding.backstop = bindings::Backstop{"0xold", 58500, 0.5, 1};
            seen.bound.emplace("aa11bb22", binding);
        }
        const stop_change::Decision d = stop_change::_decide(asked, seen);
        // An empty blocked string means the change can be made, and then exactly one note must
        // describe it.
        if (std::string(c.blocked).empty()) {
            // The streamed message is evaluated only when the expectation fails, that is when
            // blocked is non-empty, so front() is never read on an empty list.
            EXPECT_TRUE(d.blocked.empty()) << d.blocked.front();
            ASSERT_EQ(d.notes.size(), 1u);
        } else {
            ASSERT_FALSE(d.blocked.empty());
            // Only a part of the first refusal is matched, so the wording around that part may
            // change freely.
            EXPECT_NE(d.blocked.front().find(c.blocked), std::string::npos) << d.blocked.front();
        }
        // With no position there is nothing to move, so only the refusal is checked for that row.
        if (c.size == 0) continue;
        EXPECT_EQ(d.stop, c.stop_after);
        EXPECT_EQ(d.take_profit, c.target_after);
        EXPECT_EQ(d.backstop_to, c.backstop_to);
        // The change names its kind and the kept record's id. It carries a null record when the
        // position had no hidden stop or target, so the send makes a new record.
        EXPECT_EQ(d.change["kind"], stop_change::kind_name(c.kind));
        EXPECT_EQ(d.change["record"], c.had_stop || c.had_target ? Json("aa11bb22") : Json(nullptr));
    }
}

// One break-even is checked three ways for its note and change object: first with no binding, then
// with a bound backstop, then turned into a trail.
TEST(StopChangeDecision, NotesSayWhatChangesAndWhatTheExchangeGets) {
    stop_change::Asked asked;
    asked.coin = "BTC";
    asked.kind = Kind::break_even;
    stop_change::Seen seen;
    seen.position = stop_change::Held{0.5, 64000};
    seen.mid = 65000;
    seen.stops.push_back(Json{{"id", "aa11bb22"}, {"coin", "BTC"}, {"side", "long"}, {"size", 0.5},
                              {"stop", 63000}, {"take_profit", nullptr}, {"entry", 64000}});
    stop_change::Decision d = stop_change::_decide(asked, seen);
    ASSERT_EQ(d.notes.size(), 1u);
    EXPECT_EQ(d.notes[0], "Moves the hidden stop of your BTC long from 63,000 to 64,000 (break-even). Nothing is sent "
                          "to the exchange.");
    EXPECT_EQ(d.change, Json::parse(R"({"kind": "break_even", "record": "aa11bb22", "from": 63000, "to": 64000})"));

    // With a backstop bound at 62,500 and the 50% setting, moving the stop to 64,000 with the mid
    // at 65,000 puts the new backstop at 64,000 − 500 = 63,500. The note then tells of the
    // place-then-cancel on the exchange.
    seen.bound.emplace("aa11bb22", bindings::Binding{"testnet", ACCOUNT, 1, "", std::nullopt, std::nullopt,
                                                      bindings::Backstop{"0xold", 62500, 0.5, 1}});
    seen.backstop_percent = 50;
    d = stop_change::_decide(asked, seen);
    EXPECT_EQ(d.notes[0], "Moves the hidden stop of your BTC long from 63,000 to 64,000 (break-even). Its exchange "
                          "backstop moves from 62,500 to 63,500: a new stop order is placed on the exchange, then "
                          "the old one is cancelled.");

    // A trail by percent leaves the stop's level alone, so the change has a null from and the
    // trail setting as its to. With the bindings cleared there is no backstop, so nothing is sent.
    asked.kind = Kind::trail;
    asked.trail = bindings::Trail{std::nullopt, 2.0};
    seen.bound.clear();
    d = stop_change::_decide(asked, seen);
    EXPECT_EQ(d.notes[0], "Makes the hidden stop of your BTC long (now 63,000) trail the price by 2% of the best "
                          "price: while the stop watcher runs, it follows the best price from now on and never moves "
                          "back. Nothing is sent to the exchange.");
    EXPECT_EQ(d.change, Json::parse(R"({"kind": "trail", "record": "aa11bb22", "from": null, "to": {"percent": 2.0}})"));
}

TEST(StopChangeDecision, ThePositionsOwnStopsAndWhichOneIsMeant) {
    const Json records = Json::parse(R"([
        {"id": "a1", "coin": "BTC", "side": "long", "size": 0.5, "stop": 59000, "take_profit": null, "entry": 60000},
        {"id": "b2", "coin": "BTC", "side": "long", "size": 0.5, "stop": 58000, "take_profit": null, "entry": 60000},
        {"id": "c3", "coin": "BTC", "side": "short", "size": 0.5, "stop": 61000, "take_profit": null, "entry": 60000},
        {"id": "d4", "coin": "ETH", "side": "long", "size": 1, "stop": 2900, "take_profit": null, "entry": 3000}])");
    bindings::Bindings bound;
    bound.emplace("b2", bindings::Binding{"mainnet", ACCOUNT, 1});
    // Only a1 belongs to this testnet long. b2 is bound to mainnet, c3 is the short and d4 is ETH.
    // a1 has no binding at all and still counts.
    const Json here = stop_change::_stops_here(records, bound, "BTC", "long", "testnet", ACCOUNT);
    ASSERT_EQ(here.size(), 1u) << "another network's stop and the other side's are not this position's";
    EXPECT_EQ(here[0]["id"], "a1");

    stop_change::Asked asked;
    asked.coin = "BTC";
    asked.kind = Kind::stop;
    asked.level = 59500;
    stop_change::Seen seen;
    seen.position = stop_change::Held{0.5, 60000};
    seen.mid = 61000;
    // Two stops on the same long leave the meant one unclear, so the decision refuses until
    // asked.id names one. Naming b2 takes its 58,000 as the from. An id that is not among them is
    // refused as not guarding the long.
    seen.stops = Json::array({records[0], records[1]});
    EXPECT_NE(stop_change::_decide(asked, seen).blocked.at(0).find("has 2 hidden stops"), std::string::npos);
    asked.id = "b2";
    const stop_change::Decision named = stop_change::_decide(asked, seen);
    EXPECT_TRUE(named.blocked.empty());
    EXPECT_EQ(named.change["from"], 58000);
    asked.id = "zz";
    EXPECT_NE(stop_change::_decide(asked, seen).blocked.at(0).find("does not guard your BTC long"), std::string::npos);
}

TEST(StopChangeDecision, TheClickRefusesAPositionGoneOrALevelThePriceReached) {
    // Each change is checked again at the click against the position and the mid at that moment,
    // independently of the proposal.
    const Json move_up = Json::parse(R"({"side": "long", "coin": "BTC",
        "change": {"kind": "stop", "record": "a1", "from": 59000, "to": 61000}})");
    const Json target = Json::parse(R"({"side": "short", "coin": "BTC",
        "change": {"kind": "take_profit", "record": null, "from": null, "to": 55000}})");
    const Json trail = Json::parse(R"({"side": "long", "coin": "BTC",
        "change": {"kind": "trail", "record": "a1", "from": null, "to": {"distance": 500}}})");
    const stop_change::Held long_half{0.5, 60000};
    const stop_change::Held short_half{-0.5, 60000};
    // A mid of 62,000 is still above the long's new stop of 61,000, so the move stands. At 61,000
    // the price has reached the level and the move is refused.
    EXPECT_EQ(stop_change::_refusal_at_click(move_up, long_half, 62000), std::nullopt);
    EXPECT_NE(stop_change::_refusal_at_click(move_up, long_half, 61000).value_or("").find("already at or past 61,000"),
              std::string::npos);
    // A short, or no position at all, no longer matches the long the change was made for.
    EXPECT_NE(stop_change::_refusal_at_click(move_up, short_half, 62000).value_or("").find("no longer open"),
              std::string::npos);
    EXPECT_NE(stop_change::_refusal_at_click(move_up, std::nullopt, 62000).value_or("").find("no longer open"),
              std::string::npos);
    // A short's target at 55,000 needs the mid to stay above it: 56,000 passes, 55,000 is refused.
    EXPECT_EQ(stop_change::_refusal_at_click(target, short_half, 56000), std::nullopt);
    EXPECT_TRUE(stop_change::_refusal_at_click(target, short_half, 55000).has_value());
    EXPECT_EQ(stop_change::_refusal_at_click(trail, long_half, 1.0), std::nullopt) << "a trail never passes the mid";
}

// ---------------------------------------------------------------------------
// Through the routes

const std::string CANCELLED = R"({"status":"ok","response":{"type":"cancel","data":{"statuses":["success"]}}})";
// The fake exchange answers every trigger order as resting with oid 91 and every cancel by client
// id as a success.
const std::string RESTING = R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":91}}]}}})";

class StopChangeRoutes : public CommitTest {
protected:
    void SetUp() override {
        CommitTest::SetUp();
        // The position read is answered from held on each request, under the script lock, so a
        // later hold() changes what every following read sees.
        http.on("/info", "clearinghouseState", [this](const HttpRequest&) {
            std::lock_guard lock(script);
            return HttpResponse{200, account_holding("10000.0", held)};
        });
        // No fills are reported, so only the holding shapes the position.
        http.on("/info", "userFillsByTime", 200, "[]");
        http.on("/exchange", "cancelByCloid", 200, CANCELLED);
        http.on("/exchange", "trigger", 200, RESTING);
    }
    // The account holds this BTC position from now on (signed size; "" for none).
    void hold(const std::string& szi) {
        // An empty size means the account reports no BTC position. Otherwise the long or short is
        // entered at 59,000.
        std::lock_guard lock(script);
        held = szi.empty() ? "" : R"({"type": "oneWay", "position": {"coin": "BTC", "szi": ")" + szi +
                                      R"(", "entryPx": "59000.0"}})";
    }
    // A hidden stop of the BTC long, bound here.
    static std::string keep_stop(double stop, std::optional<bindings::Backstop> backstop = std::nullopt) {
        // The record is stored and bound to testnet and the test account, with the backstop given
        // or none, and the id that stops::add assigned is returned.
        const Json record = stops::add(Json{{"coin", "BTC"}, {"side", "long"}, {"size", 0.5}, {"stop", stop},
                                            {"take_profit", nullptr}, {"entry", 59000.0}});
        bindings::Binding binding{"testnet", ACCOUNT, 1};
        binding.backstop = std::move(backstop);
        bindings::bind(record["id"].get<std::string>(), binding);
        return record["id"].get<std::string>();
    }
    Json propose(const Json& body) {
        // The proposal is made under the desk lock, and it must also become the session's last
        // proposal.
        const session::DeskLockHold held_lock;
        Json proposal = server::_stops_propose(body);
        EXPECT_EQ(session::LAST(), proposal);
        return proposal;
    }
    std::size_t exchange_requests() const {
        // Only calls to /exchange are counted, so zero means no order or cancel was sent.
        std::size_t n = 0;
        for (const auto& r : http.requests()) n += r.url.ends_with("/exchange") ? 1 : 0;
        return n;
    }
    std::string held;
};

TEST_F(StopChangeRoutes, BreakEvenGoesThroughTheSendOnceAndSendsNoOrder) {
    hold("0.5");
    const std::string id = keep_stop(58000);
    const Json proposal = propose(Json{{"coin", "BTC"}, {"break_even", true}});
    ASSERT_EQ(proposal["ready"], true) << proposal["blocked"];
    // The keys of a trade proposal, in their order, and the change after them.
    std::vector<std::string> keys;
    // The proposal's keys, in order, must be a plain trade plan's keys followed by change, so it
    // has the shape of a trade proposal.
    for (const auto& item : proposal.items()) keys.push_back(item.key());
    // A fresh trade plan is made only to read its key order.
    account("10000.0");
    const Json trade = plan("long BTC stop 59000 risk 1%");
    std::vector<std::string> trade_keys;
    for (const auto& item : trade.items()) trade_keys.push_back(item.key());
    trade_keys.push_back("change");
    EXPECT_EQ(keys, trade_keys);
    EXPECT_EQ(proposal["side"], "long");
    EXPECT_EQ(proposal["size"], 0.5);
    EXPECT_EQ(proposal["entry"], 60000.0);
    // Break-even moves the stop to the held entry, 59,000, from the record's 58,000.
    EXPECT_EQ(proposal["stop"], 59000.0);
    EXPECT_EQ(proposal["change"], Json({{"kind", "break_even"}, {"record", id}, {"from", 58000.0}, {"to", 59000.0}}));

    {
        const session::DeskLockHold held_lock;
        // The proposal is recorded as the page's last one before it is sent back in the body.
        session::replace_last(proposal, session::Origin::page, epoch_ms());
    }
    const Json answer = send(Json{{"proposal", proposal}});
    ASSERT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(answer["result"]["hidden_stop"]["stop"], 59000.0);
    // No backstop was bound, so the result holds none and no order reaches the exchange.
    EXPECT_FALSE(answer["result"].contains("backstop"));
    const Json records = stops::all_stops();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], Json({{"id", id}, {"coin", "BTC"}, {"side", "long"}, {"size", 0.5}, {"stop", 59000.0},
                                {"take_profit", nullptr}, {"entry", 59000.0}}))
        << "stops.json keeps its format";
    EXPECT_EQ(exchange_requests(), 0u);
    EXPECT_NE(entries().find("Moved the hidden stop " + id + " of the BTC long from 58,000 to 59,000 (break-even)."),
              std::string::npos)
        << entries();

    // A second click on the same change is refused with 409, because the change was already made.
    const NotReady again = refusal_of([&] { (void)send(); });
    EXPECT_EQ(again.status(), 409);
    EXPECT_NE(std::string(again.what()).find("already made"), std::string::npos) << again.what();
}

TEST_F(StopChangeRoutes, AStopThePriceReachedBeforeTheClickIsRefusedAndTheChangeStaysFree) {
    hold("0.5");
    const std::string id = keep_stop(58000);
    const Json proposal = propose(Json{{"coin", "BTC"}, {"stop", 59500}});
    ASSERT_EQ(proposal["ready"], true) << proposal["blocked"];
    // Between the proposal and the click the mid falls to 59,400, below the asked 59,500.
    set_mids(R"({"BTC": "59400.0"})");
    const NotReady refused = refusal_of([&] { (void)send(); });
    EXPECT_EQ(refused.status(), 409);
    EXPECT_NE(std::string(refused.what()).find("already at or past 59,500"), std::string::npos) << refused.what();
    // The refused click leaves the stored stop at 58,000.
    EXPECT_EQ(stops::all_stops()[0]["stop"], 58000.0);

    set_mids(MIDS);
    // Once the mid is back, the same proposal goes through.
    EXPECT_EQ(send()["ok"], true) << "a refusal at the click leaves the change free to make";
    EXPECT_EQ(stops::all_stops()[0]["stop"], 59500.0);

    // A stop asked past the mid is blocked when shown, and the send says why.
    const Json past = propose(Json{{"coin", "BTC"}, {"id", id}, {"stop", 61000}});
    // A long's stop at 61,000 is above the mid of 60,000, so the proposal is shown as not ready.
    EXPECT_EQ(past["ready"], false);
    const NotReady blocked = refusal_of([&] { (void)send(); });
    EXPECT_NE(std::string(blocked.what()).find("at or above the price now (60,000)"), std::string::npos)
        << blocked.what();
    EXPECT_EQ(stops::all_stops()[0]["stop"], 59500.0);
}

// Switched between the proposal and the click: another network or another
// account, each refused and nothing written.
TEST_F(StopChangeRoutes, ANetworkOrAccountSwitchedBeforeTheClickChangesNothing) {
    hold("0.5");
    (void)keep_stop(58000);
    struct Switch {
        const char* what;
        const char* key;
        const char* value;
        const char* said;
    };
    // Each switch is applied after its proposal and undone at the end of its pass, so the second
    // pass starts from the same settings as the first.
    for (const Switch& sw : {Switch{"network", "network", "mainnet", "now set to mainnet"},
                             Switch{"account", "account_address", "0x00000000000000000000000000000000000000bb",
                                    "The account changed"}}) {
        SCOPED_TRACE(sw.what);
        const Json proposal = propose(Json{{"coin", "BTC"}, {"stop", 59500}});
        ASSERT_EQ(proposal["ready"], true) << proposal["blocked"];
        // The setting changes after the proposal was made and before the click.
        settings([&](Json& config) { config[sw.key] = sw.value; });
        const NotReady refused = refusal_of([&] { (void)send(); });
        EXPECT_EQ(refused.status(), 409);
        EXPECT_NE(std::string(refused.what()).find(sw.said), std::string::npos) << refused.what();
        // Neither the stored stop nor the exchange is touched by the refused click.
        EXPECT_EQ(stops::all_stops()[0]["stop"], 58000.0);
        EXPECT_EQ(exchange_requests(), 0u);
        settings();  // back to testnet and the account
    }
}

TEST_F(StopChangeRoutes, ATakeProfitAddedToABarePositionIsBoundAtBirth) {
    hold("0.5");
    const Json proposal = propose(Json{{"coin", "BTC"}, {"take_profit", 70000}});
    ASSERT_EQ(proposal["ready"], true) << proposal["blocked"];
    // There is no kept record, so the send makes one and binds it to the network, account and size
    // in force at that moment.
    EXPECT_EQ(proposal["change"]["record"], nullptr);
    const Json answer = send();
    const Json made = answer["result"]["hidden_stop"];
    ASSERT_TRUE(made.is_object()) << answer;
    EXPECT_EQ(made, Json({{"id", made["id"]}, {"coin", "BTC"}, {"side", "long"}, {"size", 0.5}, {"stop", nullptr},
                          {"take_profit", 70000.0}, {"entry", 59000.0}}));
    const auto bound = bindings::all().at(made["id"].get<std::string>());
    EXPECT_EQ(bound.network, "testnet");
    EXPECT_EQ(bound.account, ACCOUNT);
    EXPECT_EQ(bound.size, 0.5);
    EXPECT_EQ(exchange_requests(), 0u);
}

TEST_F(StopChangeRoutes, ATrailIsKeptInTheBindingAsTheTrailRouteKeepsIt) {
    hold("0.5");
    const std::string id = keep_stop(58000);
    const Json proposal = propose(Json{{"coin", "BTC"}, {"trail", {{"distance", 800}}}});
    ASSERT_EQ(proposal["ready"], true) << proposal["blocked"];
    (void)send();
    // The trail's distance of 800 is kept in the record's binding.
    const auto bound = bindings::all().at(id);
    ASSERT_TRUE(bound.trail.has_value());
    EXPECT_EQ(bound.trail->distance, 800.0);
    EXPECT_EQ(stops::all_stops()[0]["stop"], 58000.0) << "the watcher moves it, not the click";
}

TEST_F(StopChangeRoutes, AMovedStopsBackstopIsReplacedThenTheOldOneCancelled) {
    // A 50% backstop setting, together with a backstop already bound at 57,500, makes the move
    // replace that backstop on the exchange.
    settings([](Json& config) { config["protect"] = Json{{"backstop", 50}}; });
    hold("0.5");
    const std::string id = keep_stop(58000, bindings::Backstop{"0x0000000000000000000000000000abcd", 57500, 0.5, 1});
    const Json proposal = propose(Json{{"coin", "BTC"}, {"break_even", true}});
    ASSERT_EQ(proposal["ready"], true) << proposal["blocked"];
    const Json answer = send();
    ASSERT_TRUE(answer["result"]["backstop"].is_object()) << answer;
    EXPECT_EQ(answer["result"]["backstop"]["trigger"], 58500.0);  // 59,000 less half its distance from 60,000
    std::vector<Json> actions;
    // Only /exchange calls are collected, in the order they were made.
    for (const auto& r : http.requests()) {
        if (r.url.ends_with("/exchange")) actions.push_back(Json::parse(r.body)["action"]);
    }
    // There must be exactly two calls. First comes the new trigger for 0.5 at 58,500, then the
    // cancel of the old backstop's cloid.
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0]["orders"][0]["t"]["trigger"]["triggerPx"], "58500");
    EXPECT_EQ(actions[0]["orders"][0]["s"], "0.5");
    EXPECT_EQ(actions[1]["type"], "cancelByCloid");
    EXPECT_EQ(actions[1]["cancels"][0]["cloid"], "0x0000000000000000000000000000abcd");
    const auto bound = bindings::all().at(id);
    ASSERT_TRUE(bound.backstop.has_value());
    // The binding now keeps the new order's cloid in place of the old one.
    EXPECT_EQ(bound.backstop->cloid, answer["result"]["backstop"]["cloid"]);
}

TEST_F(StopChangeRoutes, WithoutThePositionOrWithAWrongBodyNothingIsShown) {
    // The account holds no BTC at all.
    hold("");
    const Json proposal = propose(Json{{"coin", "BTC"}, {"stop", 58000}});
    EXPECT_EQ(proposal["ready"], false);
    EXPECT_NE(proposal["blocked"][0].get<std::string>().find("no open BTC position"), std::string::npos);
    // A blocked proposal still carries its text, written from the asked level.
    EXPECT_EQ(proposal["text"], "move the BTC stop to 58,000");
    // A market the exchange does not price is a position nobody holds, not a
    // read to try again.
    const Json unknown = propose(Json{{"coin", "NOPE"}, {"stop", 1}});
    EXPECT_EQ(unknown["ready"], false);
    // A coin with no price leaves the entry null.
    EXPECT_EQ(unknown["entry"], nullptr);
    EXPECT_NE(unknown["blocked"][0].get<std::string>().find("no open NOPE position"), std::string::npos) << unknown;

    const Json before = slot();
    // Each malformed body fails outright instead of returning a blocked proposal. The cases are:
    // no change named, two changes at once, a negative or non-numeric level, break_even set to
    // false, an empty trail, no coin, or a body that is not an object.
    for (const char* body : {R"({"coin": "BTC"})", R"({"coin": "BTC", "stop": 58000, "take_profit": 70000})",
                             R"({"coin": "BTC", "stop": -1})", R"({"coin": "BTC", "stop": "58k"})",
                             R"({"coin": "BTC", "break_even": false})", R"({"coin": "BTC", "trail": {}})",
                             R"({"stop": 58000})", R"([1])"}) {
        SCOPED_TRACE(body);
        const std::string failure = failure_of([&] { (void)propose(Json::parse(body)); });
        // Anything other than the no-failure marker counts as a failure.
        EXPECT_NE(failure, "(no failure)");
        // The desk's slot must match the copy taken before the loop after every malformed body.
        EXPECT_EQ(slot(), before) << "a refused change leaves the desk as it was";
    }
}

}  // namespace
}  // namespace varnel::stop_change_test
