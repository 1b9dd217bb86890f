#pragma once
// The fate of an order whose answer was lost, read back from the exchange by
// its client order id: the order's status, and for an order that traded the
// account's fills for its order id (what filled, at what average price).
// Reads only; nothing here sends an order. Safe from any thread.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace varnel::order_fate {

struct Fate {
    enum class Kind { filled, not_placed, unknown };
    Kind kind = Kind::unknown;
    double size = 0.0;   // filled: the size that filled (positive)
    double price = 0.0;  // filled: the average fill price
    std::string status;  // the exchange's word for the order ("filled", "unknownOid", ...) or why it is not known
};

// How the reads are made and spaced; tests replace both.
struct Reading {
    // One question to the exchange's information API on the order's network.
    std::function<Json(const Json& question)> read;
    // Waits between two rounds of reads.
    std::function<void(std::chrono::milliseconds)> sleep;
    int rounds = 5;
    std::chrono::milliseconds between{2000};
};

// The usual reading: market::info on `network`, a real sleep, 5 rounds 2 s
// apart (an answer within about 10 s).
[[nodiscard]] Reading reading_on(std::string_view network);

// Asks for the order's status up to `rounds` times until the exchange gives a
// final one:
//   filled   its status is "filled", or it was cancelled after part of it
//            traded: size and price from the account's fills for its oid
//            (for a filled order whose fills are not listed yet, the order's
//            own size and limit price after the last round);
//   not placed  a status ending in "Rejected"/"rejected", a cancel with no
//            fill, or "unknownOid" still at the last round;
//   unknown  no read answered, or the order was still open at the end.
// Never throws.
[[nodiscard]] Fate settle(std::string_view account, std::string_view cloid, const Reading& reading);

// The same on `network` with the usual reading.
[[nodiscard]] Fate settle(std::string_view network, std::string_view account, std::string_view cloid);

// Tests only: while one lives, the usual reading does not wait between rounds.
class ScopedNoWait {
public:
    ScopedNoWait();
    ~ScopedNoWait();
    ScopedNoWait(const ScopedNoWait&) = delete;
    ScopedNoWait& operator=(const ScopedNoWait&) = delete;
};

// A one-line answer like the exchange's own for a filled order, built from a
// settled fate: {"status": "ok", "response": {"type": "order", "data":
// {"statuses": [{"filled": {"totalSz", "avgPx", "oid"?, "cloid"}}]}}}.
[[nodiscard]] Json filled_answer(const Fate& fate, std::string_view cloid);

}  // namespace varnel::order_fate
