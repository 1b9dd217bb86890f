#pragma once
// The market list of each network, kept for the whole process: the asset
// index and size decimals of every perp, as the exchange's meta answer lists
// them. An order needs both, and the list changes rarely, so the order client
// reads it only when the kept copy is MARKETS_KEPT old or lacks the asked
// perp. Holds process-wide state on purpose: orders on every thread share it.
// Safe from many threads at once.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace varnel::exchange {

inline constexpr std::chrono::minutes MARKETS_KEPT{10};

// One perp of the list.
struct Market {
    std::uint32_t asset = 0;          // its position in the whole list, delisted perps included
    std::optional<int> sz_decimals;   // none when the list gives no whole number for it
};

// Which list: one per API base and network name.
[[nodiscard]] std::string list_key(std::string_view base, std::string_view network);

// The perp from the list kept under `key`, while that list is younger than
// MARKETS_KEPT; nothing when there is no such list or it lacks the perp.
[[nodiscard]] std::optional<Market> kept_market(const std::string& key, std::string_view coin);

// Reads the list from a meta answer ({"universe": [{"name", "szDecimals", ...}, ...]};
// the first entry of a name counts, entries without a text name are passed
// over), keeps it under `key` in place of the one kept, and returns the perp
// from it (nothing when it lacks it). A meta without a universe list throws
// NothingSent ("The exchange's answer has an unexpected shape: the market
// list has no universe list. Nothing was sent.") and keeps nothing.
[[nodiscard]] std::optional<Market> keep_list(const std::string& key, const Json& meta, std::string_view coin);

// Forgets every kept list, so the next order reads it again. For tests,
// which start from an empty list.
void forget_markets();

}  // namespace varnel::exchange
