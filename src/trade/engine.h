#pragma once
// The trade desk's own logic. Every function here is stateless and safe from
// any thread.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/order_fate.h"
#include "platform/json_text.h"

namespace varnel::engine {

// The result of the plan's condition tests: whether all hold, and one note per
// test in test order.
struct Conditions {
    bool met = true;
    std::vector<std::string> notes;
};

// The sizing result: a record {size, notional, leverage} and no note, or no
// record and a note saying why there is no size, or (a close) neither.
struct Sizing {
    std::optional<Json> sized;
    std::optional<std::string> note;
};

// Tests the parsed plan's conditions against the market snapshot. The 4-hour
// low reads the candles of the last 20 hours on `network`, or through
// `read_candles` when given (the proposal starts that read early). Fails when
// the candles cannot be read or a candle has no usable low.
[[nodiscard]] Conditions _conditions_met(const Json& parsed, const Json& snap, std::string_view network,
                                         const std::function<Json()>& read_candles = {});

// Sizes the trade from equity, risk percent and stop, capped by the leverage
// and position limits. Fails when the mark is 0, below 0 or not finite (no usable
// distance to the stop) and when a guardrail limit is of the wrong kind.
[[nodiscard]] Sizing _size(const Json& parsed, const Json& snap, std::optional<double> equity, const Json& rules);

// "The take profit is on the wrong side of the price." for a long whose
// take-profit is at or below the mark, or a short's at or above it; nothing
// for a close, without a take-profit, or without a usable mark. Pure.
[[nodiscard]] std::optional<std::string> _take_profit_note(const Json& parsed, const Json& snap);

// For an open (a long or a short) of a coin the account already holds on the
// other side, the sentence that says to close that position first: an order
// the other way would only cut it, and its hidden stop would guard a position
// that does not exist. Nothing for a close, for the same side, or without
// such a position. `positions`: the account summary's rows ({"coin",
// "size"}, a short's size below 0). Pure.
[[nodiscard]] std::optional<std::string> _opposite_position_note(const Json& parsed, const Json& positions);

// The longest plan, in characters, that propose reads.
inline constexpr std::size_t PLAN_LIMIT = 2000;

// The trade proposal for a plan as typed: parsed, held against the market,
// the account, the guardrails and, in auto mode, the second model. Reasons
// that stop a send go into its "blocked" list, a size that the exchange
// cannot fill among them (cut to 0 at the market's decimals, or under its $10
// smallest order); failures (an empty or unclear plan, an unreadable market
// or account, a setting of the wrong kind, a failing second model) throw with
// a sentence for the person. A plan longer than PLAN_LIMIT fails with "Keep
// the plan under 2,000 characters." before anything is read or asked. Sends
// no order. A close of half the position carries "close_fraction": 0.5 after
// the other keys. The equity is the account's by its mode (account::read);
// the daily loss stop counts the larger loss of the journal's pnl: lines and
// the exchange's fills since 00:00 UTC, and the notes say which stopped the
// day, or that the fills could not be read (which blocks nothing). A close
// is never held to the daily loss stop or the allowed markets. The outside
// calls run in parallel, one round; the result is as if they ran in turn.
// Two keys close every proposal (before a close's close_fraction): "funding" (costs::funding_rates of the
// snapshot, {"hourly", "yearly"}) and "fee" (costs::round_trip_fee, the taker
// fees of opening and of closing at the stop, in dollars; null without a size).
[[nodiscard]] Json propose(std::string_view text, bool auto_mode);

// Sends a trade proposal and records it, in this order: refuses a proposal
// shown for another network than the one configured now (NotReady, status
// 409, _network_refusal's sentence), a blocked proposal (NotReady, its
// sentences joined by blanks) or one not approved while the guardrails
// require approval (NotReady("This trade is not approved. Nothing was
// sent.")); refuses a missing key or account before any request leaves;
// refuses (409) a proposal made for another account than the one configured
// now (_account_refusal) and an open that the guardrails as set now refuse
// on its own figures; claims the proposal in the order ledger, so that a
// proposal already sent is refused (409, ledger::_second_send) and nothing
// goes out twice; starts the wallet guard's read beside the order's reads;
// once the fresh mid is in, refuses a price at or past the stop or the
// take-profit (_past_levels), an open whose risk at that mid grew by more
// than a quarter (409, _risk_refusal) and a key the guard refuses, before
// anything is signed; sends the order through the broker (a close: the whole
// position, or its close_fraction) with a fresh client order id, `by`
// naming the sender in the order log; records the order once, keyed by its
// client order id (trade_record::record): the hidden stop for what filled,
// bound at birth, and the journal entry naming the order. A close of the
// whole position that filled in full ends the coin's hidden stops here; one
// that filled in part cuts them to what is left.
// Returns {"exchange": the broker's answer unchanged, "hidden_stop": the new
// record or null}, with "backstop" when one was placed, and last
// "next_step" when the exchange refused the order in words that
// exchange::refusal_next_step knows how to mend. A refusal before anything left frees the proposal to be
// sent again; once its order left, it stays sent. When the order's answer is
// lost, its fate is read back by its client order id (order_settle): filled
// gives the answer {"status": "ok", ... "filled": {totalSz, avgPx, cloid}}
// and the usual records with a note that the answer was lost; not placed
// throws std::runtime_error(_not_placed_note); still unknown throws
// OutcomeUnknown and goes on asking in the background, recording a late
// fill once. A failure to write the hidden stop or the journal after the
// order went out throws a std::runtime_error that says the order was sent,
// what was not recorded and what the exchange answered.
// Counts as a send in flight while it runs. Call with the desk lock held;
// it takes the records lock around each write.
[[nodiscard]] Json commit(const Json& trade, std::string_view by = "page");

// The refusals before anything goes out, each NotReady: a proposal shown for
// another network (409, _network_refusal), a blocked one (its sentences
// joined by blanks), one not approved while the guardrails require approval.
void refuse_unready(const Json& trade, const Json& config);

// Asks the exchange once more about every order a send left with its fate
// unknown, and records those it now knows (a fill once, with its hidden stop
// and journal entry). Returns how many are still unknown. The background
// thread that a send with an unknown fate starts calls it now and then; tests
// call it by hand. Never throws.
int settle_unknown_orders();

// Tests only: while one lives, no background thread asks about unknown
// orders (settle_unknown_orders does, when the test calls it); the list of
// such orders is emptied at both ends.
class ScopedManualSettling {
public:
    ScopedManualSettling();
    ~ScopedManualSettling();
    ScopedManualSettling(const ScopedManualSettling&) = delete;
    ScopedManualSettling& operator=(const ScopedManualSettling&) = delete;
};

// An order whose answer was lost and whose fate the exchange could not tell.
// what(): "{the lost answer's sentence}. {_unknown_note}".
class OutcomeUnknown : public std::runtime_error {
public:
    OutcomeUnknown(const std::string& sentence, std::string cloid)
        : std::runtime_error(sentence), cloid_(std::move(cloid)) {}
    [[nodiscard]] const std::string& cloid() const { return cloid_; }

private:
    std::string cloid_;
};

// How long after POST /api/plan made it a proposal can be sent.
inline constexpr std::int64_t SEND_WINDOW_MS = 120'000;

// "This trade was shown for testnet, but Varnel is now set to mainnet. Show
// the trade again." when the proposal's network, read by the settings' rule
// (store::network_of), differs from `configured` (that rule's reading of the
// settings now); nothing otherwise. Pure.
[[nodiscard]] std::optional<std::string> _network_refusal(const Json& shown_for, std::string_view configured);

// "This trade was shown 3 minutes ago; show it again to send it at today's
// price." when more than SEND_WINDOW_MS passed between making and now. Pure.
[[nodiscard]] std::optional<std::string> _age_refusal(std::int64_t made_ms, std::int64_t now_ms);

// "45 seconds", "1 minute", "3 minutes", "2 hours", "1 day" (whole units, cut down). Pure.
[[nodiscard]] std::string _age_in_words(std::int64_t age_ms);

// "The price is already past the stop (63,000). Nothing was sent." when a
// long's mid is at or below its stop (a short's at or above), or "... past
// the take profit (66,000). ..." at or past the take-profit; nothing for a
// close or when neither is set. Pure.
[[nodiscard]] std::optional<std::string> _past_levels(const Json& trade, double mid);

// The sentence for an order whose outcome is not known yet. Pure.
[[nodiscard]] std::string _unknown_note(std::string_view cloid);

// The sentence for an order the exchange never took, said once its expiry
// has passed. Pure.
[[nodiscard]] std::string _not_placed_note(std::string_view cloid);

// "The account changed since this trade was shown (... then, ... now): ..."
// when the two addresses differ (case aside); nothing otherwise. Pure.
[[nodiscard]] std::optional<std::string> _account_refusal(std::string_view made_for, std::string_view now);

// How much the risk of an open may grow with the price between the proposal
// and the click before the send is refused.
inline constexpr double MAX_RISK_GROWTH = 1.25;

// "The price moved from 31.456 to 32.4: the risk would be $222 against the
// $72 you approved. Show the trade again." when an open with a stop, at
// `mid`, would risk (size times the distance to the stop) more than
// MAX_RISK_GROWTH times what it risked at its entry; nothing otherwise, and
// nothing for a close. Pure.
[[nodiscard]] std::optional<std::string> _risk_refusal(const Json& trade, double mid);

// Settles the orders that a crash left without records: every intent among
// the order log's `lines` that still needs settling (order_log::_unsettled)
// is read back by its client order id on its network through `reading_for`
// (its answer taken from the log instead when the log holds one), and a
// filled one gets its journal entry (and, for a click's order with a stop or
// a take-profit, its hidden stop for what filled) once, noted as recovered;
// an order that was not placed leaves no entry; one still unknown gets a
// journal entry saying so. Each is marked settled in the log. Takes the
// desk lock around each order's writes and counts them as a send in
// flight. Returns how many orders it settled. Never throws.
int recover_orders(const std::vector<Json>& lines,
                   const std::function<order_fate::Reading(std::string_view network)>& reading_for);

// Reads the order log now, before the service answers anything, and settles
// what it holds on a thread of its own with the usual reading: the orders
// sent after this call are not touched, and the service's first answer does
// not wait for the exchange. Does nothing while a file that another user may
// have changed is in the home folder (home::changed_by_others). Never throws.
void recover_in_background();

}  // namespace varnel::engine
