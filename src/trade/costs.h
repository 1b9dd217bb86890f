#pragma once
// What a trade costs beyond its price move, and what a hidden stop would
// leave: the taker fee of the base tier, the funding rate per hour and per
// year, and the result in dollars if a stop fills at its level. Pure
// functions of the records given; safe from any thread.
#include "platform/json_text.h"

namespace varnel::costs {

// The exchange's base-tier taker fee on perpetuals (0.045 % of a fill's
// notional); Varnel's market orders always take.
inline constexpr double TAKER_FEE_RATE = 0.00045;
// Funding is paid every hour.
inline constexpr double HOURS_PER_YEAR = 24.0 * 365.0;

// The market snapshot's funding as {"hourly": rate, "yearly": rate * 8760}
// (0.0000125 = 0.00125 % an hour, paid by longs when positive); both null
// when the snapshot has no numeric funding.
[[nodiscard]] Json funding_rates(const Json& snap);

// The taker fees in dollars of a sized open: opening its size at the entry,
// and closing it at the stop (at the entry again when it has no stop). Null
// for a proposal without a size (a close, or no size worked out).
[[nodiscard]] Json round_trip_fee(const Json& proposal);

// The result in dollars if the hidden stop `record` ({"side", "size",
// "stop"}) fills at its level, against the position's entry ({"size",
// "entry"}), the taker fee of that close taken off: below 0 is the loss.
// The record's size when it has one, else the whole position. Null when the
// record has no stop or a figure is missing.
[[nodiscard]] Json result_at_stop(const Json& record, const Json& position);

// The result in dollars, before fees, of closing `size` of the position that
// the hidden stop `record` guards at `price`, against the record's "entry":
// below 0 is a loss. Null when the record has no numeric entry.
[[nodiscard]] Json close_result(const Json& record, double size, double price);

}  // namespace varnel::costs
