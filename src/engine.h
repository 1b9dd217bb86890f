#pragma once
// The trade desk's own logic. Every function here is stateless and safe from
// any thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"

namespace varnel::engine {

// The primary model's choice as the configuration holds it.
struct Keys {
    std::string provider;  // the model table's "provider", "own" when missing
    std::string key;       // key_for(provider); "" when none is set
    Json model;            // the configuration's "model" table, {} when missing
};

// The key of the primary model's provider, compared exactly (no
// lower-casing): "spacexai" -> XAI_API_KEY / secret "xai", "claude" ->
// ANTHROPIC_API_KEY / "anthropic", "own" -> VARNEL_MODEL_KEY / "model"; the
// environment variable first (store::secret). Any other name gives "".
[[nodiscard]] std::string key_for(const Json& secrets, std::string_view provider);

// The primary provider, its key and the configuration's model table. A model
// entry that is not a table counts as an empty one; a provider that is not a
// text is taken as its one-line JSON. Never fails.
[[nodiscard]] Keys _keys(const Json& config, const Json& secrets);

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
[[nodiscard]] Json propose(std::string_view text, bool auto_mode);

// Sends a trade proposal and records it, in this order: refuses a blocked
// proposal (NotReady, its sentences joined by blanks) or one not approved
// while the guardrails require approval (NotReady("This trade is not
// approved. Nothing was sent.")); sends the order through the broker (a
// close: the whole position, or its close_fraction); records a hidden stop
// when the proposal has a stop or a take-profit; appends the journal entry.
// Returns {"exchange": the broker's answer unchanged, "hidden_stop": the new
// record or null}. A broker failure leaves nothing written. A failure to
// write the hidden stop or the journal after the order went out throws a
// std::runtime_error that says the order was sent, what was not recorded and
// what the exchange answered. Counts as a send in flight while it runs.
// Call with the service lock held (it writes the home folder's files).
[[nodiscard]] Json commit(const Json& trade);

}  // namespace varnel::engine
