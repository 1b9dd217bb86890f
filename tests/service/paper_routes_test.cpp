/*
 * Tests the paper-trading routes against a cleared home folder: showing the paper state, switching
 * it on and off, resetting its book, and how the setup checklist reports on a paper account. Each
 * test writes settings through store, then calls the route functions directly. It checks both the
 * returned JSON and what store holds afterwards, so each assertion covers the answer and the saved
 * config together. In the first test the route calls run while a DeskLockHold is in scope.
 */
#include "service/paper_routes.h"

#include <gtest/gtest.h>
#include <map>

#include "records/paper_book.h"
#include "records/store.h"
#include "service/preflight.h"
#include "service/settings_routes.h"
#include "support.h"
#include "trade/session.h"

namespace varnel::paper_routes_test {
namespace {

TEST(PaperRoutes, TheSwitchNamesTheNetworkItReturnsToAndTheResetStartsAgain) {
    testing::clear_home();
    Json config = store::load().config;
    config["network"] = "mainnet";
    config["account_address"] = "0x1d9470d4b963f552e6f671a81619d395877bf409";
    config["paper"] = Json{{"balance", 3000}};
    store::save_config(config);
    // The route functions require the desk lock, so it is held to the end of the test; the lambdas
    // below declare the same REQUIRES so the lock analysis accepts their calls.
    const session::DeskLockHold held;

    Json shown = server::_paper();
    EXPECT_EQ(shown["enabled"], false);
    EXPECT_EQ(shown["returns_to"], "mainnet");
    EXPECT_EQ(shown["balance"], 3000.0);
    EXPECT_EQ(server::_account()["account"], "0x1d94\u2026f409");

    // Turning paper on leaves the network setting alone: returns_to still says mainnet, and the
    // account shown becomes the paper one instead of the shortened address.
    shown = server::_paper_set(Json{{"enabled", true}});
    EXPECT_EQ(shown["enabled"], true);
    EXPECT_EQ(shown["returns_to"], "mainnet") << "the setting network stays as it was";
    EXPECT_TRUE(paper::enabled(store::load().config));
    EXPECT_EQ(store::network_of(store::load().config), "mainnet");
    EXPECT_EQ(server::_account()["account"], "paper");

    paper::Book book = paper::load(store::load().config);
    book.balance = 2000;
    book.positions.push_back({"ETH", 1.0, 3000.0, 0});
    paper::save(book);
    // A reset without an explicit reset: true is refused, and the next line checks that the book
    // still has its one position.
    EXPECT_EQ(testing::failure_of([]() REQUIRES(session::desk_lock()) { (void)server::_paper_reset(Json::object()); }),
              "Confirm the reset with {\"reset\": true}. Nothing was changed.");
    EXPECT_EQ(server::_paper()["positions"], 1);
    shown = server::_paper_reset(Json{{"reset", true}});
    // The reset brings the balance back to the configured 3000, not the 2000 saved above.
    EXPECT_EQ(shown["balance"], 3000.0);
    EXPECT_EQ(shown["positions"], 0);

    // enabled must be a real boolean; the text "no" is rejected with a message instead of being
    // read as a setting.
    EXPECT_EQ(testing::failure_of([]() REQUIRES(session::desk_lock()) { (void)server::_paper_set(Json{{"enabled", "no"}}); }),
              "Say whether paper trading is on, as true or false.");
    EXPECT_EQ(server::_paper_set(Json{{"enabled", false}})["enabled"], false);
    EXPECT_EQ(store::network_of(store::load().config), "mainnet");
}

TEST(PaperRoutes, TheSetupChecksSayTheKeyAndTheWalletAreNotNeededOnPaper) {
    testing::clear_home();
    testing::FakeHttp http;  // answers nothing: no check may ask the exchange
    Json config = store::load().config;
    config["paper"] = Json{{"enabled", true}};
    // The checks that need a key, an account or the exchange all report ok with the same
    // not-needed text when paper is on.
    const Json record = preflight::checklist(config, Json::object());
    std::map<std::string, Json> by_name;
    for (const Json& check : record["checks"]) by_name[check["name"].get<std::string>()] = check;
    for (const char* name : {"account", "api_key", "wallet_role", "address_mixup"}) {
        EXPECT_EQ(by_name[name]["status"], "ok") << name;
        EXPECT_EQ(by_name[name]["text"], "Not needed on paper: nothing is signed or sent to the exchange.") << name;
    }
    // No paper balance is configured here, and the funds text reports a $10000.00 start.
    EXPECT_EQ(by_name["funds"]["text"], "The paper account holds $10000.00 in cash (it started with $10000.00).");
    EXPECT_NE(by_name["network"]["text"].get<std::string>().find("Turning it off returns to testnet."),
              std::string::npos);
    EXPECT_EQ(record["account_mode"], "paper");
    EXPECT_TRUE(http.requests().empty());
}

}  // namespace
}  // namespace varnel::paper_routes_test
