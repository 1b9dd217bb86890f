#pragma once
// One counter of what changed in Varnel's own records: a proposal placed, a
// trade sent, a hidden stop written or removed, the settings saved, the
// watcher switched or acting. The page reads it cheaply and rereads the
// records only when it moved, instead of polling every route. The counter is
// process-wide on purpose: every writer in the process bumps the same one.
#include <chrono>
#include <cstdint>

namespace varnel::changes {

// Counts one change and returns the new count. Safe from any thread.
std::uint64_t bump();

// The count now: 0 until the first change of this process.
[[nodiscard]] std::uint64_t count();

// Waits until the count differs from `seen` or `limit` has passed, and
// returns the count then. Safe from any thread.
[[nodiscard]] std::uint64_t wait(std::uint64_t seen, std::chrono::milliseconds limit);

}  // namespace varnel::changes
