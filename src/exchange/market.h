#pragma once
// Market data client: the only reader of exchange data. Each call is one fresh
// POST to the exchange's public information API; nothing is kept or cached, so
// every function here is safe from many threads at once. Every function that
// sends a request blocks until the answer arrives or the request fails
// (20 seconds at most).
//
// Failures are std::runtime_error whose text is a sentence for the person:
//   transport:  "Could not reach api.hyperliquid.xyz: Timeout was reached (...)"
//   status:     "The exchange answered with status 429: {start of the answer}"
//   not text:   "The exchange's answer is not valid UTF-8 text."
//   not JSON:   "The exchange's answer is not valid JSON ({parser's description})."
//   shape:      "The exchange's answer has an unexpected shape: {what}."
//   number:     "The exchange's answer holds {field} {value}, which is not a number."
//               (or "... which is not a whole number.")
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace varnel::market {

inline constexpr std::string_view MAINNET = "https://api.hyperliquid.xyz";
inline constexpr std::string_view TESTNET = "https://api.hyperliquid-testnet.xyz";

// TESTNET for exactly "testnet" (same case, nothing around it), MAINNET for
// anything else, an empty name included. When the environment variable
// VARNEL_EXCHANGE_URL is set and not empty, it is the base for every network
// (process-level tests point the program at a local fake exchange with it).
[[nodiscard]] std::string base_url(std::string_view network);

// POSTs the request record as one-line JSON to {base_url}/info with the header
// Content-Type: application/json and a 20 second time-out, and returns the
// parsed answer unchanged (exchange::ask_info, the one client of /info). A
// status outside 2xx, a body that is not UTF-8 or not JSON (an
// exchange::InfoFailure), or a transport failure throws (texts above).
[[nodiscard]] Json info(const Json& request, std::string_view network = "mainnet");

// The market snapshot of one perp, keys in this order:
//   coin (text, as asked), mark (markPx, else midPx, else 0.0), funding,
//   open_interest (numbers, 0.0 when missing), max_leverage (whole, 1 when
//   missing), sz_decimals (whole, 4 when missing).
// A field is missing when absent, null, false, the number 0 or an empty text;
// any other text must be a decimal number ("0.0" gives 0). Numbers are
// doubles; whole-number fields take a JSON number cut toward zero or a text
// of digits. A coin the book does not list (case-sensitive) throws
// "{coin} is not a perp on this book".
[[nodiscard]] Json snapshot(std::string_view coin, std::string_view network = "mainnet");

// The exchange's candle list for the coin and interval from start_ms
// (milliseconds since the Unix epoch) with endTime 0, unchanged. An answer
// that is not a list throws.
[[nodiscard]] Json candles(std::string_view coin, std::string_view interval, std::int64_t start_ms,
                           std::string_view network = "mainnet");

// The 1-hour candles of the `hours` hours before now_ms (milliseconds since
// the Unix epoch), as a list of {"t": open time in milliseconds (whole),
// "o", "h", "l", "c": doubles}, oldest first. Reads the candle list like
// `candles` with interval "1h"; a candle that is not a record, lacks one of
// these fields or holds one that is not a number throws (texts above).
[[nodiscard]] Json hourly_candles(std::string_view coin, int hours, std::int64_t now_ms,
                                  std::string_view network = "mainnet");

// The account summary of an address, keys in this order:
//   equity (marginSummary.accountValue, 0.0 when missing),
//   positions (one record per assetPositions item, in order: coin (unchanged,
//   null when absent), size (szi), entry (entryPx), upnl (unrealizedPnl),
//   numbers, 0.0 when missing).
// Same missing and number rules as the snapshot. One clearinghouseState
// request, read by market::read_account_summary (exchange/account_summary.h).
[[nodiscard]] Json account(std::string_view address, std::string_view network);

// The account summary with what a person watching positions needs, one
// clearinghouseState request, keys in this order:
//   equity (as in account()),
//   positions (one record per assetPositions item, in order: coin, size,
//   entry as in account(), mark (positionValue / |size|), upnl as in
//   account(), liquidation (liquidationPx), leverage (leverage.value); mark,
//   liquidation and leverage are null when the exchange gives none or a
//   value that is not a number).
// Fails as account() does.
[[nodiscard]] Json positions(std::string_view address, std::string_view network);

// The most fills one userFillsByTime answer holds; a full answer means more
// may follow.
inline constexpr std::size_t FILLS_PAGE = 2000;

// Every fill of the account `user` on `network` from start_ms (milliseconds
// since the Unix epoch) to now, oldest first, each record as the exchange
// sent it (coin, px, sz, side, time, dir, closedPnl, fee, feeToken, oid, tid,
// cloid when present, ...). Reads userFillsByTime pages
//   {"type": "userFillsByTime", "user": user, "startTime": ms}
// and, while a page is full (FILLS_PAGE fills), the next one from the latest
// fill's time; a fill seen on an earlier page (same tid) is dropped. An
// answer that is not a list, a fill that is not a record or whose time is
// not a whole number throws (texts above), and so do more than 16 full pages
// in one read.
[[nodiscard]] Json user_fills(std::string_view network, std::string_view user, std::int64_t start_ms);

// The most funding payments one userFunding answer holds.
inline constexpr std::size_t FUNDING_PAGE = 500;

// Every funding payment of the account `user` on `network` from start_ms to
// now, oldest first, each as the exchange sent it ({"time", "hash", "delta":
// {"type": "funding", "coin", "usdc" (> 0 received, < 0 paid), "szi",
// "fundingRate", ...}}). Reads userFunding pages
//   {"type": "userFunding", "user": user, "startTime": ms}
// and, while a page is full, the next from the latest time; both bounds are
// inclusive, so a payment seen already (same time and coin) is dropped. An
// answer that is not a list, an item that is not a record or whose time is
// not a whole number throws as user_fills does, and so do more than 64 full
// pages.
[[nodiscard]] Json user_funding(std::string_view network, std::string_view user, std::int64_t start_ms);

// The account's mode as the exchange names it ("unifiedAccount",
// "portfolioMargin", "default", "disabled", "dexAbstraction", ...): one
// {"type": "userAbstraction", "user": address} request. An answer that is
// not a text throws.
[[nodiscard]] std::string user_abstraction(std::string_view address, std::string_view network);

// The `total` of the account's USDC in its spot balance: one
// {"type": "spotClearinghouseState", "user": address} request. No USDC entry
// gives 0.0 (the exchange leaves out empty balances); USDC is the entry whose
// coin is "USDC" or, without a coin, whose token is 0. Same shape and number
// rules as the account summary.
[[nodiscard]] double spot_usdc(std::string_view address, std::string_view network);

// The exchange's WebSocket address for a network: the API base with wss://
// for https:// (ws:// for http://) and the path /ws.
[[nodiscard]] std::string socket_url(std::string_view network);

}  // namespace varnel::market
