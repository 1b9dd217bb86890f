/*
 * Tests the trade engine's proposal path. A typed plan is parsed, market data and account state
 * are read through a fake HTTP layer, and a size is worked out from risk and stop within caps.
 * Conditions and guardrails are then checked, and in auto mode a second model is asked. Before
 * each test the ProposalTest fixture clears the home folder, calls account::_forget_modes and
 * answers the account's routine reads; each test or case then sets the book, equity and settings
 * it needs. Some tests call the engine's sizing and condition helpers directly, and others check
 * error texts, request routing, thread names and which of several concurrent failures is reported.
 */
#include "trade/engine.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <utility>

#include "exchange/account.h"
#include "platform/files.h"
#include "platform/text.h"
#include "records/journal.h"
#include "support.h"
#include "trade/plan.h"

namespace varnel::engine_test {
namespace {

using namespace std::chrono_literals;

// A book of four perps whose BTC mark, funding and limits a test chooses.
std::string book(const std::string& btc_mark, const std::string& btc_funding = "0.0000125") {
    // The contexts list follows the universe's order, and only the first context, for BTC, takes
    // the chosen mark and funding; the other three are fixed.
    return R"([{"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40},
                             {"name": "ETH", "szDecimals": 4, "maxLeverage": 25},
                             {"name": "SOL", "szDecimals": 2, "maxLeverage": 20},
                             {"name": "HYPE", "szDecimals": 2, "maxLeverage": 10}]},
              [{"markPx": ")" + btc_mark + R"(", "funding": ")" + btc_funding + R"(", "openInterest": "10"},
               {"markPx": "3000.0", "funding": "0.0001", "openInterest": "5"},
               {"markPx": "150.0", "funding": "0.0", "openInterest": "5"},
               {"markPx": "20.0", "funding": "0.0", "openInterest": "5"}]])";
}

std::string account_with(const std::string& equity) {
    // An account summary whose accountValue is the given equity, with no open positions.
    return R"({"marginSummary": {"accountValue": ")" + equity + R"("}, "assetPositions": []})";
}

std::string chat_answer(const std::string& content) {
    // Wraps content as a chat-completions reply with one assistant message, the shape the second
    // check reads.
    return dump_line(Json{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", content}}}}})}});
}

// The account's other reads: an ordinary account with no fills today.
void ordinary_account(testing::FakeHttp& fake) {
    fake.on("/info", "userAbstraction", 200, R"("default")");
    fake.on("/info", "spotClearinghouseState", 200, R"({"balances": []})");
    fake.on("/info", "userFillsByTime", 200, "[]");
}

class ProposalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts from an empty home folder, so settings, secrets and journal lines from
        // another test cannot reach it.
        testing::clear_home();
        account::_forget_modes();
        // The fixture answers the three routine account reads; the book and equity are still left
        // to each test.
        ordinary_account(http);
    }

    // Settings over the defaults: an account, and whatever the test adds.
    void settings(const std::function<void(Json&)>& change = {}) {
        // Starts from store::DEFAULT() on every call, so a change made for one case is not carried
        // into the next case's saved config.
        Json config = store::DEFAULT();
        config["account_address"] = "0xabc";
        if (change) change(config);
        store::save_config(config);
    }
    void market(const std::string& mark, const std::string& funding = "0.0000125") {
        http.on("/info", "metaAndAssetCtxs", 200, book(mark, funding));
    }
    void equity(const std::string& value) { http.on("/info", "clearinghouseState", 200, account_with(value)); }

    testing::FakeHttp http;
};

TEST_F(ProposalTest, SizesFromRiskAndStopWithinTheCaps) {
    struct Case {
        const char* plan;
        const char* equity;
        const char* mark;
        Json size, notional, leverage;
    };
    // The first case worked through: 1% of 10,000 puts 100 at risk. The stop is 600 under 60,000,
    // a 1% distance, so the uncapped notional is 100 / 0.01 = 10,000. The cap leaves 5,000, which
    // is 5,000 / 60,000 = 0.083333 BTC, cut to 0.08333 at five size decimals. That gives 5,000 /
    // 10,000 = 0.5x leverage.
    const Case cases[] = {
        // 100 at risk over a 1% distance is 10,000, cut to the 5,000 position cap
        {"long BTC stop 59400 risk 1%", "10000", "60000", 0.08333, 5000.0, 0.5},
        // 5,000 before the caps, cut to 3x equity
        {"long BTC stop 59400 risk 5%", "1000", "60000", 0.05, 3000.0, 3.0},
        // the plan's own cap is smaller
        {"long BTC stop 59400 risk 5% max 2x", "1000", "60000", 0.03333, 2000.0, 2.0},
        // a short loses above the mark
        {"short BTC stop 60600 risk 1%", "10000", "60000", 0.08333, 5000.0, 0.5},
    };
    // Each case installs its own book and equity answers and saves fresh settings before
    // proposing.
    for (const auto& c : cases) {
        testing::FakeHttp fake;
        fake.on("/info", "metaAndAssetCtxs", 200, book(c.mark));
        fake.on("/info", "clearinghouseState", 200, account_with(c.equity));
        settings();
        const Json p = engine::propose(c.plan, false);
        EXPECT_EQ(p["size"], c.size) << c.plan;
        EXPECT_EQ(p["notional"], c.notional) << c.plan;
        EXPECT_EQ(p["leverage"], c.leverage) << c.plan;
        // A sized proposal carries no size note and nothing blocking, so it is ready.
        EXPECT_EQ(p["size_note"], nullptr) << c.plan;
        EXPECT_EQ(p["blocked"], Json::array()) << c.plan;
        EXPECT_EQ(p["ready"], true) << c.plan;
    }
}

TEST_F(ProposalTest, TheWorkedExampleInFull) {
    settings();
    market("60000.0");
    equity("10000.0");
    // Free text with capitals and commas; the proposal keeps it as its text, and with no entry
    // price named the entry is the mark.
    Json p = engine::propose("Long BTC, stop 59400, risk 1%", false);
    // The proposal's id comes last: "p" and 16 hex digits, new for every proposal.
    ASSERT_EQ((--p.end()).key(), "id");
    EXPECT_TRUE(std::regex_match(p["id"].get<std::string>(), std::regex("p[0-9a-f]{16}"))) << p["id"];
    const Json id = p["id"];
    // The id is random, so it is taken out before the rest is compared as one line, which also
    // fixes the key order.
    p.erase("id");
    // The yearly funding is the hourly rate times 8,760 hours: 1.25e-05 × 8,760 = 0.1095.
    EXPECT_EQ(dump_line(p),
              R"({"text": "Long BTC, stop 59400, risk 1%", "side": "long", "coin": "BTC", "entry": 60000.0, )"
              R"("stop": 59400.0, "take_profit": null, "risk_pct": 1.0, "conditions": [], "conditions_met": true, )"
              R"("notes": ["no extra condition; the plan can be sent once you approve it"], )"
              R"("market": {"coin": "BTC", "mark": 60000.0, "funding": 1.25e-05, "open_interest": 10.0, )"
              R"("max_leverage": 40, "sz_decimals": 5}, "equity": 10000.0, "size": 0.08333, "notional": 5000.0, )"
              R"("leverage": 0.5, "size_note": null, "network": "testnet", "auto": false, "blocked": [], "ready": true, )"
              // the funding an hour and a year; the taker fees of opening at 60,000 and closing at the stop
              R"("funding": {"hourly": 1.25e-05, "yearly": 0.1095}, "fee": 4.4773209000000005})");
    const auto requests = http.requests();
    // Five reads in all: the book, the account summary and the fixture's three routine account
    // reads. Only the book goes to mainnet; the rest follow the configured network, testnet here.
    ASSERT_EQ(requests.size(), 5u);
    for (const auto& r : requests) {
        if (r.body.find("metaAndAssetCtxs") == std::string::npos) {
            EXPECT_EQ(r.url, "https://api.hyperliquid-testnet.xyz/info") << "the account is read on the configured network";
        } else {
            EXPECT_EQ(r.url, "https://api.hyperliquid.xyz/info") << "market data come from mainnet";
        }
    }
    // A second proposal of the same plan gets a new id.
    EXPECT_NE(engine::propose("Long BTC, stop 59400, risk 1%", false)["id"], id);
}

TEST_F(ProposalTest, NotesAndReasonsWithoutASize) {
    struct Case {
        std::string plan;
        std::string mark;
        std::function<void(Json&)> change;
        std::vector<std::string> notes;
        std::vector<std::string> blocked;
    };
    // Texts shared by several cases below; blocked reasons are compared as whole lists, in the
    // engine's order.
    const std::string connect = "Connect an account before a size is chosen. No size was invented.";
    const std::string wrong_side = "The stop is on the wrong side of the price.";
    const std::string not_met = "The conditions are not met, so nothing is ready to send.";
    // An address of blanks counts as none, like an empty one. In the second case the stop of 100
    // is over half of 123,456.7 away, so it is flagged as a slip. Notes print the mark rounded
    // (123457, 1e+06), while the reason uses thousands separators. Funding of 0.0000125 prints as
    // 0.000013.
    const Case cases[] = {
        {"long BTC below 65000 stop 64000 risk 1%", "65000", [](Json& c) { c["account_address"] = "  "; },
         {"mark 65000 is at or below 65000"}, {connect}},
        {"long BTC above 1000000 stop 100 risk 1%", "123456.7", [](Json& c) { c["account_address"] = ""; },
         {"mark 123457 is below 1e+06"},
         {"The stop 100 is more than half the price away from the entry 123,457, which looks like a slip: check it "
          "and write it in full.",
          not_met, connect}},
        {"long BTC stop 61000 risk 1%", "60000", {}, {"no extra condition; the plan can be sent once you approve it"},
         {wrong_side}},
        {"short BTC stop 59000 risk 1%", "60000", {}, {"no extra condition; the plan can be sent once you approve it"},
         {wrong_side}},
        {"long BTC stop 60000 risk 1% if funding negative", "60000", {}, {"funding 0.000013 is not negative"},
         {not_met, wrong_side}},
        {"long BTC stop 59000", "60000", {}, {"no extra condition; the plan can be sent once you approve it"},
         {"Add a risk percent, for example risk 1%."}},
        {"long BTC risk 1%", "60000", {}, {"no extra condition; the plan can be sent once you approve it"},
         {"Add a stop so the risk percent can set a size."}},
    };
    for (const auto& c : cases) {
        testing::FakeHttp fake;
        fake.on("/info", "metaAndAssetCtxs", 200, book(c.mark));
        fake.on("/info", "clearinghouseState", 200, account_with("10000"));
        settings(c.change);
        const Json p = engine::propose(c.plan, false);
        // Whatever the reason, every case here leaves size, notional and leverage null and the
        // proposal not ready.
        EXPECT_EQ(p["notes"], Json(c.notes)) << c.plan;
        EXPECT_EQ(p["blocked"], Json(c.blocked)) << c.plan;
        EXPECT_EQ(p["size"], nullptr) << c.plan;
        EXPECT_EQ(p["notional"], nullptr) << c.plan;
        EXPECT_EQ(p["leverage"], nullptr) << c.plan;
        EXPECT_EQ(p["ready"], false) << c.plan;
    }
}

TEST(Sizing, NotesComeInStepOrderAndAnUnusableEquityGivesNoSize) {
    // A snapshot given directly, so _size runs without any reads.
    const Json snap = Json::parse(R"({"coin": "BTC", "mark": 60000.0, "funding": 0.0, "open_interest": 0.0,
        "max_leverage": 40, "sz_decimals": 5})");
    const Json rules = store::DEFAULT()["guardrails"];
    struct Case {
        const char* plan;
        std::optional<double> equity;
        const char* note;
    };
    // Cases two to four would also fail on the equity of -500, yet each reports its earlier plan
    // step. So the equity check comes after the risk percent, the stop and the stop's side.
    const Case cases[] = {
        {"long BTC stop 59400 risk 1%", std::nullopt, "Connect an account before a size is chosen. No size was invented."},
        {"long BTC stop 59400", -500.0, "Add a risk percent, for example risk 1%."},
        {"long BTC risk 1%", -500.0, "Add a stop so the risk percent can set a size."},
        {"long BTC stop 61000 risk 1%", -500.0, "The stop is on the wrong side of the price."},
        {"long BTC stop 59400 risk 1%", -500.0,
         "The account's equity is -500, so no size can be worked out. No size was invented."},
    };
    for (const auto& c : cases) {
        // value_or turns a missing note into "(none)", so a case with no note fails with a
        // readable value.
        const engine::Sizing s = engine::_size(plan::parse(c.plan), snap, c.equity, rules);
        EXPECT_FALSE(s.sized) << c.plan;
        EXPECT_EQ(s.note.value_or("(none)"), c.note) << c.plan;
    }
}

// Records short of keys are read as null, never through operator[] on a const
// record (undefined for a missing key; the debug library aborts).
TEST(Conditions, RecordsShortOfKeysReadAsNull) {
    // A plan with no stop, risk or conditions, checked against an empty snapshot: no condition
    // counts as met, with the default note.
    const Json bare_plan = Json::parse(R"({"side": "long", "coin": "BTC", "conditions": []})");
    const engine::Conditions c = engine::_conditions_met(bare_plan, Json::object(), "mainnet");
    EXPECT_TRUE(c.met);
    EXPECT_EQ(c.notes, std::vector<std::string>{"no extra condition; the plan can be sent once you approve it"});

    const Json rules = store::DEFAULT()["guardrails"];
    const Json sized_plan = Json::parse(R"({"side": "long", "coin": "BTC", "stop": 59400.0, "risk_pct": 1.0})");
    // With no mark in the snapshot, _size throws the same text that a zero or negative mark gives
    // in the Failures test.
    try {
        (void)engine::_size(sized_plan, Json::object(), 10000.0, rules);
        ADD_FAILURE() << "a snapshot without a mark gave a size";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "The exchange gave no usable price for BTC, so the distance to the stop cannot be worked out.");
    }
    const Json snap_without_limits = Json::parse(R"({"coin": "BTC", "mark": 60000.0})");
    const engine::Sizing s = engine::_size(sized_plan, snap_without_limits, 10000.0, rules);
    ASSERT_TRUE(s.sized);
    // The missing max_leverage reads as 0, so the leverage cap allows nothing; the result is still
    // a sized record, with size 0.0.
    EXPECT_EQ((*s.sized)["size"], 0.0) << "no exchange leverage means a cap of 0";
}

TEST_F(ProposalTest, ANanPnlLineInTheJournalFailsTheProposalNamingTheLine) {
    market("60000");
    equity("10000");
    settings();
    make_folder(store::HOME());
    // The day heading uses today's UTC date, so the pnl line falls under today's entry and is
    // counted.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
    replace_file(store::HOME() / "journal.md", std::string("# Varnel journal\n\n## ") + day + "\npnl: nan\n");
    try {
        (void)engine::propose("long BTC stop 59400 risk 1%", false);
        ADD_FAILURE() << "the proposal went through";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), (store::HOME() / "journal.md").string() +
                                " line 4 (\"pnl: nan\") is not a usable amount; mend it so today's loss can be counted.");
    }
}

TEST_F(ProposalTest, FundingAndAnAccountWithoutEquity) {
    settings();
    // Funding of -0.0000125 meets the negative-funding condition and prints rounded as -0.000013.
    market("60000", "-0.0000125");
    equity("0.0");
    const Json p = engine::propose("long BTC if funding is negative, stop 59000 risk 1%", false);
    EXPECT_EQ(p["notes"], Json::array({"funding -0.000013 is negative"}));
    EXPECT_EQ(p["conditions_met"], true);
    EXPECT_EQ(p["equity"], 0.0);
    // An equity of 0 is handled like no account: the note asks for an account rather than naming
    // the equity, unlike the -500 case in the Sizing test.
    EXPECT_EQ(p["size_note"], "Connect an account before a size is chosen. No size was invented.");
}

TEST_F(ProposalTest, APositionCapOfZeroLeavesTheLeverageCapAndTheGuardrailBlocks) {
    // A position cap of 0 does not cut the size. Sizing still stops at 3x of the 1,000 equity,
    // which is 3,000, and the guardrail check then blocks it.
    settings([](Json& c) { c["guardrails"]["max_position_usd"] = 0; });
    market("60000");
    equity("1000");
    const Json p = engine::propose("long BTC stop 59400 risk 5%", false);
    EXPECT_EQ(p["notional"], 3000.0);
    EXPECT_EQ(p["blocked"], Json::array({"Size $3,000 is above the $0 position cap."}));
}

TEST_F(ProposalTest, ACloseIsNeverHeldToTheMarketListOrTheDailyStop) {
    settings([](Json& c) { c["guardrails"]["allowed_markets"] = Json::array({"ETH"}); });
    market("60000");
    equity("10000");
    const Json p = engine::propose("close BTC", false);
    // A close is not sized, so it has neither a size nor a note asking for a risk percent or a
    // stop.
    EXPECT_EQ(p["size"], nullptr);
    EXPECT_EQ(p["size_note"], nullptr);
    EXPECT_EQ(p["notes"], Json::array());
    EXPECT_EQ(p["conditions_met"], true);
    EXPECT_EQ(p["blocked"], Json::array()) << "a close only cuts a position, wherever the list stands";

    // nor does a daily loss at the stop keep a person from cutting a loss
    settings();
    // settings() restores the full market list, so only the daily stop is left in play. A pnl of
    // -300 on 10,000 equity is a 3.00% loss, past the 2% stop.
    journal::add("BTC", "long BTC");
    append_file(journal::path(), "pnl: -300\n");
    const Json q = engine::propose("close BTC", false);
    EXPECT_EQ(q["blocked"], Json::array());
    EXPECT_EQ(q["ready"], true);
    // a position on such a day still is stopped
    const Json r = engine::propose("long BTC stop 59400 risk 1%", false);
    EXPECT_EQ(r["blocked"], Json::array({"Today's loss is 3.00%, at the 2% daily stop."}));
}

TEST_F(ProposalTest, FourHourLowReadsTheSecondToLastCandle) {
    settings();
    market("60000");
    equity("10000");
    struct Case {
        std::string candles;
        bool met;
        std::string note;
    };
    // Only the second-to-last candle's low counts. In the second case that low is 60,500.5, above
    // the mark, so it is lost. In the third it is 60,000, equal to the mark, which does not count
    // as lost. A single candle is too few, and lows may come as text or as numbers.
    const Case cases[] = {
        {R"([{"l": "61000"}])", false, "not enough 4-hour candles"},
        {R"([{"l": "59000"}, {"l": "60500.5"}, {"l": "1"}])", true, "mark 60000 lost the 4-hour low 60500.5"},
        {R"([{"l": 60000}, {"l": 1}])", false, "mark 60000 has not lost the 4-hour low 60000"},
    };
    for (const auto& c : cases) {
        testing::FakeHttp fake;
        fake.on("/info", "metaAndAssetCtxs", 200, book("60000"));
        fake.on("/info", "clearinghouseState", 200, account_with("10000"));
        fake.on("/info", "candleSnapshot", 200, c.candles);
        ordinary_account(fake);
        const Json p = engine::propose("short BTC when it loses the 4h low, stop 61000 risk 1%", false);
        EXPECT_EQ(p["conditions_met"], c.met) << c.candles;
        EXPECT_EQ(p["notes"], Json::array({c.note})) << c.candles;
        if (!c.met) {
            EXPECT_EQ(p["blocked"][0], "The conditions are not met, so nothing is ready to send.");
        }
        // Every candle request asks for 4-hour candles with endTime 0, and goes to mainnet like
        // the book.
        for (const auto& r : fake.requests()) {
            if (r.body.find("candleSnapshot") == std::string::npos) continue;
            const Json body = Json::parse(r.body);
            EXPECT_EQ(body["req"]["interval"], "4h");
            EXPECT_EQ(body["req"]["endTime"], 0);
            EXPECT_EQ(r.url, "https://api.hyperliquid.xyz/info");
        }
    }
}

TEST_F(ProposalTest, TheSecondCheckInAutoMode) {
    // Newlines and runs of spaces: the proposal's text is collapsed to single spaces, while the
    // model is sent the plan exactly as typed.
    const std::string typed = "long BTC\n  stop 59400   risk 1%";
    struct Case {
        std::string check_provider;
        std::string answer;  // "" when no model should be asked
        std::vector<std::string> blocked;
    };
    // An empty check provider blocks auto mode without asking any model. The answer's JSON object
    // may sit inside other prose. An empty reason adds no colon, and an answer with no object at
    // all gives the unclear-answer reason.
    const Case cases[] = {
        {"", "", {"Auto mode needs a second model. Approve the trade yourself, or set a check model."}},
        // a no says whose it is
        {"own", R"({"allow": false, "reason": ""})", {"The second model (own, checker) said no."}},
        {"own", R"(Sure. {"allow": false, "reason": "Too vague."} Thanks.)",
         {"The second model (own, checker) said no: Too vague."}},
        {"own", R"({"allow": true})", {}},
        {"own", "no idea", {"The second model (own, checker) did not return a clear yes or no."}},
    };
    for (const auto& c : cases) {
        testing::FakeHttp fake;
        fake.on("/info", "metaAndAssetCtxs", 200, book("60000"));
        fake.on("/info", "clearinghouseState", 200, account_with("10000"));
        fake.on("/chat/completions", "", 200, chat_answer(c.answer));
        settings([&](Json& config) {
            config["model"]["check_provider"] = c.check_provider;
            config["model"]["check_base_url"] = "http://127.0.0.1:9/v1";
            config["model"]["check_model"] = "checker";
        });
        // The key saved under "check" in secrets is the one sent to the model, in the second
        // header as a bearer token.
        Json secrets = Json::object();
        secrets["check"] = "check-key";
        store::save_secrets(secrets);

        const Json p = engine::propose(typed, true);
        EXPECT_EQ(p["auto"], true);
        EXPECT_EQ(p["text"], "long BTC stop 59400 risk 1%");
        EXPECT_EQ(p["blocked"], Json(c.blocked)) << c.answer;
        int asked = 0;
        for (const auto& r : fake.requests()) {
            if (r.url.find("chat/completions") == std::string::npos) continue;
            ++asked;
            const Json body = Json::parse(r.body);
            const std::string prompt = body["messages"][0]["content"];
            EXPECT_TRUE(prompt.ends_with("\n\nPlan:\n" + typed)) << "the model gets the plan as typed";
            EXPECT_EQ(r.headers[1].second, "Bearer check-key");
        }
        // A model is asked exactly once when a provider is set, and never without one.
        EXPECT_EQ(asked, c.answer.empty() ? 0 : 1);
    }
}

TEST_F(ProposalTest, ASecondCheckAnswerNestedPastAnyUseFailsTheProposal) {
    market("60000");
    equity("10000");
    // A reason nested 100,000 levels deep; the proposal fails on its depth instead of reading it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    http.on("/chat/completions", "", 200, chat_answer(R"({"allow": false, "reason": )" + deep + "}"));
    settings([](Json& config) {
        config["model"]["check_provider"] = "ollama";
        config["model"]["check_model"] = "checker";
    });
    try {
        (void)engine::propose("long BTC stop 59400 risk 1%", true);
        ADD_FAILURE() << "the proposal went through";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "The second model's answer is nested more than 64 levels deep.");
    }
}

TEST_F(ProposalTest, Failures) {
    struct Case {
        std::string plan;
        std::function<void(Json&)> change;
        std::string mark;
        std::string error;
    };
    // A blank plan, an unknown side, a mark of zero or below, and settings or guardrails of the
    // wrong type each throw with these texts.
    const Case cases[] = {
        {"   ", {}, "60000", "Write a plan first."},
        {"buy BTC", {}, "60000", "Name a side (long, short, or close) and a market: BTC, ETH, SOL, or HYPE."},
        {"long BTC stop 59000 risk 1%", {}, "0", "The exchange gave no usable price for BTC, so the distance to the stop cannot be worked out."},
        // a price below zero would turn into a negative size
        {"long BTC stop 59000 risk 1%", {}, "-60000", "The exchange gave no usable price for BTC, so the distance to the stop cannot be worked out."},
        {"long BTC", [](Json& c) { c["guardrails"] = "strict"; }, "60000", "The setting guardrails must be a table in config.toml."},
        {"long BTC", [](Json& c) { c["account_address"] = 5; }, "60000", "The setting account_address must be text in config.toml."},
        {"long BTC stop 59000 risk 1%", [](Json& c) { c["guardrails"]["max_leverage"] = "lots"; }, "60000",
         "The guardrail max_leverage must be a number."},
    };
    for (const auto& c : cases) {
        testing::FakeHttp fake;
        fake.on("/info", "metaAndAssetCtxs", 200, book(c.mark));
        fake.on("/info", "clearinghouseState", 200, account_with("10000"));
        settings(c.change);
        try {
            (void)engine::propose(c.plan, false);
            ADD_FAILURE() << "no failure for " << c.plan;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.plan;
        }
    }
}

TEST_F(ProposalTest, APlanOverTwoThousandCharactersIsRefusedBeforeAnythingIsRead) {
    market("60000");
    equity("10000");
    settings();
    // Characters, not bytes: 2,000 of them pass however many bytes they take.
    const std::string filler = "long BTC stop 59400 risk 1% ";
    // 28 characters of filler, 1,971 spaces and one é make 2,000 code points in 2,001 bytes,
    // exactly at the limit.
    const std::string at_limit = filler + std::string(2000 - 28 - 1, ' ') + "\u00e9";
    ASSERT_EQ(code_point_count(at_limit), 2000u);
    // The run of spaces collapses to one, leaving the filler followed by é.
    EXPECT_EQ(engine::propose(at_limit, false)["text"], "long BTC stop 59400 risk 1% \u00e9");
    const std::size_t asked = http.requests().size();

    // About a million characters, built as a long list of ones after max, far past the limit.
    const std::string run = "long BTC max " + [] {
        std::string ones;
        for (int i = 0; i < 500'000; ++i) ones += "1,";
        return ones;
    }() + "1 y";
    // Both the plan one character over and the huge run fail with invalid_argument.
    for (const std::string& plan : {at_limit + "x", run}) {
        try {
            (void)engine::propose(plan, false);
            ADD_FAILURE() << "a plan of " << plan.size() << " bytes went through";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Keep the plan under 2,000 characters.");
        }
    }
    EXPECT_EQ(http.requests().size(), asked) << "nothing was asked for the long plans";
}

TEST_F(ProposalTest, TheFirstFailureInCallOrderWinsAndLaterCallsAreNotAwaited) {
    settings([](Json& c) {
        c["model"]["check_provider"] = "own";
        c["model"]["check_base_url"] = "http://127.0.0.1:9/v1";
        c["model"]["check_model"] = "m";
    });
    store::save_secrets(Json{{"check", "k"}});
    // The book succeeds after 50 ms, the account read fails after 10 ms, and the check model would
    // reject the key.
    http.on("/info", "metaAndAssetCtxs", 200, book("60000"), 50ms);
    http.on("/info", "clearinghouseState", 500, "account read failed", 10ms);
    http.on("/chat/completions", "", 401, R"({"error": {"message": "bad key"}})");
    try {
        (void)engine::propose("long BTC stop 59000 risk 1%", true);
        FAIL();
    } catch (const std::exception& e) {
        // The account failure is reported rather than the check model's 401, because the account
        // comes earlier in call order.
        EXPECT_EQ(std::string(e.what()), "The exchange is not answering (500). Try again in a minute; nothing was sent.");
    }

    // the snapshot fails first in order, even when it answers last
    testing::FakeHttp fake;
    // Renaming the first "BTC" to "XBT" leaves no BTC perp in the book. The snapshot therefore
    // fails after 50 ms while the account fails at once, and the snapshot's error wins because it
    // is first in call order.
    fake.on("/info", "metaAndAssetCtxs", 200, book("60000").replace(book("60000").find("\"BTC\""), 5, "\"XBT\""), 50ms);
    fake.on("/info", "clearinghouseState", 500, "account read failed");
    try {
        (void)engine::propose("long BTC stop 59000 risk 1%", false);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "BTC is not a perp on this book");
    }
}

}  // namespace
}  // namespace varnel::engine_test

namespace varnel::engine_test {
namespace {

TEST_F(ProposalTest, WithoutACheckProviderTheCheckModelSettingsAreNotRead) {
    // A check_model of the wrong type is never read without a check provider; auto mode is simply
    // blocked for lacking a second model.
    settings([](Json& c) { c["model"]["check_model"] = 5; });
    market("60000");
    equity("10000");
    const Json p = engine::propose("close BTC", true);
    EXPECT_EQ(p["blocked"],
              Json::array({"Auto mode needs a second model. Approve the trade yourself, or set a check model."}));
}

}  // namespace
}  // namespace varnel::engine_test

namespace varnel::engine_test {
namespace {

// Each outside read of a proposal runs on a thread named for what it reads,
// so that one stuck on the exchange shows as such in top -H or a debugger.
TEST_F(ProposalTest, EachOutsideReadRunsOnAThreadNamedForIt) {
    settings();
    // Shared with the answers, which a failed proposal may leave running.
    struct Seen {
        std::mutex mutex;
        std::map<std::string, std::string> thread_of;  // request type -> the name of the thread that sent it
    };
    // Each answer holds its own shared_ptr, so the record stays alive if an answer is still
    // running after propose returns.
    const auto seen = std::make_shared<Seen>();
    testing::FakeHttp fake;
    const std::pair<std::string, std::string> answers[] = {
        {"metaAndAssetCtxs", book("60000")},
        {"candleSnapshot", "[]"},
        {"clearinghouseState", account_with("10000")},
        {"userAbstraction", R"("default")"},
        {"spotClearinghouseState", R"({"balances": []})"},
        {"userFillsByTime", "[]"},
    };
    for (const auto& [type, body] : answers) {
        fake.on("/info", "\"" + type + "\"", [seen, type = type, body = body](const HttpRequest&) {
            // Sixteen bytes holds a thread name and its terminator, the length pthread names are
            // limited to on Linux.
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            std::lock_guard lock(seen->mutex);
            seen->thread_of[type] = name;
            return HttpResponse{200, body};
        });
    }
    (void)engine::propose("short BTC when it loses the 4h low, stop 61000 risk 1%", false);
    // Four of the six read types are checked by name; userAbstraction and spotClearinghouseState
    // are recorded but not checked.
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->thread_of["metaAndAssetCtxs"], "plan-snapshot");
    EXPECT_EQ(seen->thread_of["candleSnapshot"], "plan-candles");
    EXPECT_EQ(seen->thread_of["clearinghouseState"], "plan-account");
    EXPECT_EQ(seen->thread_of["userFillsByTime"], "plan-fills");
}

}  // namespace
}  // namespace varnel::engine_test
