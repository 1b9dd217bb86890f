#pragma once
// What a sent order leaves on this computer: its journal entry and, for what
// filled, its hidden stop. Shared by a click's send and by the settling of an
// order whose answer was lost (at once, or at a later start). Callers hold
// the desk lock or run before the service answers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_text.h"
#include "records/bindings.h"

namespace varnel::trade_record {

// The size the exchange's answer reports as filled: the sum of the
// "filled" statuses' totalSz; nothing when no status filled (rejected,
// resting, an error, an answer of another shape). Pure.
[[nodiscard]] std::optional<double> filled_size(const Json& answer);

// The seven lines of a sent trade's journal entry, then the line naming its
// client order id when `cloid` is given, then `note` when given.
// `sent_size` is the size that went out when the proposal has none of its
// own (part of a position). An opening order that filled only in part
// states the size that filled; an answer that filled nothing (a rejection)
// states no stop or take-profit, since none guards anything. Pure.
[[nodiscard]] std::string journal_body(const Json& trade, const Json& answer, std::optional<double> sent_size,
                                       const std::string& note = "", const std::string& cloid = "");

// Whose records an order leaves: its client order id, and where and from
// when its hidden stop is bound.
struct OrderKey {
    std::string cloid;
    std::string network;
    std::string account;
    std::int64_t since_ms = 0;  // just before the order left
};

// Records a sent trade once, keyed by its client order id: a hidden stop
// when the proposal has a stop or a take-profit and something filled (for
// an opening order sized to what filled), its binding written first in the
// same step, then the journal entry naming the order. What is already there
// for this order (a stop bound to it, an entry naming it) is kept and not
// written again, so a recovery after a crash at any step writes only what is
// missing. Returns the hidden stop or null. A failure to write either throws
// a std::runtime_error that says the order was sent, what was not recorded
// and what the exchange answered.
[[nodiscard]] Json record(const Json& trade, const Json& answer, std::optional<double> sent_size,
                          const OrderKey& order, const std::string& note = "");

// The ids of the hidden stops a full close of `coin` ends: the records of
// that coin bound to this network and account, or bound to none. Pure.
[[nodiscard]] std::vector<std::string> _ended_by_close(const Json& records, const bindings::Bindings& bound,
                                                       const std::string& coin, const std::string& network,
                                                       const std::string& account);

// After a full close of `coin` filled: removes those hidden stops and their
// bindings. Throws when the files cannot be written.
void end_stops_of(const std::string& coin, const std::string& network, const std::string& account);

// After a full close of `coin` that filled only in part: those hidden stops
// stay, each cut to at most `left`, what is left of the position. Throws
// when the files cannot be written.
void cut_stops_of(const std::string& coin, const std::string& network, const std::string& account, double left);

}  // namespace varnel::trade_record
