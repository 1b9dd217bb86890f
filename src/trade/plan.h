#pragma once
// Reading a trading plan typed in plain English ("Long BTC if it loses 60,000,
// stop at 59,500, risk 1%, max 3x") into a parsed plan. Reads the text alone:
// knows nothing of the market, the account or the settings, and never guesses
// a value the text does not give. Every function here is safe from any thread
// (the patterns are compiled once and shared read-only).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"
#include "platform/regex.h"

namespace varnel::plan {

// The markets a plan may name, in this order.
inline constexpr std::array<std::string_view, 4> MARKETS{"BTC", "ETH", "SOL", "HYPE"};

// A number in a plan: a digit, then digits and commas, then optionally a point
// and digits. No sign, no exponent, no suffix (58k reads as 58).
// The run of digits and commas is taken whole and never given back, and when
// what follows it does not fit, the search goes on after the run ((*SKIP)):
// a start inside the run would end at the same place and fail the same way.
// So a search costs time in proportion to the text; the form
// "([0-9][0-9,]*(?:\.[0-9]+)?)" finds the same matches but took time in the
// square of a run such as "1,1,1,..." not followed by an "x".
inline constexpr std::string_view NUM = R"(([0-9][0-9,]*+(*SKIP)(?:\.[0-9]+)?+))";

// The number fields of the parsed plan: each is the first match of prefix,
// NUM and suffix.
struct NumberField {
    std::string_view key, prefix, suffix;
};
inline constexpr std::array<NumberField, 6> NUMBER_FIELDS{{
    {"price_below", R"(\b(?:loses|below|under)\s+\$?)", ""},
    {"price_above", R"(\b(?:reclaims|above|over|breaks)\s+\$?)", ""},
    {"stop", R"(\bstop(?:\s+at)?\s+\$?)", ""},
    {"take_profit", R"(\btake[\s-]?profit(?:\s+at)?\s+\$?)", ""},
    {"risk_pct", R"(\brisk\s+)", R"(\s*%)"},
    {"max_leverage", R"(\b(?:max(?:imum)?\s+)?)", R"(\s*x\b)"},
}};

// The parsed plan, a record with these keys in this order:
//   text              the text with every run of Unicode white space turned into one space, ends trimmed
//   side              "long", "short" or "close"
//   coin              one of MARKETS
//   price_below, price_above, stop, take_profit, risk_pct, max_leverage
//                     double, or null when the plan does not give it
//   funding_negative  bool: the text contains "funding" and "negative"
//   four_hour_low     bool: "4 hour low", "4-hour low", "4hour low" or "4h low"
//   close_fraction    0.5 when the plan says "half", else 1.0
//   conditions        list of texts: "funding is negative", "price at or below {n}",
//                     "price at or above {n}", "price loses the 4-hour low", in that order
// An absent text counts as empty. Fails with std::invalid_argument:
//   "Write a plan first."  (empty or white space only)
//   "Name a side (long, short, or close) and a market: BTC, ETH, SOL, or HYPE."
//   "The plan is not valid UTF-8 text."
//   "The number {digits} in the plan is out of range."  (does not fit a double)
[[nodiscard]] Json parse(std::optional<std::string_view> text);

// What the reader reads, with examples: the plan box's help line and the
// tail of every "not read" sentence.
inline constexpr std::string_view READS =
    "Varnel reads: long, short, close · BTC, ETH, SOL, HYPE · below 60000 (loses, under) · above 70000 "
    "(reclaims, over, breaks) · stop 59500 · take profit 63000 · risk 1% · max 3x · funding negative · "
    "4h low · close half. Numbers in full: 62000, not 62k.";

// The sentences that must block a parsed plan before anything is sent, in
// this order: one for each number the reader did not use or read short
// ("62k", "target 67,000", "sl 63000", "tp 66000", "stop loss at 63,000",
// "at 65000"), naming the words and how to write them ("Write the stop as
// 62000: 62k is not read."), then one for a stop further than half the
// price from `entry` (a long's or a short's; nothing without a stop or
// without a usable entry). Past six "not read" sentences the first five
// stay and one says "{n} more numbers in the plan are not read either.".
// The numbers inside "4h low" and its kin are part
// of that word and never counted. Empty when the plan was read whole. Pure.
[[nodiscard]] std::vector<std::string> doubts(const Json& parsed, double entry);

// `size` truncated toward zero to `decimals` decimals: the double product
// size * 10^decimals, truncated, divided back (so 0.29 with 2 gives 0.28).
// A size that is not finite, or a product that overflows, throws
// std::invalid_argument("The position size {size} cannot be cut to {decimals} decimals.").
[[nodiscard]] double round_size(double size, int decimals);

// The number held by capture group 1 of a number search, commas removed, as a
// double; null when the search found nothing. Used by parse, open for tests.
// Throws like parse when the number does not fit a double.
[[nodiscard]] Json _num(const std::optional<RegexMatch>& match);

}  // namespace varnel::plan
