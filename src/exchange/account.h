#pragma once
// The account as the exchange sees it: its mode, the one equity figure that
// sizing, the guardrails, the setup checks and the positions view all use,
// and today's realized result from its fills.
//
// In the exchange's unified and portfolio-margin modes the USDC that margins
// perpetuals sits in the spot balance and the perpetual summary can read 0,
// so the equity of such an account is the spot USDC; in the other modes it is
// the perpetual account's value (spot USDC there is separate money and is
// never added to it). Safe from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace varnel::account {

// How long a mode read from the exchange is used before it is read again.
inline constexpr std::chrono::minutes MODE_KEPT{10};

// True for the modes whose perpetuals are margined from the spot balance's
// USDC: "unifiedAccount" and "portfolioMargin".
[[nodiscard]] bool spot_margined(std::string_view mode);

// The account's equity from what the exchange said: the spot USDC for a
// spot-margined mode, else the perpetual account's value (also when the mode
// is unknown).
[[nodiscard]] double equity_for(const std::optional<std::string>& mode, double perp_value, double spot_usdc);

// One read of the account.
struct Reading {
    Json summary;                     // the perpetual summary, its "equity" replaced by `equity`
    double equity = 0.0;
    std::optional<std::string> mode;  // as the exchange names it; none when the read failed
    std::string mode_failure;         // why the mode could not be read
};

// Reads the account's mode (remembered per account and network for
// MODE_KEPT; a failed read is not remembered), its perpetual summary through
// `perp` (market::account or market::positions, whose "equity" is the
// summary's as market::read_account_summary reads it) and, unless a
// remembered mode says it is not needed, the USDC of its spot balance, all at
// once: the mode and the spot reads each on a thread of its own
// ("account-mode", "account-spot") that ends before this returns. A failed
// mode read falls back to the perpetual account's value and says so in
// `mode_failure`; a failed perpetual read, or a failed spot read for a
// spot-margined account, throws its sentence.
[[nodiscard]] Reading read(std::string_view address, std::string_view network, const std::function<Json()>& perp);

// A sentence that names the mode and where the equity comes from:
//   The account's mode is "unifiedAccount", so its equity is the USDC in its spot balance.
//   The account's mode is "default", so its equity is its perpetual account's value.
//   The account's mode could not be read ({why}), so its equity is its perpetual account's value alone.
[[nodiscard]] std::string mode_sentence(const Reading& reading);

// Today's realized result: the fills' closedPnl summed, less their fees (a
// negative fee, a rebate, adds). Fees in a token other than USDC are left out.
struct Day {
    double realized = 0.0;  // closed_pnl - fees
    double closed_pnl = 0.0;
    double fees = 0.0;
};

// Sums a list of fills as the exchange sends them. A closedPnl or fee that
// is not a number throws.
[[nodiscard]] Day day_of(const Json& fills);

// 00:00 UTC of the day that holds now_ms (milliseconds since the Unix epoch).
[[nodiscard]] std::int64_t day_start_ms(std::int64_t now_ms);

// The account's fills on `network` since 00:00 UTC today, summed.
[[nodiscard]] Day today(std::string_view address, std::string_view network);

// What the daily loss stop counts: the larger loss of the journal's figure
// and the exchange's (never their sum), and whose it is.
struct Counted {
    double day_pnl = 0.0;
    enum class Source { journal, exchange, both } source = Source::journal;
};
[[nodiscard]] Counted counted_day(double journal_pnl, const std::optional<Day>& exchange);

// The proposal's note when the daily loss stop stopped the day, naming the
// figure that did:
//   "The daily loss stop counted the exchange's fills since 00:00 UTC: realized -250.00 (closed -240.00, fees 10.00)."
//   "The daily loss stop counted the journal's pnl: lines for today: -250.00."
//   "The daily loss stop counted -250.00, the journal's pnl: lines and the exchange's fills alike."
[[nodiscard]] std::string stop_note(const Counted& counted, const std::optional<Day>& exchange);

// The proposal's note when the fills could not be read.
[[nodiscard]] std::string unread_fills_note(std::string_view why);

// The positions view's account figures, read together in one round: the
// perpetual summary with positions (market::positions) and equity by mode,
// and today's fills (on a thread of its own, "account-fills", awaited
// before this returns). Keys in this order: equity, positions (as
// market::positions), account_mode (text or null), account_mode_text,
// realized_today, fees_today (numbers, null when the fills could not be
// read), realized_today_text (null, or why the fills could not be read).
// Throws as `read` does.
[[nodiscard]] Json view(std::string_view address, std::string_view network);

// Copies the figures of `view` that the positions view adds beside equity
// (every key of view() from account_mode on) into `answer`.
void add_view_figures(Json& answer, const Json& view);

// Forgets every remembered mode (tests only).
void _forget_modes();
// Makes every remembered mode older by `age` (tests only).
void _age_modes(std::chrono::seconds age);

}  // namespace varnel::account
