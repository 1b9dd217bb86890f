#pragma once
// Market orders on the paper account: read as a real order is (the market
// list, the mid, and the book, all from mainnet, live), priced with the same
// 1% bound, handed to the caller's before_post exactly as the order client
// hands a real order (so the guard, the risk check and the order log's
// intent run unchanged), then filled against the book (trade/paper_fill.h)
// and booked into paper.json. Nothing is signed and nothing goes to the
// exchange's order endpoint. Answers are shaped as the exchange's.
//
// Failures: exchange::NothingSent with a sentence that ends "Nothing was
// sent." for a read that failed, an unknown perp, a size that cuts to 0; the
// paper account's own failure to be read or written as std::runtime_error
// (after the intent, like a refusal). Takes the records lock around the
// paper account's read-modify-write, never across a read.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "exchange/exchange_client.h"
#include "platform/json_text.h"
#include "trade/paper_fill.h"

namespace varnel::paper {

[[nodiscard]] Json market_open(const Json& config, std::string_view coin, bool is_buy, double size, double slippage,
                               const exchange::Sending& sending);

// Nothing when the paper account holds no position in the coin.
[[nodiscard]] std::optional<Json> market_close(const Json& config, std::string_view coin, std::optional<double> size, double fraction,
                                               double slippage, double* sent_size, const exchange::Sending& sending);

// The marks (mids), largest leverages and funding rates of mainnet's perps,
// read in one round (metaAndAssetCtxs). Throws the market data client's
// sentence when the read fails.
struct Markets {
    std::map<std::string, double, std::less<>> marks;
    std::map<std::string, double, std::less<>> max_leverage;
    std::map<std::string, FundingRate, std::less<>> funding;
};
[[nodiscard]] Markets read_markets();
[[nodiscard]] Markets markets_of(const Json& meta_and_ctxs);

// The paper account's funding by its own clock (the stop watcher's look,
// once a minute, the first time at the program's start): when some position
// has an hour not yet charged, mainnet's rates are read with no lock held and
// every hour due is charged at them and saved, each hour once (a position
// keeps when it was last charged, so a restart charges the hours it missed
// and no hour twice). Nothing is read when no hour is due. Returns what was
// charged; throws the read's failure or the paper account's. The records
// lock is taken around the charge.
double charge_funding_now(const Json& config);

// The paper account as the positions view reads it: {equity, positions} at
// mainnet's marks. Funding is charged by its own clock (charge_funding_now)
// and before each fill, not here.
[[nodiscard]] Json summary_now(const Json& config);

// The paper account as a proposal reads an account: summary_now with its
// equity (the mode left unknown, as nothing was asked of the exchange).
[[nodiscard]] account::Reading reading_now(const Json& config);

// The positions view's figures for the paper account, keys as account::view
// gives them for the exchange's: equity, positions, account_mode ("paper"),
// account_mode_text, realized_today, fees_today, realized_today_text (null).
[[nodiscard]] Json view_now(const Json& config);

// The paper account's result today, for the daily loss stop.
[[nodiscard]] account::Day today_now(const Json& config);

}  // namespace varnel::paper
