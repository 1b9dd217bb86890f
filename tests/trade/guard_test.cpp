/*
 * Tests guard::check, which turns a trade record, the guardrail limits, the equity and today's
 * profit or loss into the list of reasons that block the trade. It also tests guard::limit_number,
 * which reads one limit as a number. Cases are built by overlaying keys on DEFAULTS and TRADE with
 * with(). They are checked against the reasons' texts and order, through settings as store::load
 * reads them from config.toml, and with limits or values of the wrong kind, which throw
 * invalid_argument.
 */
#include "trade/guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/files.h"
#include "records/store.h"
#include "support.h"

namespace varnel::guard {
namespace {

// Guardrail limits given as a plain record, so these cases do not read the stored defaults.
const Json DEFAULTS = Json::parse(R"({"allowed_markets": ["BTC", "ETH", "SOL", "HYPE"], "max_leverage": 3,
    "max_position_usd": 5000, "daily_loss_stop_pct": 2.0, "require_approval": true})");

Json with(Json base, const Json& changes) {
    // Replaces top-level keys only; a nested value is swapped whole, never merged.
    for (const auto& [key, value] : changes.items()) base[key] = value;
    return base;
}

// A long BTC trade at 2x and 4,000 notional, which passes DEFAULTS, as the first case shows.
const Json TRADE = Json::parse(R"({"coin": "BTC", "side": "long", "stop": 59400.0, "risk_pct": 1.0,
    "leverage": 2.0, "notional": 4000.0})");

TEST(GuardCheck, ReasonsAndTheirTexts) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        Json trade, rules;
        double equity, day_pnl;
        V reasons;
    };
    // A close with every sized field null.
    const Json close = Json::parse(R"({"coin": "BTC", "side": "close", "leverage": null, "notional": null,
        "stop": null, "risk_pct": null})");
    // Market names match without regard to case. The daily loss is the loss as a share of equity,
    // so 250 of 10,000 is 2.50%; it blocks at the stop itself, and an equity of 0 skips the check.
    // Sizes are compared exactly but printed to whole dollars, so 5,000.4 blocks while showing
    // $5,000, and 1,234,567.5 shows as $1,234,568.
    const Case cases[] = {
        {"defaults pass", TRADE, DEFAULTS, 10000, 0, {}},
        // allowed markets
        {"lower-case entries", TRADE, with(DEFAULTS, {{"allowed_markets", {"btc", "eth"}}}), 0, 0, {}},
        {"not allowed", with(TRADE, {{"coin", "SOL"}}), with(DEFAULTS, {{"allowed_markets", {"btc"}}}), 0, 0,
         {"SOL is not in the allowed markets."}},
        {"empty list never blocks a close", close, with(DEFAULTS, {{"allowed_markets", Json::array()}}), 0, 0, {}},
        {"absent list blocks", TRADE, Json::parse(R"({"max_leverage": 3, "max_position_usd": 5000})"), 0, 0,
         {"BTC is not in the allowed markets."}},
        // leverage cap, printed as configured
        {"equal leverage passes", with(TRADE, {{"leverage", 3.0}}), DEFAULTS, 0, 0, {}},
        {"whole cap", with(TRADE, {{"leverage", 3.5}}), DEFAULTS, 0, 0, {"Leverage 3.5x is above the 3x cap."}},
        {"float cap", with(TRADE, {{"leverage", 3.5}}), with(DEFAULTS, {{"max_leverage", 3.0}}), 0, 0,
         {"Leverage 3.5x is above the 3.0x cap."}},
        {"text cap", with(TRADE, {{"leverage", 4.285714}}), with(DEFAULTS, {{"max_leverage", " 2.5"}}), 0, 0,
         {"Leverage 4.28571x is above the  2.5x cap."}},
        // (settings reach both of these spellings: see the test below)
        {"absent cap", TRADE, with(DEFAULTS, {{"max_leverage", nullptr}}), 0, 0,
         {"Leverage 2x is above the Nonex cap."}},
        {"boolean cap", TRADE, with(DEFAULTS, {{"max_leverage", false}}), 0, 0,
         {"Leverage 2x is above the Falsex cap."}},
        // position cap
        {"over cap", with(TRADE, {{"notional", 6250.0}}), DEFAULTS, 0, 0,
         {"Size $6,250 is above the $5,000 position cap."}},
        {"exact comparison", with(TRADE, {{"notional", 5000.4}}), DEFAULTS, 0, 0,
         {"Size $5,000 is above the $5,000 position cap."}},
        {"equal notional passes", with(TRADE, {{"notional", 5000.0}}), DEFAULTS, 0, 0, {}},
        {"zero cap", with(TRADE, {{"notional", 1000.0}}), with(DEFAULTS, {{"max_position_usd", 0}}), 0, 0,
         {"Size $1,000 is above the $0 position cap."}},
        {"close passes zero caps", close, with(DEFAULTS, {{"max_position_usd", 0}, {"max_leverage", 0}}), 0, 0, {}},
        // daily loss stop
        {"loss above stop", TRADE, DEFAULTS, 10000, -250, {"Today's loss is 2.50%, at the 2% daily stop."}},
        {"loss at stop", TRADE, DEFAULTS, 10000, -200, {"Today's loss is 2.00%, at the 2% daily stop."}},
        {"loss below stop", TRADE, DEFAULTS, 10000, -199, {}},
        {"no equity", TRADE, DEFAULTS, 0, -5000, {}},
        {"a gain", TRADE, DEFAULTS, 10000, 500, {}},
        {"zero stop", TRADE, with(DEFAULTS, {{"daily_loss_stop_pct", 0}}), 10000, -10,
         {"Today's loss is 0.10%, at the 0% daily stop."}},
        {"never stops a close", close, DEFAULTS, 10000, -300, {}},
        {"a close off the list on a stopped day", with(close, {{"coin", "DOGE"}}), DEFAULTS, 10000, -5000, {}},
        {"a close still meets the other caps", with(close, {{"leverage", 4.0}, {"notional", 6250.0}}), DEFAULTS,
         10000, -5000, {"Leverage 4x is above the 3x cap.", "Size $6,250 is above the $5,000 position cap."}},
        {"a short is no close", with(TRADE, {{"side", "short"}, {"coin", "DOGE"}}), DEFAULTS, 10000, -300,
         {"DOGE is not in the allowed markets.", "Today's loss is 3.00%, at the 2% daily stop."}},
        // a risk percent needs a stop
        {"no stop", with(TRADE, {{"stop", nullptr}}), DEFAULTS, 0, 0,
         {"A risk percent needs a stop, so the size can be worked out."}},
        {"zero stop counts as none", with(TRADE, {{"stop", 0.0}}), DEFAULTS, 0, 0,
         {"A risk percent needs a stop, so the size can be worked out."}},
        {"close needs no stop", with(close, {{"risk_pct", 1.0}}), DEFAULTS, 0, 0, {}},
        {"no risk needs no stop", with(TRADE, {{"stop", nullptr}, {"risk_pct", 0.0}}), DEFAULTS, 0, 0, {}},
        // every test runs, reasons in test order
        {"all five", with(TRADE, {{"coin", "HYPE"}, {"leverage", 10.0}, {"notional", 1234567.5}, {"stop", nullptr}}),
         with(DEFAULTS, {{"allowed_markets", {"BTC"}}}), 10000, -1000,
         {"HYPE is not in the allowed markets.", "Leverage 10x is above the 3x cap.",
          "Size $1,234,568 is above the $5,000 position cap.", "Today's loss is 10.00%, at the 2% daily stop.",
          "A risk percent needs a stop, so the size can be worked out."}},
    };
    // Caps print as configured: 3 as 3, 3.0 as 3.0, text verbatim with its leading space, null as
    // None and false as False. A trade's leverage prints to six significant digits, so 4.285714
    // shows as 4.28571.
    for (const auto& c : cases) {
        // A close skips the market list, the daily stop and the stop rule. A close that carries
        // leverage or notional still meets those caps, and a short on a stopped day is blocked
        // like a long.
        EXPECT_EQ(check(c.trade, c.rules, c.equity, c.day_pnl), c.reasons) << c.name;
    }
}

// The limits as a person's config.toml gives them, through the loading
// every proposal does: the defaults fill what the file leaves out, and what
// the file does hold reaches the guardrails as written.
TEST(GuardCheck, TheLeverageCapSentenceForSettingsAsLoaded) {
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        const char* toml;
        double leverage;
        V reasons;
    };
    // No table of limits at all: nothing is allowed, and the caps print as absent.
    const V nothing_allowed = {"BTC is not in the allowed markets.", "Leverage 2x is above the Nonex cap.",
                               "Size $4,000 is above the $0 position cap."};
    // Where the file leaves max_leverage out, the default prints as 3. A value the file holds,
    // even text or false, reaches check unchanged. A guardrails value of false, 0, empty text or
    // an empty list replaces the table, and check then finds no markets, no leverage cap and a $0
    // position cap.
    const Case cases[] = {
        // a cap the file leaves out is the default's, printed as the default holds it
        {"no max_leverage", "[guardrails]\nmax_position_usd = 9000\n", 3.5, {"Leverage 3.5x is above the 3x cap."}},
        {"an empty file", "", 3.5, {"Leverage 3.5x is above the 3x cap."}},
        // a cap in the file prints as the file writes it
        {"a float", "[guardrails]\nmax_leverage = 3.0\n", 3.5, {"Leverage 3.5x is above the 3.0x cap."}},
        {"text", "[guardrails]\nmax_leverage = \"2.5\"\n", 3.5, {"Leverage 3.5x is above the 2.5x cap."}},
        {"false", "[guardrails]\nmax_leverage = false\n", 2.0, {"Leverage 2x is above the Falsex cap."}},
        // an empty value in place of the table replaces the defaults whole
        {"guardrails = false", "guardrails = false\n", 2.0, nothing_allowed},
        {"guardrails = 0", "guardrails = 0\n", 2.0, nothing_allowed},
        {"guardrails = \"\"", "guardrails = \"\"\n", 2.0, nothing_allowed},
        {"guardrails = []", "guardrails = []\n", 2.0, nothing_allowed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty home holding only its config.toml; the home is cleared
        // again after the loop so later tests find no file.
        testing::clear_home();
        make_private_folder(store::HOME());
        replace_file(store::HOME() / "config.toml", c.toml);
        // Only the guardrails member of the loaded config is passed to check.
        const Json rules = member_of(store::load().config, "guardrails");
        EXPECT_EQ(check(with(TRADE, {{"leverage", c.leverage}}), rules, 10000, 0), c.reasons);
    }
    testing::clear_home();
}

TEST(GuardCheck, LimitsOfTheWrongKindFail) {
    struct Case {
        Json rules;
        const char* message;
    };
    // Markets fail when given as bare text or as a list holding a non-text entry. A limit fails
    // when it is text that is not wholly a number, a list, a boolean, NaN as a number or as text,
    // text that overflows a double, or text that is not valid UTF-8. A top-level 5 fails as a
    // whole.
    const Case cases[] = {
        {with(DEFAULTS, {{"allowed_markets", {"BTC", 5}}}),
         "The guardrail allowed_markets must be a list of market names."},
        {with(DEFAULTS, {{"allowed_markets", "BTC"}}), "The guardrail allowed_markets must be a list of market names."},
        {with(DEFAULTS, {{"max_leverage", "three"}}), "The guardrail max_leverage must be a number."},
        {with(DEFAULTS, {{"max_leverage", "3x"}}), "The guardrail max_leverage must be a number."},
        {with(DEFAULTS, {{"max_position_usd", {5000}}}), "The guardrail max_position_usd must be a number."},
        {with(DEFAULTS, {{"max_position_usd", true}}), "The guardrail max_position_usd must be a number."},
        {with(DEFAULTS, {{"daily_loss_stop_pct", std::nan("")}}), "The guardrail daily_loss_stop_pct must be a number."},
        {with(DEFAULTS, {{"daily_loss_stop_pct", "nan"}}), "The guardrail daily_loss_stop_pct must be a number."},
        {with(DEFAULTS, {{"max_leverage", "1e999"}}), "The guardrail max_leverage must be a number."},
        {with(DEFAULTS, {{"max_leverage", "\xff"}}), "The guardrail max_leverage must be a number."},
        {Json(5), "The guardrails must be a table of limits."},
    };
    for (const auto& c : cases) {
        try {
            (void)check(TRADE, c.rules, 10000, 0);
            // The replace handler keeps dump from throwing on the invalid UTF-8 case while the
            // failure is reported.
            ADD_FAILURE() << "no failure for " << c.rules.dump(-1, ' ', false, Json::error_handler_t::replace);
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(GuardCheck, NumbersThatWouldSilentlySkipATestFail) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // A NaN or infinite equity, a NaN day result, a NaN leverage or a notional given as text each
    // throw, rather than letting a comparison with NaN pass quietly.
    EXPECT_THROW((void)check(TRADE, DEFAULTS, nan, -100), std::invalid_argument);
    EXPECT_THROW((void)check(TRADE, DEFAULTS, inf, -100), std::invalid_argument);
    EXPECT_THROW((void)check(TRADE, DEFAULTS, 10000, nan), std::invalid_argument);
    EXPECT_THROW((void)check(with(TRADE, {{"leverage", nan}}), DEFAULTS, 0, 0), std::invalid_argument);
    EXPECT_THROW((void)check(with(TRADE, {{"notional", "4000"}}), DEFAULTS, 0, 0), std::invalid_argument);
    // An infinite limit is a deliberate "no cap"; an infinite trade value is simply over any finite cap.
    EXPECT_EQ(check(with(TRADE, {{"notional", 1e300}}), with(DEFAULTS, {{"max_position_usd", inf}}), 0, 0),
              std::vector<std::string>{});
    EXPECT_EQ(check(with(TRADE, {{"leverage", inf}}), DEFAULTS, 0, 0),
              std::vector<std::string>{"Leverage infx is above the 3x cap."});
}

TEST(GuardLimitNumber, ReadsNumbersAndTexts) {
    // Numbers and numeric text are read, the text trimmed and allowed a sign or an exponent. A
    // numeric 0 falls back to the default while the text "0" reads as 0. Null, empty text, false,
    // a list or a missing key also fall back.
    const Json rules = Json::parse(R"({"int": 3, "float": 2.5, "text": " 7.25 ", "exp": "1e3", "plus": "+4",
        "neg": "-1", "zero_text": "0", "zero": 0, "null": null, "empty": "", "false": false, "list": []})");
    const std::pair<const char*, double> cases[] = {
        {"int", 3},   {"float", 2.5},     {"text", 7.25}, {"exp", 1000}, {"plus", 4},      {"neg", -1},
        {"zero_text", 0}, {"zero", 9},    {"null", 9},    {"empty", 9},  {"false", 9},     {"list", 9},
        {"missing", 9},
    };
    for (auto [key, expected] : cases) EXPECT_EQ(limit_number(rules, key, 9), expected) << key;
    // Null rules and an empty record give the default as well.
    EXPECT_EQ(limit_number(Json(), "max_leverage", 1), 1);
    EXPECT_EQ(limit_number(Json::object(), "max_leverage", 1), 1);
}

}  // namespace
}  // namespace varnel::guard
