#pragma once
// The mid prices the exchange's price stream delivered last, per network, so
// that an order can be priced without asking the exchange for them first when
// the stream's copy is under a second old. Fed by whoever reads a price
// stream (the watcher); read by the order broker. Holds process-wide state on
// purpose: the stream and the orders live on different threads.
//
// Safe from many threads at once.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/clock.h"
#include "platform/json_text.h"

namespace varnel::live_mids {

// How old a streamed mid may be and still price an order.
constexpr std::chrono::milliseconds FRESH{1000};

// Milliseconds on the clock that put and fresh compare: the real clock, or
// a test's.
[[nodiscard]] std::int64_t now_ms();

// Takes one message's mids ({"BTC": "94000.5", ...}; texts or numbers) for
// the network ("mainnet" or "testnet") as seen at `at_ms`. A coin whose value
// is not a positive finite number is left as it was.
void put(std::string_view network, const Json& mids, std::int64_t at_ms = now_ms());

// The coin's mid on the network when the stream gave it less than FRESH
// before `at_ms`; nothing otherwise.
[[nodiscard]] std::optional<double> fresh(std::string_view network, std::string_view coin,
                                          std::int64_t at_ms = now_ms());

// Forgets every mid. For tests.
void _forget();

// Replaces the clock of now_ms (nullptr brings the real one back). For
// tests, which must not hang on how fast the machine is; the clock must
// outlive its use.
void _use_clock(MonotonicClock* clock);

}  // namespace varnel::live_mids
