#pragma once
// The exchange backstop: beside a hidden stop, a wider stop-market order kept
// on the exchange, which closes the position while Varnel is not running.
// The setting, the rule for its price, and what a send's answer says of it.
// Pure functions; safe from any thread.
//
// The setting, in config.toml:
//   [protect]
//   backstop = 50   # percent of the stop's distance beyond the hidden stop; 0 or absent: off
// Its level is visible to anyone who reads the account's open orders; the
// hidden stop's level is not.
#include <optional>
#include <string>

#include "platform/json_text.h"

namespace varnel::backstop {

// The most the backstop may lie beyond the hidden stop, in percent of the
// stop's distance: further out it no longer protects anything the person set.
inline constexpr double MAX_PERCENT = 500.0;

// The setting [protect] backstop: the percent when it is on; nothing when it
// is 0 or absent. Throws std::invalid_argument with a sentence naming the
// setting when it is not a number from 0 to MAX_PERCENT, or [protect] is not
// a table.
[[nodiscard]] std::optional<double> percent_of(const Json& config);

// Where the backstop of a position entered at `entry` with its hidden stop at
// `stop` triggers: the stop moved a further `percent` of the stop's distance
// away from the entry (entry 60,000, stop 59,000, 50: 58,500; a short
// mirrored). Not yet on the market's price steps: the order client rounds it.
// Nothing when the stop is not on the losing side of a positive entry.
[[nodiscard]] std::optional<double> trigger_of(double entry, double stop, double percent);

// Whether a position of this signed size is protected by a sell (false) or a
// buy (true) stop: a long by a sell.
[[nodiscard]] inline bool closes_by_buying(double signed_size) { return signed_size < 0; }

// The send result's "backstop" member for a placed stop:
// {"trigger", "size", "cloid"}.
[[nodiscard]] Json placed(double trigger, double size, const std::string& cloid);

// The same member when none could be placed: {"error": sentence}.
[[nodiscard]] Json not_placed(const std::string& sentence);

// Whether the exchange's answer to a stop shows it waiting there (resting,
// or waiting for its trigger); its error text otherwise, or a sentence when
// the answer has another shape.
[[nodiscard]] std::optional<std::string> placement_error(const Json& answer);

}  // namespace varnel::backstop
