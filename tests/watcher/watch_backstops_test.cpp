// What a look does with the exchange backstops, by table: the open orders,
// the positions and the fills against the hidden stops and their bindings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "watcher/watch_backstops.h"

namespace varnel::watch_backstops_test {
namespace {

// The account every look here runs for; the second test passes it back in upper case and still
// expects a match.
const std::string ACCOUNT = "0x1d9470d4b963f552e6f671a81619d395877bf409";
// MINE and LEFT_OVER are both handed to each look as cloids this program placed, but only MINE is
// held in a binding, so an open order with LEFT_OVER is one of ours that nothing binds.
const std::string MINE = "0x000000000000000000000000000000ab";
const std::string LEFT_OVER = "0x000000000000000000000000000000ee";
constexpr std::int64_t NOW = 1'800'000'000'000;

// A BTC record with entry 60000 and a stop 1000 away on the losing side. With percent 50 the
// tables expect a trigger of 58500 for a long and 61500 for a short, each 500 past the stop, which
// is half the gap between entry and stop.
Json record(const std::string& side) {
    return Json{{"id", "eeee0001"}, {"coin", "BTC"},      {"side", side},    {"size", nullptr},
                {"stop", side == "long" ? 59000.0 : 61000.0}, {"take_profit", nullptr}, {"entry", 60000.0}};
}

Json positions(double size) {
    // A held size of exactly 0 gives an empty list, which the cases read as a flat position.
    if (size == 0) return Json{{"positions", Json::array()}};
    return Json{{"positions", Json::array({Json{{"coin", "BTC"}, {"size", size}}})}};
}

// Matches the bound backstop in coin, trigger 58500 and size 0.01, so only its cloid decides
// whether it is ours and bound.
exchange::OpenOrder resting(const std::string& cloid) {
    exchange::OpenOrder order;
    order.coin = "BTC";
    order.oid = 1;
    order.cloid = cloid;
    order.size = 0.01;
    order.trigger = 58500;
    order.reduce_only = true;
    return order;
}

// By default the backstop was placed a minute before NOW. The case that passes NOW - 1000 expects
// no replacement while it is missing, so a fresh placement is given time to show among the open
// orders.
bindings::Bindings bound(bool with_backstop, std::int64_t placed_ms = NOW - 60000, double size = 0.01) {
    bindings::Binding binding{"testnet", ACCOUNT, 1};
    if (with_backstop) binding.backstop = bindings::Backstop{MINE, 58500, size, placed_ms};
    return {{"eeee0001", binding}};
}

struct Case {
    const char* name;
    std::string side = "long";
    double held = 0.01;
    bindings::Bindings bindings;
    std::vector<exchange::OpenOrder> open;
    Json fills = Json::array();
    // Left empty, the backstop setting is off, and with no bound backstop nothing is placed.
    std::optional<double> percent;
    // What the look does.
    std::vector<std::pair<double, double>> place;  // signed size, trigger
    std::vector<std::string> cancel;               // cloids
    std::vector<double> fired;                     // fill prices
};

TEST(WatchBackstops, EachLookCancelsReplacesOrSpendsAsTheExchangeShows) {
    // The fill's px of 58480 differs from the 58500 trigger, so the fired list shows that the
    // price is taken from the fill.
    const Json fill = Json::array({Json{{"coin", "BTC"}, {"px", "58480.0"}, {"sz", "0.01"}, {"cloid", MINE}}});
    const std::vector<Case> cases = {
        {.name = "resting with its position: nothing", .bindings = bound(true), .open = {resting(MINE)}},
        {.name = "resting, position flat: cancelled", .held = 0, .bindings = bound(true), .open = {resting(MINE)},
         .cancel = {MINE}},
        {.name = "missing: placed again", .bindings = bound(true), .place = {{0.01, 58500}}},
        {.name = "missing, position smaller now: for the position", .held = 0.004, .bindings = bound(true),
         .place = {{0.004, 58500}}},
        {.name = "missing on a short: a buy for it", .side = "short", .held = -0.01, .bindings = bound(true),
         .place = {{-0.01, 58500}}},
        {.name = "missing but just placed: not yet", .bindings = bound(true, NOW - 1000)},
        {.name = "fired: its fill spends the hidden stop", .held = 0, .bindings = bound(true), .fills = fill,
         .fired = {58480}},
        {.name = "missing with its position flat and no fill: nothing", .held = 0, .bindings = bound(true)},
        {.name = "setting on, none yet: one is placed", .bindings = bound(false), .percent = 50,
         .place = {{0.01, 58500}}},
        {.name = "setting on, a short: mirrored", .side = "short", .held = -0.02, .bindings = bound(false),
         .percent = 50, .place = {{-0.02, 61500}}},
        {.name = "setting off, none: nothing", .bindings = bound(false)},
        {.name = "setting on, bound a moment ago by a send: its own comes", .bindings = [] {
             // The setting is on, but the binding was made by a send one second before NOW, and
             // this look is expected to place nothing for it.
             auto b = bound(false);
             b.at("eeee0001").since_ms = NOW - 1000;
             return b;
         }(), .percent = 50},
        {.name = "a left-over of ours: cancelled", .bindings = bound(true), .open = {resting(MINE), resting(LEFT_OVER)},
         .cancel = {LEFT_OVER}},
        {.name = "someone else's order: left alone", .bindings = bound(true),
         .open = {resting(MINE), resting("0x000000000000000000000000000000ff")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json records = Json::array({record(c.side)});
        // Only MINE and LEFT_OVER are passed as ours, so the order whose cloid ends in ff is never
        // cancelled.
        const watcher::BackstopLook look = watcher::look_at_backstops(records, c.bindings, positions(c.held), c.open, c.fills,
                                                             {MINE, LEFT_OVER}, c.percent, "testnet", ACCOUNT, NOW);
        // Each result list is cut down to the fields the table names and compared in order, with
        // exact equality on the doubles.
        std::vector<std::pair<double, double>> placed;
        for (const auto& p : look.place) placed.emplace_back(p.signed_size, p.trigger);
        EXPECT_EQ(placed, c.place);
        std::vector<std::string> cancelled;
        for (const auto& x : look.cancel) cancelled.push_back(x.cloid);
        EXPECT_EQ(cancelled, c.cancel);
        std::vector<double> fired;
        for (const auto& f : look.fired) fired.push_back(f.price);
        EXPECT_EQ(fired, c.fired);
    }
}

TEST(WatchBackstops, OnlyThisNetworksAndAccountsBackstopsAreOurs) {
    // Of these four log lines only the first is an intent, for a backstop, on testnet and this
    // account; each of the others differs in one of those fields.
    const std::vector<Json> lines = {
        Json{{"event", "intent"}, {"side", "backstop"}, {"network", "testnet"}, {"account", ACCOUNT}, {"cloid", MINE}},
        Json{{"event", "intent"}, {"side", "backstop"}, {"network", "mainnet"}, {"account", ACCOUNT}, {"cloid", "0x1"}},
        Json{{"event", "intent"}, {"side", "long"}, {"network", "testnet"}, {"account", ACCOUNT}, {"cloid", "0x2"}},
        Json{{"event", "outcome"}, {"side", "backstop"}, {"network", "testnet"}, {"account", ACCOUNT}, {"cloid", "0x3"}},
    };
    // The account is given in upper case, so the account match ignores case.
    EXPECT_EQ(watcher::backstops_placed(lines, "testnet", "0x1D9470D4B963F552E6F671A81619D395877BF409"),
              std::set<std::string>{MINE});
}

}  // namespace
}  // namespace varnel::watch_backstops_test
