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
//             carried one)
//   outcome:  "fate" (one of the FATE_ names below), "answer" (the exchange's
//             answer, or the failure's sentence), "recovered" (true when
//             settled at a later start)
//   recorded: "hidden_stop" (its id or null), "recovered"
#include <filesystem>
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

// Appends the intent record (the keys above but "event" and "time", which
// this adds). Throws when it cannot be written: then the order must not go.
void write_intent(Json intent);

// Appends the outcome of the order with this client order id.
void write_outcome(std::string_view cloid, std::string_view fate, const Json& answer, bool recovered = false);

// Appends that the order's journal entry and hidden stop are written.
void write_recorded(std::string_view cloid, const Json& hidden_stop_id, bool recovered = false);

// Every line of the log that reads as a JSON object, in file order; a torn
// last line (power lost mid-write) and other unreadable lines are skipped.
[[nodiscard]] std::vector<Json> read_all();

// The intents that still need settling, in log order: a click's or a tool's
// order without a "recorded" line and without an outcome that ends it (not
// sent, refused, not placed, unknown), and a watcher's order without any
// outcome (the watcher keeps its own records once it has the answer).
// Pure: over the lines read_all gives.
[[nodiscard]] std::vector<Json> _unsettled(const std::vector<Json>& lines);

// The outcome line of an order, or null when it has none. Pure.
[[nodiscard]] Json _outcome_of(const std::vector<Json>& lines, std::string_view cloid);

}  // namespace varnel::order_log
