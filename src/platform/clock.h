#pragma once
// The one reading of the wall clock for records, nonces and messages.
#include <cstdint>

namespace varnel {

// Now, as milliseconds since 1970-01-01 00:00 UTC.
[[nodiscard]] std::int64_t epoch_ms();

}  // namespace varnel
