/*
 * Simulates exchange fills on a paper account held in a Book. `levels_taken` reads one side of a
 * book snapshot, and `fill` walks those levels up to the order's limit. `book_fill` applies the
 * result to the positions, the balance and the day's figures, and `fill_record` and
 * `exchange_answer` write it out in the exchange's record and answer shapes. Funding is charged
 * per whole UTC hour crossed. `summary` values the open positions against marks, with a
 * cross-margin liquidation estimate for each.
 */
#include "trade/paper_fill.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "exchange/wire.h"

namespace varnel::paper {
namespace {

// A level's number, given as a decimal text (or a number).
std::optional<double> level_number(const Json& level, const char* key) {
    // A decimal string is parsed by `read_decimal` and a JSON number is read as a double. Anything
    // else gives nothing, which `levels_taken` turns into a failure.
    const Json& value = member_of(level, key);
    if (value.is_string()) return read_decimal(value.get_ref<const std::string&>());
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
}

// Sizes closer than this to each other are the same size (float sums of
// decimal lots).
constexpr double SIZE_EPSILON = 1e-9;

// Finds the first position for the coin. `book_fill` adds a position only when this finds none, so
// fills keep one position per coin.
Position* held_mutable(Book& book, std::string_view coin) {
    for (Position& p : book.positions) {
        if (p.coin == coin) return &p;
    }
    return nullptr;
}

// Zero counts as -1 here. Callers only pass nonzero sizes, because a position that reaches flat is
// erased.
double direction(double size) { return size > 0 ? 1.0 : -1.0; }

// A new UTC day starts the day's figures again.
void roll_day(Book& book, std::int64_t now_ms) {
    // `roll_day` runs before the fee is added in `book_fill`, so the first fill of a new day
    // counts toward that day.
    const std::int64_t day = account::day_start_ms(now_ms);
    if (book.day_ms == day) return;
    book.day_ms = day;
    book.day_closed = 0.0;
    book.day_fees = 0.0;
}

}  // namespace

std::vector<Level> levels_taken(const Json& l2book, bool is_buy, std::string_view coin) {
    const Json& sides = member_of(l2book, "levels");
    // The book must be exactly two arrays. A buy walks the second one and a sell the first.
    if (!sides.is_array() || sides.size() != 2 || !sides[0].is_array() || !sides[1].is_array()) {
        throw std::runtime_error("The exchange's book for " + std::string(coin) +
                                 " is not two lists of levels. Nothing was traded.");
    }
    std::vector<Level> levels;
    for (const Json& level : sides[is_buy ? 1 : 0]) {
        const auto px = level_number(level, "px");
        const auto sz = level_number(level, "sz");
        // Each price must be positive and finite, and each size zero or more and finite. The
        // negated comparisons also reject NaN.
        if (!px || !sz || !(*px > 0) || !(*sz >= 0) || !std::isfinite(*px) || !std::isfinite(*sz)) {
            throw std::runtime_error("The exchange's book for " + std::string(coin) +
                                     " holds a level without a usable price and size. Nothing was traded.");
        }
        levels.push_back({*px, *sz});
    }
    return levels;
}

Fill fill(const std::vector<Level>& levels, bool is_buy, double size, double limit) {
    Fill result;
    // A size that is zero, negative or NaN gives an empty Fill.
    if (!(size > 0)) return result;
    double left = size;
    double notional = 0.0;
    for (const Level& level : levels) {
        if (left <= SIZE_EPSILON) break;
        // For example, with asks (100, 1) and (101, 2), a buy of 2 with limit 101 takes 1 at 100
        // and 1 at 101. That gives notional 201, an average of 100.5 and a fee of 201 × TAKER_FEE.
        if (is_buy ? level.px > limit : level.px < limit) break;  // the order's bound: the rest is cancelled
        const double taken = std::min(left, level.sz);
        notional += taken * level.px;
        result.size += taken;
        left -= taken;
    }
    // A fill below SIZE_EPSILON counts as no fill, which keeps the average from dividing by nearly
    // zero.
    if (result.size <= SIZE_EPSILON) return Fill{};
    result.avg_px = notional / result.size;
    result.fee = notional * TAKER_FEE;
    return result;
}

const Position* held(const Book& book, std::string_view coin) {
    for (const Position& p : book.positions) {
        if (p.coin == coin) return &p;
    }
    return nullptr;
}

double book_fill(Book& book, std::string_view coin, double signed_size, double px, double fee, std::int64_t now_ms) {
    // The fee is taken from the balance on every fill, whether it opens, adds to or closes a
    // position.
    roll_day(book, now_ms);
    book.fees += fee;
    book.day_fees += fee;
    book.balance -= fee;
    Position* position = held_mutable(book, coin);
    if (!position) {
        book.positions.push_back(Position{std::string(coin), signed_size, px, now_ms});
        return 0.0;
    }
    if (direction(position->size) == direction(signed_size)) {
        const double total = position->size + signed_size;
        // Adding to a position averages the entry by size. +1 at 100 plus +1 at 110 gives +2 at
        // 105.
        position->entry = (position->entry * position->size + px * signed_size) / total;
        position->size = total;
        return 0.0;
    }
    const double closed = std::min(std::fabs(signed_size), std::fabs(position->size));
    // For example, +2 at 100 sold by 3 at 110 closes 2 for (110 − 100) × 2 × 1 = 20. The remaining
    // −1 then opens short at 110.
    const double result = (px - position->entry) * closed * direction(position->size);
    book.realized += result;
    book.day_closed += result;
    book.balance += result;
    const double left = position->size + signed_size;
    if (std::fabs(left) <= SIZE_EPSILON) {
        // A position that lands within SIZE_EPSILON of flat is removed rather than kept at a float
        // remainder.
        std::erase_if(book.positions, [&](const Position& p) { return p.coin == coin; });
    } else if (direction(left) == direction(position->size)) {
        position->size = left;
    } else {
        // Past flat: what is left opens the other way at this price.
        position->size = left;
        position->entry = px;
        position->funded_ms = now_ms;
        // The reversed position starts its funding clock and its funding total afresh.
        position->funding = 0.0;
    }
    // Returns the realized result of this fill; it is 0 when the fill only opened or added.
    return result;
}

Json fill_record(std::string_view coin, bool is_buy, const Fill& fill, double start, double closed_pnl,
                 std::int64_t oid, std::string_view cloid, std::int64_t now_ms) {
    Json record = Json::object();
    record["coin"] = std::string(coin);
    record["px"] = fill.avg_px;
    record["sz"] = fill.size;
    // "B" marks a buy and "A" a sell. An empty cloid is written as null.
    record["side"] = is_buy ? "B" : "A";
    record["time"] = now_ms;
    record["startPosition"] = start;
    record["closedPnl"] = closed_pnl;
    record["fee"] = fill.fee;
    record["feeToken"] = "USDC";
    record["oid"] = oid;
    record["cloid"] = cloid.empty() ? Json(nullptr) : Json(std::string(cloid));
    return record;
}

account::Day today(const Book& book, std::int64_t now_ms) {
    // The day's figures are reset only by a fill. A book with no fill yet today therefore gives an
    // empty Day instead of yesterday's figures.
    if (book.day_ms != account::day_start_ms(now_ms)) return {};
    // The first figure is the day's closed results net of the day's fees.
    return account::Day{book.day_closed - book.day_fees, book.day_closed, book.day_fees};
}

std::optional<Close> close_of(const Book& book, std::string_view coin, std::optional<double> size, double fraction) {
    const Position* position = held(book, coin);
    if (!position) return std::nullopt;
    const double whole = std::fabs(position->size);
    // A given size is taken as its absolute value; otherwise `fraction` of the held size is used.
    // Either is capped at the held size. The flag is true when the held size is negative.
    const double wanted = size ? std::fabs(*size) : whole * fraction;
    return Close{position->size < 0, std::min(wanted, whole)};
}

double funding_due(double size, const FundingRate& rate, std::int64_t hours) {
    if (hours <= 0) return 0.0;
    // A positive result is paid by the position. A long with a positive rate pays, and a short
    // with a positive rate receives.
    return size * rate.oracle * rate.rate * static_cast<double>(hours);
}

double charge_funding(Book& book, const std::map<std::string, FundingRate, std::less<>>& rates, std::int64_t now_ms) {
    double charged = 0.0;
    for (Position& p : book.positions) {
        const auto rate = rates.find(p.coin);
        if (rate == rates.end()) continue;
        // Hours are whole UTC hour boundaries crossed since the last charge. A charge at 10:59:59
        // followed by a check at 11:00:01 gives 1.
        const std::int64_t hours = now_ms / HOUR_MS - p.funded_ms / HOUR_MS;
        if (hours <= 0) continue;
        const double due = funding_due(p.size, rate->second, hours);
        charged += due;
        p.funding += due;
        // Moving `funded_ms` to now keeps the same hours from being charged twice.
        p.funded_ms = now_ms;
        // The payment is recorded with usdc as −due, from the account's side.
        keep_payment(book,
                     Json{{"time", now_ms},
                          {"delta", Json{{"type", "funding"}, {"coin", p.coin}, {"usdc", -due}, {"szi", p.size},
                                         {"fundingRate", rate->second.rate}}}},
                     now_ms);
    }
    book.funding += charged;
    book.balance -= charged;
    return charged;
}

bool funding_due_at(const Book& book, std::int64_t now_ms) {
    // Uses the same hour-boundary test as `charge_funding`, but needs no rates.
    return std::any_of(book.positions.begin(), book.positions.end(),
                       [&](const Position& p) { return now_ms / HOUR_MS > p.funded_ms / HOUR_MS; });
}

// Positive when a long's mark is above its entry, or a short's mark is below.
double unrealized(const Position& position, double mark) { return (mark - position.entry) * position.size; }

// Positions without a mark add nothing to equity.
double equity(const Book& book, const std::map<std::string, double, std::less<>>& marks) {
    double total = book.balance;
    for (const Position& p : book.positions) {
        const auto mark = marks.find(p.coin);
        if (mark != marks.end()) total += unrealized(p, mark->second);
    }
    return total;
}

std::optional<double> liquidation(double size, double entry, double collateral, double max_leverage) {
    if (size == 0.0 || !(entry > 0) || !(max_leverage > 0) || !std::isfinite(collateral)) return std::nullopt;
    const double m = 1.0 / (2.0 * max_leverage);
    const double dir = direction(size);
    const double amount = std::fabs(size);
    // For example, size 1 at entry 100 with collateral 10 and max leverage 10: m = 0.05, and liq =
    // 100 − (10 − 5) / 0.95 ≈ 94.74.
    const double liq = entry - (dir * (collateral - amount * entry * m)) / amount / (1.0 - m * dir);
    // A non-positive or non-finite result, such as a long whose collateral covers a fall to zero,
    // gives nothing.
    if (!(liq > 0) || !std::isfinite(liq)) return std::nullopt;
    return liq;
}

Json summary(const Book& book, const std::map<std::string, double, std::less<>>& marks,
             const std::map<std::string, double, std::less<>>& max_leverage) {
    Json rows = Json::array();
    for (const Position& p : book.positions) {
        const auto mark = marks.find(p.coin);
        const auto largest = max_leverage.find(p.coin);
        Json row = Json::object();
        row["coin"] = p.coin;
        row["size"] = p.size;
        row["entry"] = p.entry;
        row["mark"] = mark != marks.end() ? Json(mark->second) : Json(nullptr);
        row["upnl"] = mark != marks.end() ? unrealized(p, mark->second) : 0.0;
        // Cross margin: the other positions' results count toward this one's collateral.
        double collateral = book.balance;
        for (const Position& other : book.positions) {
            const auto other_mark = marks.find(other.coin);
            if (other.coin != p.coin && other_mark != marks.end()) collateral += unrealized(other, other_mark->second);
        }
        std::optional<double> liq;
        // Without a maximum leverage for the coin, no liquidation estimate is made.
        if (largest != max_leverage.end()) liq = liquidation(p.size, p.entry, collateral, largest->second);
        row["liquidation"] = liq ? Json(*liq) : Json(nullptr);
        // Leverage is always written as null.
        row["leverage"] = nullptr;
        // The margin a position holds at the market's largest leverage, the
        // same initial margin the liquidation estimate counts from.
        const Json value = mark != marks.end() ? Json(std::fabs(p.size) * mark->second) : Json(nullptr);
        const Json margin = value.is_number() && largest != max_leverage.end() && largest->second > 0
                                ? Json(value.get<double>() / largest->second)
                                : Json(nullptr);
        row["value"] = value;
        row["margin"] = margin;
        // As the exchange counts its return on equity: over the margin at the entry price.
        const double opened_with =
            largest != max_leverage.end() && largest->second > 0 ? std::fabs(p.size) * p.entry / largest->second : 0.0;
        // For example, +2 at 100 marked at 110 with max leverage 10 has upnl 20 over an opening
        // margin of 20, so the return is 1.0.
        row["return_on_margin"] =
            mark != marks.end() && opened_with > 0 ? Json(row["upnl"].get<double>() / opened_with) : Json(nullptr);
        row["funding_since_open"] = p.funding;
        rows.push_back(std::move(row));
    }
    Json record = Json::object();
    record["equity"] = equity(book, marks);
    record["positions"] = std::move(rows);
    return record;
}

Json exchange_answer(const Fill& fill, std::string_view cloid, std::int64_t oid, int sz_decimals) {
    Json status = Json::object();
    if (fill.size > 0) {
        Json filled = Json::object();
        // The size is rounded to the market's size decimals before it is written. With 2 decimals,
        // 1.23456 becomes 1.23.
        filled["totalSz"] = exchange::float_to_wire(std::round(fill.size * std::pow(10.0, sz_decimals)) / std::pow(10.0, sz_decimals));
        // The average of several levels has more decimals than a price may; it is what was paid.
        filled["avgPx"] = format_repr(fill.avg_px);
        filled["oid"] = oid;
        if (!cloid.empty()) filled["cloid"] = std::string(cloid);
        status["filled"] = std::move(filled);
    } else {
        // With no fill, the status holds this error text instead of a "filled" entry.
        status["error"] = "Order could not immediately match against any resting orders.";
    }
    Json answer = Json::object();
    answer["status"] = "ok";
    answer["response"] = Json{{"type", "order"}, {"data", Json{{"statuses", Json::array({status})}}}};
    return answer;
}

}  // namespace varnel::paper
