#pragma once
// The one reader of the account summary the exchange answers to
// {"type": "clearinghouseState", "user": address}: the account's perpetual
// equity (marginSummary.accountValue) and its positions (assetPositions, each
// item's "position" record). The market data client's account and positions
// reads and the order client's close all read the answer here, by the missing
// and number rules of exchange/answer_fields.h. Pure; safe from any thread.
//
// Failures are std::runtime_error with the sentences of answer_fields.h:
//   "The exchange's answer has an unexpected shape: the account summary is not a record."
//   "... marginSummary is not a record." / "... assetPositions is not a list."
//   "... an assetPositions item is not a record." / "... a position is not a record."
//   "The exchange's answer holds szi \"abc\", which is not a number." (szi, entryPx,
//   unrealizedPnl, accountValue)
#include <string_view>
#include <vector>

#include "platform/json_text.h"

namespace varnel::market {

// The question: {"type": "clearinghouseState", "user": address}, in this order.
[[nodiscard]] Json account_question(std::string_view address);

// One item of assetPositions.
struct Position {
    Json coin;           // the position's coin as sent (a text, or whatever else); null when absent
    double size = 0.0;   // szi, signed: positive long, negative short
    double entry = 0.0;  // entryPx
    double upnl = 0.0;   // unrealizedPnl
    Json mark;           // positionValue / |size| (the exchange values a position at the mark), or null
    Json liquidation;    // liquidationPx, or null
    Json leverage;       // leverage.value, or null
    // Read with the position, each null when missing or not a number:
    Json value;               // positionValue: the position's worth at the mark, in dollars
    Json margin;              // marginUsed, in dollars
    Json return_on_margin;    // returnOnEquity: the unrealized result over the margin, 0.1 = 10 %
    Json funding_since_open;  // cumFunding.sinceOpen, in dollars, with the exchange's sign (paid > 0)
};

struct AccountSummary {
    double equity = 0.0;  // marginSummary.accountValue; a missing marginSummary counts as an empty record
    std::vector<Position> positions;  // in the answer's order; a missing assetPositions gives none
};

// The whole answer: size, entry, upnl and equity 0.0 when missing; mark,
// liquidation and leverage null when missing or not numbers. The first
// failure in the answer's order is raised (marginSummary's shape first, its
// accountValue last).
[[nodiscard]] AccountSummary read_account_summary(const Json& answer);

// The signed size of the first position whose coin is the text `coin`, 0.0
// when there is none. Reads only what that needs: the answer's record and
// list shapes and that position's szi, so a bad figure elsewhere does not
// stand in the way of a close.
[[nodiscard]] double held_size(const Json& answer, std::string_view coin);

// The account summary record of market::account: equity, positions of
// {coin, size, entry, upnl}.
[[nodiscard]] Json account_record(const AccountSummary& summary);

// The record of market::positions: equity, positions of {coin, size, entry,
// mark, upnl, liquidation, leverage, value, margin, return_on_margin,
// funding_since_open}.
[[nodiscard]] Json positions_record(const AccountSummary& summary);

}  // namespace varnel::market
