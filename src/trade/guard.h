#pragma once
// The guardrails: fixed limits enforced in code, never by a model. `check`
// holds a trade proposal against the configured limits and returns the
// reasons it may not go ahead. It sends nothing, changes nothing, reads no
// file, keeps no state: safe from any thread.
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"

namespace varnel::guard {

// The reasons, in this order, one per failed test (empty: the trade may go):
//   "{coin} is not in the allowed markets."
//   "Leverage {lev}x is above the {cap}x cap."       (cap printed as configured: 3, 3.0, text, True/False, None)
//   "Size ${notional} is above the ${cap} position cap."   (6,250: rounded, thousands commas)
//   "Today's loss is {loss}%, at the {limit}% daily stop."  (loss with 2 decimals)
//   "A risk percent needs a stop, so the size can be worked out."
// A close (side "close") is never held to the allowed markets or the daily
// loss stop: it only cuts a position, and a loss limit must not keep a
// person from cutting a loss. Every other test applies to it.
// `trade` is a proposal record (coin, leverage, notional, side, stop,
// risk_pct; a missing leverage or notional counts as 0); `rules` is the
// guardrails table (allowed_markets, max_leverage, max_position_usd,
// daily_loss_stop_pct; each absent/null/0/empty limit counts as 0 or, for the
// markets, as none allowed). The daily-loss test runs only when equity is
// non-zero and day_pnl is below 0.
// Fails with std::invalid_argument on a limit of the wrong kind:
//   "The guardrail allowed_markets must be a list of market names."
//   "The guardrail max_leverage must be a number."  (likewise the other number limits; NaN included)
//   "The guardrails must be a table of limits."
// and on numbers that would silently disable a test:
//   "The account equity is not a finite number." / "Today's profit and loss is not a finite number."
//   "The trade's leverage is not a number." (likewise notional)
[[nodiscard]] std::vector<std::string> check(const Json& trade, const Json& rules, double equity, double day_pnl);

// Whether the day's result is a loss of stop_pct percent of equity or more
// (never with equity 0 or a result of 0 or more): the daily loss test.
[[nodiscard]] bool daily_stop_reached(double equity, double day_pnl, double stop_pct);

// A number limit of the guardrails table as a double: a number, or a text
// holding a decimal number (" 2.5 ", "1e3", "inf"); `when_absent` when the key
// is missing or not given (null, false, 0, "", empty list). An infinite limit
// is kept (it never blocks, or always blocks when negative). Fails with
// std::invalid_argument("The guardrail {key} must be a number.") for any
// other value, NaN included, since a NaN limit would make every comparison
// pass. `rules` that is null or otherwise empty counts as an empty table;
// any other value that is not a record fails as check does.
[[nodiscard]] double limit_number(const Json& rules, std::string_view key, double when_absent);

}  // namespace varnel::guard
