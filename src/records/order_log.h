#pragma once
// orders.jsonl in the home folder: every order Varnel sends, one JSON line per
// event, each appended in one write and flushed to disk before the call
// returns. The intent goes in before the order leaves, its outcome after the
// answer, and a last line once its journal entry and hidden stop are
// written; so after a crash the log tells which orders still need them. The
// file is created readable by the user alone (0600). Safe from any thread.
//
// The lines, each with "event", "time" (epoch milliseconds) and "cloid":
//   intent:   "by" ("page", "tool" or "watcher"), "network", "account",
//             "coin", "side", "is_buy", "size" (the size as it went out),
//             "stop", "take_profit", "trade" (the proposal as sent), and
//             "expires_after" (epoch milliseconds after which the exchange
//             rejects the order; absent in logs written before orders
//             carried one); a stop on the exchange (side "backstop") adds
//             "trigger"; a cancel (side "cancel") carries the client order
//             id of the order it cancels
//   outcome:  "fate" (one of the FATE_ names below), "answer" (the exchange's
//             answer, or the failure's sentence), "recovered" (true when
//             settled at a later start)
//   recorded: "hidden_stop" (its id or null), "recovered"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"

namespace varnel::order_log {

inline constexpr std::string_view FATE_ANSWERED = "answered";      // the exchange answered
inline constexpr std::string_view FATE_NOT_SENT = "not sent";      // it never left this computer
inline constexpr std::string_view FATE_REFUSED = "refused";        // the exchange refused the request
inline constexpr std::string_view FATE_FILLED = "filled";          // answer lost; the exchange says it filled
inline constexpr std::string_view FATE_NOT_PLACED = "not placed";  // answer lost; never placed
inline constexpr std::string_view FATE_UNKNOWN = "unknown";        // answer lost; still not known

// A fresh client order id: 16 random bytes as "0x" and 32 lower-case hex
// digits. Throws when the system gives no random bytes.
[[nodiscard]] std::string new_cloid();

// True for "0x" and 32 lower-case hex digits.
[[nodiscard]] bool is_cloid(std::string_view text);

// The log's path (the home folder is created when missing).
[[nodiscard]] std::filesystem::path path();

// Lines that could not be written (a full disk) are kept in memory, in
// order, and written, in order, before the next line and at each
// flush_pending(); a line is never written ahead of one kept before it. Only
// an open's intent is never kept: an open that cannot be logged must not go.
// What is kept is lost if the process ends before the disk has room again.

// The alarm while lines are kept in memory.
inline constexpr std::string_view UNWRITTEN_ALARM =
    "The disk is full: Varnel could not write its order log. Closes still go out, and their records are written "
    "once there is space again; free some space on the disk.";

// Appends the intent record (the keys above but "event" and "time", which
// this adds). Throws when it cannot be written: then the order must not go.
void write_intent(Json intent);

// The same for a close, which goes out even when its intent cannot be
// written: the line is then kept in memory (see above). True when written,
// false when kept. Never throws for a write that failed.
bool write_or_keep_intent(Json intent);

// Appends the outcome of the order with this client order id; kept in
// memory when it cannot be written.
void write_outcome(std::string_view cloid, std::string_view fate, const Json& answer, bool recovered = false);

// Appends that the order's journal entry and hidden stop are written; kept
// in memory when it cannot be written.
void write_recorded(std::string_view cloid, const Json& hidden_stop_id, bool recovered = false);

// Writes the kept lines, in order, as far as the disk takes them. True when
// none is left. Never throws.
bool flush_pending();

// When the oldest line still kept in memory was first refused (epoch ms);
// nothing when every line is on disk.
[[nodiscard]] std::optional<std::int64_t> pending_since();

// Every line of the log that reads as a JSON object, in file order, then the
// lines still kept in memory; a torn last line (power lost mid-write) and
// other unreadable lines are skipped.
[[nodiscard]] std::vector<Json> read_all();

// Tests only: while one lives, each line is written by `step` (the log's
// path, the line with its newline) instead of appended to the file; a step
// that throws is a write that failed.
class ScopedWriteStep {
public:
    using Step = std::function<void(const std::filesystem::path& file, const std::string& line)>;
    explicit ScopedWriteStep(Step step);
    ~ScopedWriteStep();
    ScopedWriteStep(const ScopedWriteStep&) = delete;
    ScopedWriteStep& operator=(const ScopedWriteStep&) = delete;
};

// The intents that still need settling, in log order: any order without a
// "recorded" line and without an outcome that ends it (not sent, refused,
// not placed). An intent without "expires_after" (written before orders
// carried an expiry) also ends at an unknown outcome, and a watcher's at any
// outcome, as they did then. A backstop's and a cancel's intent (side
// "backstop", "cancel") is never unsettled. Pure: over the lines read_all gives.
[[nodiscard]] std::vector<Json> _unsettled(const std::vector<Json>& lines);

// The outcome line of an order, or null when it has none. Pure.
[[nodiscard]] Json _outcome_of(const std::vector<Json>& lines, std::string_view cloid);

}  // namespace varnel::order_log
