/*
 * Tests plan::parse, which turns a free-text trade plan into a fixed JSON record, and the pieces
 * around it: the NUM number pattern and the NUMBER_FIELDS regexes built from it, the Regex
 * wrapper's moves, _num, round_size, doubts and the READS help line. Most tests are case tables
 * checked field by field against parse's output, and a refused plan surfaces as
 * std::invalid_argument carrying the sentence shown to the user. doubts judges an already parsed
 * record against an entry price, reporting levels and numbers the reader skipped and stops
 * implausibly far away, so its tests go through parse first.
 */
#include "trade/plan.h"

#include "platform/files.h"
#include "service/pages.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace varnel::plan {
namespace {

// The refusal expected whenever the side word or the market is missing or is not a whole word.
const std::string NO_SIDE = "Name a side (long, short, or close) and a market: BTC, ETH, SOL, or HYPE.";

// Gives the text of the std::invalid_argument that parse throws, or "(parsed)" when it succeeds,
// so an accepted plan shows up as a mismatch; any other exception escapes the test.
std::string failure_of(const std::optional<std::string>& text) {
    try {
        (void)parse(text);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(parsed)";
}

TEST(PlanParse, WholeRecordKeysOrderAndKinds) {
    // Runs of white space collapse to one space and the ends are trimmed; the text keeps its case
    // while the coin is upper-cased, keys come in one fixed order, unset levels are null and
    // close_fraction defaults to 1.0.
    const Json plan = parse(" \t long \n\n  btc  \r\n");
    EXPECT_EQ(dump_line(plan),
              R"({"text": "long btc", "side": "long", "coin": "BTC", "price_below": null, "price_above": null, )"
              R"("stop": null, "take_profit": null, "risk_pct": null, "max_leverage": null, )"
              R"("funding_negative": false, "four_hour_low": false, "close_fraction": 1.0, "conditions": []})");

    // "loses" sets price_below with its commas dropped and adds the matching condition sentence.
    const Json full = parse("Long BTC if it loses 60,000, stop at 59,500, take profit at 63000, risk 1%, max 3x");
    EXPECT_EQ(dump_line(full),
              R"({"text": "Long BTC if it loses 60,000, stop at 59,500, take profit at 63000, risk 1%, max 3x", )"
              R"("side": "long", "coin": "BTC", "price_below": 60000.0, "price_above": null, "stop": 59500.0, )"
              R"("take_profit": 63000.0, "risk_pct": 1.0, "max_leverage": 3.0, "funding_negative": false, )"
              R"("four_hour_low": false, "close_fraction": 1.0, "conditions": ["price at or below 60000"]})");
}

TEST(PlanParse, Failures) {
    // Every kind of white space here counts as nothing, among them the no-break and ideographic
    // spaces, the line separator, NEL and the ASCII separators 0x1C and 0x1F; an out-of-range
    // number is quoted by its first 24 characters and an ellipsis.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        // nothing to read
        {std::nullopt, "Write a plan first."},
        {"", "Write a plan first."},
        {" \t\r\n\u00a0\u3000\u2028\u001c\u001f\u0085", "Write a plan first."},
        // side and market must both be whole words
        {"buy BTC", NO_SIDE},
        {"long BTCUSD", NO_SIDE},
        {"long", NO_SIDE},
        {"BTC", NO_SIDE},
        {"longBTC", NO_SIDE},
        {"long éBTC", NO_SIDE},      // a letter of another script joins the word
        {"long 日本BTC", NO_SIDE},
        {"long BTC_x", NO_SIDE},
        {"long2 BTC", NO_SIDE},
        // bytes that are not text, from a hand-written client
        {"long BTC \xff", "The plan is not valid UTF-8 text."},
        {"long BTC \xc0\xaf", "The plan is not valid UTF-8 text."},      // overlong "/"
        {"long BTC \xed\xa0\x80", "The plan is not valid UTF-8 text."},  // surrogate
        // numbers that do not fit a double are refused, not read as infinity or zero
        {"long BTC below " + std::string(400, '9'),
         "The number 999999999999999999999999... in the plan is out of range."},
        {"long BTC stop 0." + std::string(400, '0') + "1",
         "The number 0.0000000000000000000000... in the plan is out of range."},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(failure_of(text), message) << text.value_or("(absent)");
    }
}

TEST(PlanParse, SideAndMarket) {
    struct Case {
        std::string text, side, coin;
    };
    // Side and market may sit anywhere, wrapped in $, -PERP or parentheses; words match whatever
    // their case, case folding turns the long s into s, and the side is still stored as the plain
    // word.
    const Case cases[] = {
        {"long $BTC", "long", "BTC"},
        {"long BTC-PERP", "long", "BTC"},
        {"(short eth)", "short", "ETH"},
        {"LONG sol", "long", "SOL"},
        {"lOnG hype", "long", "HYPE"},
        {"close my long BTC", "close", "BTC"},          // first side word wins
        {"long ETH if BTC loses 60000", "long", "ETH"},  // first market wins
        {"Short\u00a0BTC", "short", "BTC"},             // no-break space is white space
        {"\u017fhort BTC", "short", "BTC"},             // long s folds to s; side stays canonical
        {"\u017fhort \u017fol", "short", "SOL"},
        {"long\u001cBTC", "long", "BTC"},               // ASCII separators split words too
    };
    for (const auto& c : cases) {
        const Json plan = parse(c.text);
        EXPECT_EQ(plan["side"], c.side) << c.text;
        EXPECT_EQ(plan["coin"], c.coin) << c.text;
    }
    // The separator is turned into a plain space in the stored text.
    EXPECT_EQ(parse("long\u001cBTC")["text"], "long BTC");
}

TEST(PlanParse, NumberFields) {
    struct Case {
        std::string plan;  // appended to "long BTC "
        const char* field;
        Json value;
    };
    const Json null;
    // Commas are dropped anywhere in a number, so "1,2,3" reads 123; a suffix the pattern stops
    // short of is left off, so 58k reads 58 and 1e5 reads 1; a minus sign, a glued prefix such as
    // belowground, BTC5x or nonstop, or a trailing letter as in 3xl leaves the field null; "take
    // profit above" feeds price_above, since take profit needs its number right after it.
    const Case cases[] = {
        // price below / above, with $ and commas
        {"if it loses 60,000", "price_below", 60000.0},
        {"under $58,250.75", "price_below", 58250.75},
        {"below 1,2,3", "price_below", 123.0},
        {"below 65000, stop 64000", "price_below", 65000.0},
        {"below 65000, stop 64000", "stop", 64000.0},
        {"below 58k", "price_below", 58.0},
        {"below 0", "price_below", 0.0},
        {"below -5", "price_below", null},
        {"below 1e5", "price_below", 1.0},
        {"reclaims 70000", "price_above", 70000.0},
        {"BREAKS 71,000", "price_above", 71000.0},
        {"over $69999.5", "price_above", 69999.5},
        {"take profit above 70000", "price_above", 70000.0},
        {"take profit above 70000", "take_profit", null},
        {"belowground 5", "price_below", null},
        // stop
        {"stop at $59,000.50", "stop", 59000.5},
        {"STOP 59000", "stop", 59000.0},
        {"stop-loss at 59000", "stop", null},
        {"stop loss 59000", "stop", null},
        {"nonstop at 5", "stop", null},
        // take profit, spelled three ways
        {"take profit at 63000", "take_profit", 63000.0},
        {"take-profit 63,500", "take_profit", 63500.0},
        {"takeprofit at $64000", "take_profit", 64000.0},
        // risk
        {"risk 1%", "risk_pct", 1.0},
        {"risk 0.5 %", "risk_pct", 0.5},
        {"risking 1%", "risk_pct", null},
        {"risk 1", "risk_pct", null},
        {"risk 1.5.2%", "risk_pct", null},
        // leverage
        {"10x", "max_leverage", 10.0},
        {"max 3x", "max_leverage", 3.0},
        {"maximum 5 X", "max_leverage", 5.0},
        {"BTC5x", "max_leverage", null},
        {"max 0x", "max_leverage", 0.0},
        {"3xl", "max_leverage", null},
        {"2.5x", "max_leverage", 2.5},
        // digits of other scripts are not plan numbers
        {"below \u0666\u0660", "price_below", null},
        // a double-sized number still reads
        {"below 17976931348623157" + std::string(292, '0'), "price_below", 1.7976931348623157e308},
    };
    for (const auto& c : cases) {
        const Json plan = parse("long BTC " + c.plan);
        ASSERT_TRUE(plan.contains(c.field));
        // A null value means the field stays unread, but its key must still be present.
        EXPECT_EQ(plan[c.field], c.value) << c.plan << " / " << c.field;
        if (!c.value.is_null()) {
            // Whole numbers come back as doubles, so 60000 is stored as 60000.0.
            EXPECT_TRUE(plan[c.field].is_number_float()) << c.plan;
        }
    }
}

TEST(PlanParse, FlagsAndHalf) {
    struct Case {
        std::string plan;
        bool funding_negative, four_hour_low;
        double close_fraction;
    };
    // Flag words match whatever their case; "lows" still sets four_hour_low while "4--hour" does
    // not, and "halfway" is not "half", so that close stays whole.
    const Case cases[] = {
        {"long BTC if funding is negative", true, false, 1.0},
        {"long BTC if funding is not negative", true, false, 1.0},
        {"long BTC if FUNDINGrate NEGATIVE", true, false, 1.0},
        {"long BTC if funding is positive", false, false, 1.0},
        {"long BTC when negative", false, false, 1.0},
        {"long BTC on the 4h low", false, true, 1.0},
        {"long BTC on the 24h low", false, true, 1.0},
        {"long BTC on the 4-hour low", false, true, 1.0},
        {"long BTC on the 4 HOUR LOW", false, true, 1.0},
        {"long BTC on the 4hour low", false, true, 1.0},
        {"long BTC on the 4--hour low", false, false, 1.0},
        {"long BTC on the 4h lows", false, true, 1.0},
        {"close half my ETH", false, false, 0.5},
        {"close HALF, ETH", false, false, 0.5},
        {"close halfway ETH", false, false, 1.0},
    };
    for (const auto& c : cases) {
        const Json plan = parse(c.plan);
        EXPECT_EQ(plan["funding_negative"], c.funding_negative) << c.plan;
        EXPECT_EQ(plan["four_hour_low"], c.four_hour_low) << c.plan;
        EXPECT_EQ(plan["close_fraction"], c.close_fraction) << c.plan;
    }
}

TEST(PlanParse, ConditionsInFixedOrderWithPrintfG) {
    // Conditions are always listed as funding, below, above, then 4-hour low, whatever order the
    // plan names them in.
    EXPECT_EQ(parse("long BTC on 4h low above 70000 below 65000 when funding turns negative")["conditions"],
              Json({"funding is negative", "price at or below 65000", "price at or above 70000",
                    "price loses the 4-hour low"}));
    // Levels print with printf's %g at six significant digits: 1234567 becomes 1.23457e+06 and
    // 0.00001 becomes 1e-05, while 59000.5 fits whole.
    EXPECT_EQ(parse("long BTC below 59000.5 above 1234567")["conditions"],
              Json({"price at or below 59000.5", "price at or above 1.23457e+06"}));
    EXPECT_EQ(parse("long BTC below 0")["conditions"], Json({"price at or below 0"}));
    EXPECT_EQ(parse("long BTC below 0.00001")["conditions"], Json({"price at or below 1e-05"}));
}

TEST(PlanParse, ManyThreadsShareThePatterns) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        // Four threads each parse 200 plans with distinct numbers, so a match result shared
        // between calls would show up as a wrong field; each thread writes only its own slot of
        // wrong.
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; ++i) {
                const Json plan = parse("short ETH above " + std::to_string(t * 1000 + i) + " stop 9");
                if (plan["price_above"] != double(t * 1000 + i) || plan["stop"] != 9.0) ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// The number pattern takes its run of digits and commas whole and skips past
// it; these are the texts where that could have mattered, searched with the
// plain backtracking form as the reference.
TEST(PlanNum, FindsWhatTheBacktrackingFormFinds) {
    const std::string backtracking = R"(([0-9][0-9,]*(?:\.[0-9]+)?))";
    const std::string texts[] = {
        "BTC5,5x", "1.5.5x", "1,2 3x", "max 1,1,1y 2,2x", "max 3,x", "1,,x", "9.x", "1.2.3.4x", "x1,1.1.1x",
        "risk 1,5 %", "risk 1.5.2%", "risk 2,,%", "below 1,2,3.4.5", "stop at $5,", "5 x5,5 X", "max 0.5 x 4x",
        "under 1.2,3", "max\u00a07.5\u2003x", "long 3,3,3,\u0663x 4x", "10X 20x", "1.1,1.1x",
    };
    // For every number field the same prefix and suffix wrap both patterns, and the two must agree
    // on whether a text matches and on every capture group; the texts mix commas, repeated dots,
    // non-ASCII spaces and a non-ASCII digit next to the suffix.
    for (const NumberField& field : NUMBER_FIELDS) {
        const Regex reference(std::string(field.prefix) + backtracking + std::string(field.suffix));
        const Regex used(std::string(field.prefix) + std::string(NUM) + std::string(field.suffix));
        for (const std::string& text : texts) {
            const auto expected = reference.search(text);
            const auto found = used.search(text);
            ASSERT_EQ(found.has_value(), expected.has_value()) << field.key << " in " << text;
            if (expected) {
                EXPECT_EQ(found->groups, expected->groups) << field.key << " in " << text;
            }
        }
    }
}

// The regression: "1,1,1,..." not followed by an "x" made the leverage search
// try every start inside the run again (20 KB took 0.4 s, 1 MiB 20 minutes).
TEST(PlanParse, ALongRunOfNumbersIsReadInOnePass) {
    std::string ones;
    for (int i = 0; i < 500'000; ++i) ones += "1,";
    // 500,000 "1," pairs make a run of a million characters with no x after it, then a long dotted
    // number ending in y; only the final 2x is a leverage.
    const Json plan = parse("long BTC max " + ones + "1 y, 1.5.5.5" + std::string(100'000, '5') + "y 2x");
    EXPECT_EQ(plan["max_leverage"], 2.0);
}

TEST(RegexMove, AssignmentTakesThePatternAndFreesTheOldOne) {
    // Moving takes the pattern and leaves the source empty, so using it throws std::logic_error;
    // moving a Regex onto itself keeps its pattern, and an emptied Regex accepts a new one.
    Regex a(R"(\ba+\b)");
    Regex b(R"(\bb+\b)");
    a = std::move(b);
    EXPECT_TRUE(a.contains("x bbb y"));
    EXPECT_FALSE(a.contains("x aaa y"));
    EXPECT_THROW((void)b.contains("bbb"), std::logic_error) << "the source is left empty";
    Regex& same = a;
    a = std::move(same);
    EXPECT_TRUE(a.contains("bb")) << "moving onto itself keeps the pattern";
    Regex c(std::move(a));
    EXPECT_TRUE(c.contains("b"));
    b = std::move(c);
    EXPECT_TRUE(b.contains("b")) << "an emptied pattern can take a new one";
}

TEST(PlanNum, ReadsCaptureGroupOrNull) {
    const Regex below(std::string(R"(\bbelow\s+)") + std::string(NUM));
    // _num reads capture group 1 with its commas removed, so "1,000.25," gives 1000.25 despite the
    // trailing comma; no match, or nullopt, gives JSON null.
    EXPECT_EQ(_num(below.search("below 1,000.25,")), 1000.25);
    EXPECT_TRUE(_num(below.search("above 5")).is_null());
    EXPECT_TRUE(_num(std::nullopt).is_null());
}

TEST(PlanRoundSize, TruncatesTheDoubleProduct) {
    struct Case {
        double size;
        int decimals;
        double expected;
    };
    // round_size cuts toward zero at the given decimals: 0.123456 at 4 is 0.1234 for either sign,
    // 1.999 at 0 is 1, and -1 decimals cut to tens, so 123 becomes 120.
    const Case cases[] = {
        {0.123456, 4, 0.1234}, {-0.123456, 4, -0.1234}, {0.29, 2, 0.28},  // 0.29 * 100 is just below 29
        {1.999, 0, 1.0},       {12345.6789, 2, 12345.67}, {0.0, 3, 0.0},
        {5.0, 5, 5.0},         {123.0, -1, 120.0},
    };
    for (const auto& c : cases) EXPECT_EQ(round_size(c.size, c.decimals), c.expected) << c.size << "/" << c.decimals;
    // -0.001 at 2 decimals cuts to a negative zero, which comes back as plain zero.
    EXPECT_FALSE(std::signbit(round_size(-0.001, 2)));  // never "-0.0" in the journal
    for (double bad : {INFINITY, -INFINITY, NAN}) EXPECT_THROW((void)round_size(bad, 2), std::invalid_argument);
    // 1e300 scaled by 10^400 cannot be held in a double, so it is refused like a non-finite size.
    EXPECT_THROW((void)round_size(1e300, 400), std::invalid_argument);
}

// Parses the text, then judges it against entry, 65,000 unless a test passes another.
std::vector<std::string> doubts_of(const std::string& text, double entry = 65000) { return doubts(parse(text), entry); }

TEST(PlanDoubts, ALevelTheReaderDidNotUseBlocksWithTheWordsAndHowToWriteThem) {
    struct Case {
        const char* plan;
        std::vector<std::string> blocked;
    };
    // Each sentence names the level, how to write it and the words as the plan wrote them; a
    // second "stop" is reported because the first one is the one used.
    const Case cases[] = {
        // a suffix the reader stops short of: the field got the wrong number
        {"long BTC stop 62k risk 1%", {"Write the stop as 62000: 62k is not read."}},
        {"long BTC below 64.5K stop 62000 risk 1%", {"Write the level as 64500: 64.5K is not read."}},
        {"long BTC take profit 70k stop 62000", {"Write the take profit as 70000: 70k is not read."}},
        // words for a level that the reader does not know
        {"long BTC stop loss at 63,000, target 67,000",
         {R"(Write the stop as "stop 63000": "stop loss at 63,000" is not read.)",
          R"(Write the take profit as "take profit 67000": "target 67,000" is not read.)"}},
        {"long BTC sl 63000 tp 67000 risk 1%",
         {R"(Write the stop as "stop 63000": "sl 63000" is not read.)",
          R"(Write the take profit as "take profit 67000": "tp 67000" is not read.)"}},
        {"short ETH stop-loss 3500", {R"(Write the stop as "stop 3500": "stop-loss 3500" is not read.)"}},
        {"long BTC tp: $68k stop 62000", {R"(Write the take profit as "take profit 68000": "tp: $68k" is not read.)"}},
        {"long BTC risking 2% stop 62000", {R"(Write the risk as "risk 2%": "risking 2%" is not read.)"}},
        // a second level of a field that takes the first one
        {"long BTC stop 62000 stop 61000", {R"(Write the stop as "stop 61000": "stop 61000" is not read.)"}},
        // a number with no word the reader knows
        {"long BTC at 65000 stop 62000",
         {R"("65000" in the plan is not read: write it after a word Varnel reads (below, above, stop, take profit, )"
          R"(risk, max), or take it out.)"}},
        {"close 50% BTC",
         {R"("50%" in the plan is not read: write it after a word Varnel reads (below, above, stop, take profit, )"
          R"(risk, max), or take it out.)"}},
    };
    // No entry, so the words alone are judged, not how far the stop is.
    for (const auto& c : cases) EXPECT_EQ(doubts_of(c.plan, 0), c.blocked) << c.plan;
}

TEST(PlanDoubts, APlanOfManyStrayNumbersGetsAFewSentences) {
    std::string plan = "long BTC";
    for (int i = 1; i <= 9; ++i) plan += " " + std::to_string(i) + "0";
    // Nine stray numbers, 10 to 90: the first five get a sentence each and the sixth sums up the
    // other four, so the list never passes six sentences, while six strays are all named one by
    // one.
    const std::vector<std::string> found = doubts_of(plan, 0);
    ASSERT_EQ(found.size(), 6u);
    EXPECT_EQ(found[0].rfind(R"("10" in the plan is not read)", 0), 0u) << found[0];
    EXPECT_EQ(found[5], "4 more numbers in the plan are not read either.");
    // six are all told
    EXPECT_EQ(doubts_of("long BTC 1 2 3 4 5 6", 0).size(), 6u);
}

TEST(PlanDoubts, PlansReadWholeRaiseNothing) {
    const char* const plans[] = {
        "Long BTC if it loses 60,000, stop at 59,500, take profit at 63000, risk 1%, max 3x",
        "long BTC below 65000, stop 64000",
        "short BTC above 64000 stop 66,000 risk 0.5 % 2x",
        "long BTC on the 4h low stop 62000", "long BTC on the 24h low", "long BTC on the 4-hour low",
        "long BTC on the 4 hour low", "long BTC on the 4hour low",
        "close half my ETH", "close BTC", "long BTC if funding is negative",
        "long BTC stop at $59,000.50",
    };
    // At the default entry of 65,000 a plan read whole yields an empty list, so none of these
    // stops is far enough away to count.
    for (const char* plan : plans) EXPECT_EQ(doubts_of(plan), std::vector<std::string>{}) << plan;
}

TEST(PlanDoubts, AStopMoreThanHalfThePriceAwayIsImplausible) {
    // A stop is implausible when its distance from the entry is more than half the entry: at
    // 65,000 the limit is 32,500, so a long stop of 62, 64,938 away, is flagged, while 32,500
    // exactly passes.
    const std::string far_long =
        "The stop 62 is more than half the price away from the entry 65,000, which looks like a slip: check it and "
        "write it in full.";
    EXPECT_EQ(doubts_of("long BTC stop 62 risk 1%"), std::vector<std::string>{far_long});
    EXPECT_EQ(doubts_of("short BTC stop 100000 risk 1%").size(), 1u);  // 35,000 above, past half of 65,000
    EXPECT_TRUE(doubts_of("short BTC stop 97000 risk 1%").empty());    // 32,000 above: within half
    EXPECT_TRUE(doubts_of("long BTC stop 32500 risk 1%").empty());     // exactly half: still plausible
    EXPECT_TRUE(doubts_of("long BTC stop 62 risk 1%", 0).empty());     // no usable entry: nothing to measure
    EXPECT_TRUE(doubts_of("close BTC stop 62").empty());               // a close's stop is never used
    // "62k" says both: the words, and what the reader made of them.
    EXPECT_EQ(doubts_of("long BTC stop 62k risk 1%"),
              (std::vector<std::string>{"Write the stop as 62000: 62k is not read.", far_long}));
}

TEST(PlanDoubts, TheHelpLineNamesEveryWordTheReaderReads) {
    // READS must name every word the reader takes, and the web page must show that same string as
    // a paragraph's text, so a change to one needs the other.
    for (const char* word : {"long", "short", "close", "BTC", "ETH", "SOL", "HYPE", "below", "loses", "under", "above",
                             "reclaims", "over", "breaks", "stop", "take profit", "risk", "max", "funding negative",
                             "4h low", "close half", "62000, not 62k"}) {
        EXPECT_NE(READS.find(word), std::string_view::npos) << word;
    }
    // The line under the plan box is this one, word for word.
    const std::string page = read_file(server::WEB() / "index.html");
    EXPECT_NE(page.find(">" + std::string(READS) + "</p>"), std::string::npos);
}

}  // namespace
}  // namespace varnel::plan
