#pragma once
// The paper account's arithmetic, all pure: a market order filled against
// the exchange's book as an immediate-or-cancel order would be, the fill
// booked into the paper account, hourly funding, and the figures the
// positions view shows (unrealized results, equity, estimated liquidation).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/account.h"
#include "platform/json_text.h"
#include "records/paper_book.h"

namespace varnel::paper {

// The exchange's base tier (no volume, staking or referral discount): a
// market order takes liquidity.
inline constexpr double TAKER_FEE = 0.00045;
inline constexpr std::int64_t HOUR_MS = 3'600'000;

struct Level {
    double px = 0.0;
    double sz = 0.0;
};

struct Fill {
    double size = 0.0;    // what filled; 0 when nothing did
    double avg_px = 0.0;  // the size-weighted price of what filled
    double fee = 0.0;     // TAKER_FEE of the filled notional
};

// The levels a buy takes (the asks) or a sell takes (the bids), best first,
// from an l2Book answer ({"levels": [bids, asks]}, px and sz as texts).
// Throws std::runtime_error("The exchange's book for {coin} ...") when the
// answer has no such levels.
[[nodiscard]] std::vector<Level> levels_taken(const Json& l2book, bool is_buy, std::string_view coin);

// Walks the levels from the best for `size`, never past `limit` (a buy takes
// no ask above it, a sell no bid below it); what the book does not hold
// within the limit is not filled, as with an immediate-or-cancel order.
[[nodiscard]] Fill fill(const std::vector<Level>& levels, bool is_buy, double size, double limit);

// The position in `coin`, or nothing.
[[nodiscard]] const Position* held(const Book& book, std::string_view coin);

// Books a fill: `signed_size` above 0 bought, below 0 sold. Adding to a
// position moves its entry to the size-weighted average; reducing it realizes
// (price - entry) × the closed size for a long (the other way for a short);
// a sell larger than a long flips it, the rest opening at the fill's price.
// The fee leaves the balance. Returns the realized result of the fill.
double book_fill(Book& book, std::string_view coin, double signed_size, double px, double fee, std::int64_t now_ms);

// The fill as the exchange lists an account's fills (Book::fills): `start`
// the position's signed size before it, `closed_pnl` what book_fill
// realized.
[[nodiscard]] Json fill_record(std::string_view coin, bool is_buy, const Fill& fill, double start, double closed_pnl,
                               std::int64_t oid, std::string_view cloid, std::int64_t now_ms);

// Today's realized result of the paper account at now_ms (UTC days), as the
// daily loss stop counts the exchange's fills: closed results less fees.
[[nodiscard]] account::Day today(const Book& book, std::int64_t now_ms);

// What a reduce-only close may send: at most the held size, on the side
// that reduces it; nothing when the account holds none.
struct Close {
    bool is_buy = false;
    double size = 0.0;
};
[[nodiscard]] std::optional<Close> close_of(const Book& book, std::string_view coin, std::optional<double> size,
                                            double fraction);

// The market's funding now: the hourly rate and the oracle price it is paid on.
struct FundingRate {
    double rate = 0.0;
    double oracle = 0.0;
};

// Funding for `hours` on a position of signed `size`: size × oracle × rate
// per hour; above 0 the position pays (a long at a positive rate), below 0 it
// receives.
[[nodiscard]] double funding_due(double size, const FundingRate& rate, std::int64_t hours);

// Charges each position for every whole hour (on the hour, as the exchange
// does) that passed since it was last charged, at the rate known now; a coin
// without a known rate waits. Each charge is kept among the book's payments
// (keep_payment). Returns the total charged.
double charge_funding(Book& book, const std::map<std::string, FundingRate, std::less<>>& rates, std::int64_t now_ms);

// Whether some position has a whole hour (on the hour) not yet charged at now_ms.
[[nodiscard]] bool funding_due_at(const Book& book, std::int64_t now_ms);

// Unrealized result of one position at `mark`.
[[nodiscard]] double unrealized(const Position& position, double mark);

// Balance plus the unrealized results of the positions with a known mark.
[[nodiscard]] double equity(const Book& book, const std::map<std::string, double, std::less<>>& marks);

// The estimated liquidation price by the rule the proposal's view uses
// (cross margin; maintenance margin half the initial margin at the market's
// largest leverage): entry − dir × (collateral − |size| × entry × m) / |size|
// / (1 − m × dir), m = 1 / (2 × max_leverage). Nothing when it is not above 0
// or the inputs are unusable.
[[nodiscard]] std::optional<double> liquidation(double size, double entry, double collateral, double max_leverage);

// The positions view's rows for the paper account, as market::positions
// gives them for the exchange's ({coin, size, entry, mark, upnl,
// liquidation, leverage, value, margin, return_on_margin,
// funding_since_open}), and the summary {equity, positions}. Leverage is
// null (a paper position has none set); value is |size| × mark; margin the
// value over the market's largest leverage, as the liquidation estimate
// counts it; return_on_margin upnl over the margin at the entry price (as
// the exchange counts its return on equity); funding_since_open what the
// position paid since it opened (paid > 0, the exchange's sign). Marks and
// largest leverages by coin; a coin without a mark shows null for the
// figures that need one.
[[nodiscard]] Json summary(const Book& book, const std::map<std::string, double, std::less<>>& marks,
                           const std::map<std::string, double, std::less<>>& max_leverage);

// The answer the exchange gives to a market order, for a paper fill:
// {"status": "ok", "response": {"type": "order", "data": {"statuses":
// [{"filled": {"totalSz", "avgPx", "oid", "cloid"}}]}}}, or, when nothing
// filled, the status {"error": "Order could not immediately match against any
// resting orders."}.
[[nodiscard]] Json exchange_answer(const Fill& fill, std::string_view cloid, std::int64_t oid, int sz_decimals);

}  // namespace varnel::paper
