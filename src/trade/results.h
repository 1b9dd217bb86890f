#pragma once
// Results over time: each trade the account closed in the last 30 days on
// the configured network, built from the exchange's fills and funding
// payments, with its R multiple where the journal holds its stop. Reads the
// exchange in one round (fills and funding in parallel); safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace varnel::results {

// How far back the results reach.
inline constexpr std::int64_t WINDOW_MS = 30LL * 24 * 60 * 60 * 1000;

// GET /api/results: {"network", "since" (epoch ms), "read_at" (epoch ms),
// "trades": _closed_trades' list, "total": the results summed, "failures":
// one sentence per read that failed, saying which and what is left out}.
// A failed read keeps what the others read: without the fills there are no
// trades; without the funding each trade's "funding" is null and its result
// leaves funding out; without the journal no trade has an R multiple.
// Throws std::runtime_error("Add your account address to see your
// results.") when none is set.
// On paper the trades are the paper account's (its kept fills and funding
// payments, paper::Book), each marked "paper": true, and no account address
// is needed; a paper account that cannot be read leaves no trades and its
// sentence among the failures.
[[nodiscard]] Json read();

// The closed trades among `fills` (userFillsByTime records, oldest first),
// oldest first. A trade runs on one coin from a fill that opens a position
// (startPosition 0; earlier than the window when the first fill seen only
// adds or closes) to the fill that leaves it flat; a fill that flips the
// side closes one trade and opens the next with what is left. Each trade:
//   coin, side ("long"/"short"), opened (ms, null when it began before the
//   window), closed (ms), size (the largest position held), entry and exit
//   (size-weighted prices of the opening and closing fills, null without
//   any), pnl (closedPnl summed), fees (USDC fees summed, a rebate below 0),
//   funding (the USDC of `funding` payments on that coin from opened to
//   closed, received > 0; null when `funding` is null), result (pnl - fees +
//   funding), stop (the journal's "stop on this computer" for an opening
//   order, by its oid in the entry's exchange answer; null when none), r
//   (result over the risk |entry - stop| * size opened; null without a stop).
// Trades still open are left out. Pure.
[[nodiscard]] Json _closed_trades(const Json& fills, const Json& funding, std::optional<std::string_view> journal);

}  // namespace varnel::results
