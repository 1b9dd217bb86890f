#pragma once
// The fate of an order whose answer was lost, read back from the exchange by
// its client order id: the order's status, and for an order that traded the
// account's fills for its order id (what filled, at what average price).
// Reads only; nothing here sends an order. Safe from any thread.
#include <chrono>
#include <cstdint>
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

// How far the exchange's clock may run behind ours: an order it does not know
// is taken as never placed only this long after its expiresAfter.
inline constexpr std::chrono::milliseconds CLOCK_SKEW_MARGIN{3000};

// How the reads are made, spaced and timed; tests replace all three.
struct Reading {
    // One question to the exchange's information API on the order's network.
    std::function<Json(const Json& question)> read;
    // Waits between two rounds of reads.
    std::function<void(std::chrono::milliseconds)> sleep;
    // The time now, epoch milliseconds; without it an unknownOid is never final.
    std::function<std::int64_t()> now;
    int rounds = 8;
    std::chrono::milliseconds between{2000};
};

// The usual reading: market::info on `network`, a real sleep and the real
// clock, 8 rounds 2 s apart (an answer within about 15 s).
[[nodiscard]] Reading reading_on(std::string_view network);

// The moment after which an order with this expiresAfter that the exchange
// still does not know was never placed: expires_after + CLOCK_SKEW_MARGIN.
[[nodiscard]] std::int64_t final_after(std::int64_t expires_after);

// The expiresAfter of the order an order log intent line describes: its
// "expires_after", or, for a line written before orders carried one, its
// "time" plus ORDER_LIFETIME (the order was signed after its intent was
// written, so no later than that); 0 when the line has neither. Pure.
[[nodiscard]] std::int64_t expiry_of(const Json& intent);

// Asks for the order's status, round after round, until the exchange gives a
// final one or the rounds run out:
//   filled   its status is "filled", or it was cancelled after part of it
//            traded: size and price from the account's fills for its oid
//            (for a filled order whose fills are not listed yet, the order's
//            own size and limit price after the last round);
//   not placed  a status ending in "Rejected"/"rejected", a cancel with no
//            fill, or "unknownOid" read when the reading's clock is past
//            final_after(expires_after): the exchange no longer takes it;
//   unknown  no read answered, the order was still open at the end, or the
//            exchange did not know it yet while it could still land.
// An unknownOid past that moment ends the rounds; before it, they go on. Never
// throws; reads only.
[[nodiscard]] Fate settle(std::string_view account, std::string_view cloid, std::int64_t expires_after,
                          const Reading& reading);

// The same on `network` with the usual reading.
[[nodiscard]] Fate settle(std::string_view network, std::string_view account, std::string_view cloid,
                          std::int64_t expires_after);

// Tests only: while one lives, the usual reading does not wait between
// rounds, and its clock runs `ahead` of the real one (an order's expiry
// passed without the wait).
class ScopedNoWait {
public:
    explicit ScopedNoWait(std::chrono::milliseconds ahead = std::chrono::milliseconds(0));
    ~ScopedNoWait();
    ScopedNoWait(const ScopedNoWait&) = delete;
    ScopedNoWait& operator=(const ScopedNoWait&) = delete;

private:
    std::int64_t ahead_;
};

// A one-line answer like the exchange's own for a filled order, built from a
// settled fate: {"status": "ok", "response": {"type": "order", "data":
// {"statuses": [{"filled": {"totalSz", "avgPx", "oid"?, "cloid"}}]}}}.
[[nodiscard]] Json filled_answer(const Fate& fate, std::string_view cloid);

}  // namespace varnel::order_fate
