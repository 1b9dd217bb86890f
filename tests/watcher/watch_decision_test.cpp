// The stop watcher's decisions and the one reading of the network, as tables.
#include "watcher/watch_decision.h"

#include <gtest/gtest.h>

#include "records/store.h"
#include "watcher/watch_words.h"

namespace varnel::watch_decision_test {
namespace {

using watcher::Look;
using watcher::Prices;

// Size, stop and take-profit are Json so the cases can pass null or 0 where a number would go.
Json record(const char* id, const char* coin, const char* side, Json size, Json stop, Json take_profit) {
    return Json::object({{"id", id}, {"coin", coin}, {"side", side}, {"size", size}, {"stop", stop},
                         {"take_profit", take_profit}});
}

TEST(WatchDecision, WhatTheWatcherWouldCloseFromRecordsAndPrices) {
    constexpr std::int64_t NOW = 100'000;
    struct Case {
        const char* name;
        Json record;
        double mid;
        std::int64_t priced_at;
        bool busy;
        std::int64_t wait_until;  // 0: none
        const char* crossed;      // level name, or "" when nothing is closed
        const char* bound_network = "";  // "": not bound
        // The default is upper case while the watcher's account is 0xaa, so the plain bound cases
        // also check that the account match ignores case.
        const char* bound_account = "0xAA";
    };
    // A level counts as crossed when the mid reaches it exactly. A long's stop at 95000 fires at
    // 95000 but not at 95001, a short's stop fires above it and its take-profit below it. A null
    // size still lets a take-profit fire, while a size of 0 never fires.
    const std::vector<Case> cases = {
        // crossings on each side
        {"long at its stop", record("a", "BTC", "long", 0.01, 95000, nullptr), 95000, NOW, false, 0, "stop"},
        {"long above its stop", record("a", "BTC", "long", 0.01, 95000, nullptr), 95001, NOW, false, 0, ""},
        {"long at its take-profit", record("a", "BTC", "long", nullptr, 90000, 99000), 99000, NOW, false, 0,
         "take-profit"},
        {"short above its stop", record("a", "BTC", "short", 1, 95000, nullptr), 95500, NOW, false, 0, "stop"},
        {"short under its take-profit", record("a", "BTC", "short", 1, nullptr, 90000), 89000, NOW, false, 0,
         "take-profit"},
        // levels and sizes that cannot be used
        {"a stop of 0 is none", record("a", "BTC", "short", 1, 0, nullptr), 95000, NOW, false, 0, ""},
        {"a size of 0 is unusable", record("a", "BTC", "long", 0, 95000, nullptr), 90000, NOW, false, 0, ""},
        {"a close record", record("a", "BTC", "close", 1, 95000, nullptr), 90000, NOW, false, 0, ""},
        // prices and waits
        {"a price 5 s old still counts", record("a", "BTC", "long", 1, 95000, nullptr), 90000, NOW - 5000, false, 0,
         "stop"},
        {"an older price never fires", record("a", "BTC", "long", 1, 95000, nullptr), 90000, NOW - 5001, false, 0,
         ""},
        {"a close under way", record("a", "BTC", "long", 1, 95000, nullptr), 90000, NOW, true, 0, ""},
        {"waiting after a failure", record("a", "BTC", "long", 1, 95000, nullptr), 90000, NOW, false, NOW + 1, ""},
        {"the wait is over", record("a", "BTC", "long", 1, 95000, nullptr), 90000, NOW, false, NOW, "stop"},
        {"no price for the coin", record("a", "ETH", "long", 1, 95000, nullptr), 90000, NOW, false, 0, ""},
        // where the record was written for (the watcher is on testnet, account 0xaa)
        {"bound here", record("a", "BTC", "long", 1, 95000, nullptr), 90000, NOW, false, 0, "stop", "testnet"},
        {"bound here, address in other case", record("a", "BTC", "long", 1, 95000, nullptr), 90000, NOW, false, 0,
         "stop", "testnet", "0xaa"},
        {"bound to mainnet", record("a", "BTC", "long", 1, 95000, nullptr), 90000, NOW, false, 0, "", "mainnet"},
        {"bound to another account", record("a", "BTC", "long", 1, 95000, nullptr), 90000, NOW, false, 0, "",
         "testnet", "0xbb"},
    };
    const std::string network = "testnet";
    const std::string account = "0xaa";
    // Each case has one record, one BTC price and at most one busy or waiting entry, all keyed to
    // id a. Unbound cases leave the bindings empty, and such a record is still judged here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json records = Json::array({c.record});
        // An ETH record finds no price and is never closed. The age limit includes its edge: a
        // price 5000 ms old fires and one 5001 ms old does not.
        const Prices prices = {{"BTC", {c.mid, c.priced_at}}};
        std::set<std::string> busy;
        if (c.busy) busy.insert("a");
        std::map<std::string, std::int64_t> wait;
        // A wait that ends exactly at NOW no longer blocks the close; one that ends at NOW + 1
        // still does.
        if (c.wait_until) wait["a"] = c.wait_until;
        bindings::Bindings bound;
        if (!std::string(c.bound_network).empty()) bound["a"] = {c.bound_network, c.bound_account, 1};
        const auto decision = watcher::decide(Look{records, prices, NOW, busy, wait, bound, network, account});
        if (std::string(c.crossed).empty()) {
            EXPECT_TRUE(decision.crossed.empty());
        } else {
            // ASSERT ends the case before the index is read when the count is wrong.
            ASSERT_EQ(decision.crossed.size(), 1u);
            EXPECT_EQ(decision.crossed[0].crossing.level_name, c.crossed);
        }
    }
}

TEST(WatchDecision, WhichRecordsTheOpenPositionsBindAndWhichAreSpent) {
    // free and gone share BTC. The one long position of 0.5 binds the unbound long and spends the
    // short bound here, so the sign of the position decides between them.
    const Json records = Json::array({
        record("free", "BTC", "long", 1, 90000, nullptr),     // unbound, its long is open: bind
        record("idle", "ETH", "long", 1, 3000, nullptr),      // unbound, nothing open: wait
        record("held", "SOL", "short", 1, 200, nullptr),      // bound here, still open: keep
        record("gone", "BTC", "short", 1, 99000, nullptr),    // bound here, the short is gone: spent
        record("away", "DOGE", "long", 1, 0.1, nullptr),      // bound to mainnet: not judged here
    });
    // gone is bound to 0xAA and still judged for 0xaa. away, on mainnet, is neither bound nor
    // spent. lost has a binding but no record and comes back as an orphan.
    bindings::Bindings bound = {{"held", {"testnet", "0xaa", 1}},
                                {"gone", {"testnet", "0xAA", 1}},
                                {"away", {"mainnet", "0xaa", 1}},
                                {"lost", {"testnet", "0xaa", 1}}};  // its record was deleted
    const Json summary = Json::parse(
        R"({"positions": [{"coin": "BTC", "size": 0.5}, {"coin": "SOL", "size": -3.0}]})");
    const auto tending = watcher::tend(records, bound, summary, "testnet", "0xaa");
    EXPECT_EQ(tending.bind, (std::vector<std::string>{"free"}));
    EXPECT_EQ(tending.spent, (std::vector<std::string>{"gone"}));
    EXPECT_EQ(tending.orphans, (std::vector<std::string>{"lost"}));
}

TEST(WatchDecision, WithoutTheFillsAPositionThatIsNotTheOneItsStopSawIsInDoubt) {
    const Json records = Json::array({record("same", "SOL", "long", 2, 140, nullptr)});
    const Json summary = Json::parse(R"({"positions": [{"coin": "SOL", "size": 2.5, "entry": 150.0}]})");
    const auto binding = [](std::optional<double> size, std::optional<double> entry) {
        bindings::Binding b{"testnet", "0xaa", 1};
        b.size = size;
        b.entry = entry;
        return bindings::Bindings{{"same", b}};
    };
    const Json fills = Json::array();  // read, and nothing flat since
    struct Case {
        const char* what;
        bindings::Bindings bound;
        Json fills;
        bool doubt;
        bool seen;  // the position is kept with the binding
    };
    // With no stored size or entry, the position is taken as seen. Stored values that match change
    // nothing. Values that differ are taken as seen when fills were read, even an empty array, and
    // put in doubt when fills is null, meaning unread.
    const Case cases[] = {
        {"first look, fills read", binding(std::nullopt, std::nullopt), fills, false, true},
        {"first look, fills not read", binding(std::nullopt, std::nullopt), nullptr, false, true},
        {"unchanged, fills not read", binding(2.5, 150.0), nullptr, false, false},
        {"another size, fills read", binding(1.0, 150.0), fills, false, true},
        {"another size, fills not read", binding(1.0, 150.0), nullptr, true, false},
        {"another entry, fills not read", binding(2.5, 151.0), nullptr, true, false},
    };
    // No case can spend the record, because the SOL position stays open on the long side.
    for (const Case& c : cases) {
        const auto tending = watcher::tend(records, c.bound, summary, "testnet", "0xaa", c.fills);
        EXPECT_EQ(tending.doubt.contains("same"), c.doubt) << c.what;
        EXPECT_EQ(tending.seen.contains("same"), c.seen) << c.what;
        EXPECT_TRUE(tending.spent.empty()) << c.what;
        if (c.doubt) {
            // The doubt's text must say that the watcher does not close the position.
            EXPECT_NE(tending.doubt.at("same").find("the watcher does not close it"), std::string::npos);
        }
    }
}

TEST(WatchDecision, OneReadingOfTheNetworkSetting) {
    // Null, an empty string, 0, false, an empty array or an empty object all read as testnet. Any
    // other value, including true, 1 and a capitalised Testnet, reads as mainnet, so the match is
    // exact and case-sensitive.
    const std::vector<std::pair<Json, const char*>> table = {
        // not given, or exactly "testnet"
        {Json(), "testnet"}, {Json(""), "testnet"}, {Json(0), "testnet"}, {Json(false), "testnet"},
        {Json::array(), "testnet"}, {Json::object(), "testnet"}, {Json("testnet"), "testnet"},
        // any other value
        {Json("mainnet"), "mainnet"}, {Json("Testnet"), "mainnet"}, {Json("foo"), "mainnet"},
        {Json(true), "mainnet"}, {Json(1), "mainnet"},
    };
    for (const auto& [value, expected] : table) {
        Json config = Json::object({{"network", value}});
        EXPECT_EQ(store::network_of(config), expected) << dump_line(value);
    }
    // A config with no network key at all also reads as testnet.
    EXPECT_EQ(store::network_of(Json::object()), "testnet");
}

}  // namespace
}  // namespace varnel::watch_decision_test

namespace varnel::watch_decision_test {
namespace {

TEST(WatchDecision, PricesInTheWatchersEventsReadAsOnThePage) {
    // Thousands are grouped with commas and a whole number shows no decimals. A fraction keeps
    // only the digits it needs, down to 0.000123, and a minus sign leads.
    const std::pair<double, const char*> cases[] = {
        {63000.0, "63,000"}, {3340.0, "3,340"}, {3340.5, "3,340.5"}, {999.0, "999"},
        {0.000123, "0.000123"}, {1234567.25, "1,234,567.25"}, {-1500.0, "-1,500"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(watcher::price_words(value), text) << value;
}

TEST(WatchDecision, TheAlarmForACrossedLevelThatNothingClosed) {
    // The side and the level choose below or above: a long's stop reads below and its take-profit
    // above, and a short's read the other way. The text prints the crossing's second value; the
    // third value, 1 in the last row, never appears.
    const std::vector<std::tuple<Json, watcher::Crossing, const char*>> table = {
        {record("a", "ETH", "long", 1, 3350, nullptr), {"stop", 3350, 3300}, "ETH is below its stop (3,350) and nothing closed it"},
        {record("a", "BTC", "long", 1, 90000, 99000.5), {"take-profit", 99000.5, 99100}, "BTC is above its take-profit (99,000.5) and nothing closed it"},
        {record("a", "SOL", "short", 1, 210, nullptr), {"stop", 210, 211}, "SOL is above its stop (210) and nothing closed it"},
        {record("a", "BTC", "short", 1, 99000, 1234567), {"take-profit", 1234567, 1}, "BTC is below its take-profit (1,234,567) and nothing closed it"},
    };
    for (const auto& [r, crossing, expected] : table) EXPECT_EQ(watcher::alarm_text(r, crossing), expected);
}

}  // namespace
}  // namespace varnel::watch_decision_test
