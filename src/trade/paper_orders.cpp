/*
 * Places paper market orders and reads the paper account, all against mainnet's live data.
 * read_market gathers the perp's listing, mid, book and funding rates. priced turns the mid into
 * the order's wire price and size, and the caller's before_post sees that order. fill_and_book
 * then clips a reduce-only size under the records lock, fills against the book, charges due
 * funding, books the fill and saves. The views load the book under the lock and price it with the
 * markets read from metaAndAssetCtxs, and charge_funding_now checks, reads rates unlocked, then
 * reloads and charges.
 */
#include "trade/paper_orders.h"

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>

#include "exchange/market.h"
#include "exchange/market_list.h"
#include "exchange/wire.h"
#include "platform/clock.h"
#include "records/paper_book.h"
#include "records/records_lock.h"

namespace varnel::paper {
namespace {

// Paper fills read mainnet, whatever network the settings name: its prices
// are the ones a person will trade at.
constexpr std::string_view PRICES = "mainnet";

// Any failure of the info read becomes NothingSent, so a failed read is a refusal before anything
// is booked.
Json ask(Json question) {
    try {
        return market::info(question, PRICES);
    } catch (const std::exception& e) {
        throw exchange::NothingSent(exchange::nothing_sent(e.what()));
    }
}

// An empty coin leaves "coin" out, as "meta" and "allMids" take none.
Json question(std::string_view type, std::string_view coin = {}) {
    Json q = Json::object();
    q["type"] = std::string(type);
    if (!coin.empty()) q["coin"] = std::string(coin);
    return q;
}

// Prices arrive as decimal text. Text or a JSON number is read, and anything else (null, a missing
// member) gives nothing.
std::optional<double> number_of(const Json& value) {
    if (value.is_string()) return read_decimal(value.get_ref<const std::string&>());
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
}

// What an order needs from the market: the perp, its size decimals, the mid
// and the levels it would take.
struct Market {
    std::uint32_t asset = 0;
    int sz_decimals = 0;
    double mid = 0.0;
    Json book;
    // Funding due on the positions before this fill changes them; empty when
    // it could not be read (it is charged at the next read instead).
    std::map<std::string, FundingRate, std::less<>> funding;
};

// The kept market list is tried first, and "meta" is read only when the coin is not kept. Size
// decimals outside 0 to 6, or a mid that is not a finite positive number, refuse the order.
Market read_market(std::string_view coin) {
    const std::string key = exchange::list_key(market::base_url(PRICES), PRICES);
    std::optional<exchange::Market> listed = exchange::kept_market(key, coin);
    if (!listed) listed = exchange::keep_list(key, ask(question("meta")), coin);
    if (!listed) throw exchange::NothingSent(std::string(coin) + " is not a perp on mainnet. Nothing was sent.");
    if (!listed->sz_decimals || *listed->sz_decimals < 0 || *listed->sz_decimals > 6) {
        exchange::fail_order_shape("the market list gives no usable size decimals for " + std::string(coin));
    }
    const Json mids = ask(question("allMids"));
    const std::optional<double> mid = number_of(member_of(mids, coin));
    if (!mid || !(*mid > 0) || !std::isfinite(*mid)) {
        throw exchange::NothingSent("The exchange has no mid price for " + std::string(coin) +
                                    " on mainnet. Nothing was sent.");
    }
    Json book = ask(question("l2Book", coin));
    Market market{listed->asset, *listed->sz_decimals, *mid, std::move(book), {}};
    // A failed funding read is swallowed: funding stays empty, so the fill charges nothing now and
    // the hours stay due for a later charge.
    try {
        market.funding = read_markets().funding;
    } catch (const std::exception&) {
    }
    return market;
}

exchange::Order priced(const Market& market, bool is_buy, double size, double slippage, bool reduce_only,
                       const std::string& cloid) {
    exchange::Order order;
    order.asset = market.asset;
    order.is_buy = is_buy;
    order.reduce_only = reduce_only;
    order.cloid = cloid;
    // Both wire conversions throw std::invalid_argument on a price or size they cannot write, and
    // that is turned into a refusal.
    try {
        order.price = exchange::price_wire(exchange::slippage_price(market.mid, is_buy, slippage, market.sz_decimals),
                                           market.sz_decimals);
        order.size = exchange::size_wire(size, market.sz_decimals);
    } catch (const std::invalid_argument& e) {
        throw exchange::NothingSent(e.what());
    }
    // Never sent, so it never expires: the order log's intent says so.
    order.nonce = static_cast<std::uint64_t>(epoch_ms());
    return order;
}

// A paper order id: unique within this run and after it, as the clock moves on.
std::int64_t next_oid() {
    // next is the clock, or one past the last id when the clock has not moved or went back. Two
    // calls within millisecond 1000 give 1000 and 1001. A failed compare_exchange_weak reloads
    // previous and retries, so racing threads never share an id.
    static std::atomic<std::int64_t> last{0};
    std::int64_t previous = last.load();
    std::int64_t next = 0;
    do {
        next = std::max<std::int64_t>(epoch_ms(), previous + 1);
    } while (!last.compare_exchange_weak(previous, next));
    return next;
}

// Fills the order against the book and books what filled; the answer as the exchange's.
Json fill_and_book(const Json& config, const Market& market, const exchange::Order& order, std::string_view coin, bool reduce_only) {
    // Limit and size are read back from the wire strings, so the fill uses exactly what
    // before_post saw. An unreadable size counts as 0, which fills nothing.
    const double limit = read_decimal(order.price).value_or(0.0);
    double size = read_decimal(order.size).value_or(0.0);
    const std::vector<Level> levels = levels_taken(market.book, order.is_buy, coin);
    // Held from load to save, so no other writer can change the book between the reduce-only check
    // and the booking.
    records::RecordsHold hold;
    Book book = load(config);
    if (reduce_only) {
        // Whatever happened since the size was read, a close never opens the other way.
        const Position* position = held(book, coin);
        // A reduce-only buy reduces only a short, and a sell only a long. A sell of 0.5 against a
        // long of 0.3 is cut to 0.3. With no position left the size is 0, and the answer is the
        // no-match error.
        const bool reduces = position && (position->size < 0) == order.is_buy;
        size = reduces ? std::min(size, std::fabs(position->size)) : 0.0;
    }
    const Fill done = fill(levels, order.is_buy, size, limit);
    const std::int64_t oid = next_oid();
    // The answer is built even when nothing filled. In that case the book is neither charged nor
    // saved.
    Json answer = exchange_answer(done, order.cloid, oid, market.sz_decimals);
    if (done.size > 0) {
        const std::int64_t now = epoch_ms();
        // The hours a position was open at its old size are paid at that size.
        (void)charge_funding(book, market.funding, now);
        const Position* before = held(book, coin);
        // The signed size before the fill, which fill_record lists as the start.
        const double start = before ? before->size : 0.0;
        const double realized = book_fill(book, coin, order.is_buy ? done.size : -done.size, done.avg_px, done.fee, now);
        keep_fill(book, fill_record(coin, order.is_buy, done, start, realized, oid, order.cloid, now), now);
        remember_fill(book, order.cloid, answer);
        save(book);
    }
    return answer;
}

}  // namespace

// The size is checked before any read, so a bad size costs no request.
Json market_open(const Json& config, std::string_view coin, bool is_buy, double size, double slippage, const exchange::Sending& sending) {
    if (!std::isfinite(size) || !(size > 0)) {
        throw exchange::NothingSent("The order size " + format_repr(size) + " is not a positive number. Nothing was sent.");
    }
    const Market market = read_market(coin);
    const exchange::Order order = priced(market, is_buy, size, slippage, false, sending.cloid);
    // before_post sees the order before anything is filled. If it throws, nothing is booked.
    if (sending.before_post) sending.before_post(market.mid, order);
    return fill_and_book(config, market, order, coin, false);
}

std::optional<Json> market_close(const Json& config, std::string_view coin, std::optional<double> size, double fraction, double slippage,
                                 double* sent_size, const exchange::Sending& sending) {
    // The fraction is checked only when no explicit size is given.
    if (!size && (!std::isfinite(fraction) || !(fraction > 0) || fraction > 1)) {
        throw exchange::NothingSent("The part of the position to close must be more than 0 and at most 1. Nothing was sent.");
    }
    std::optional<Close> close;
    {
        // The lock covers only this load and is released before the network reads. fill_and_book
        // checks the position again under its own hold.
        records::RecordsHold hold;
        close = close_of(load(config), coin, size, fraction);
    }
    if (!close) return std::nullopt;
    const Market market = read_market(coin);
    const exchange::Order order = priced(market, close->is_buy, close->size, slippage, true, sending.cloid);
    // The size after wire rounding, which is what fill_and_book starts from.
    if (sent_size) *sent_size = read_decimal(order.size).value_or(0.0);
    if (sending.before_post) sending.before_post(market.mid, order);
    return fill_and_book(config, market, order, coin, true);
}

Markets markets_of(const Json& meta_and_ctxs) {
    Markets markets;
    // The answer is [meta, ctxs], matched by index. A wrong shape gives empty maps rather than an
    // error.
    if (!meta_and_ctxs.is_array() || meta_and_ctxs.size() != 2) return markets;
    const Json& universe = member_of(meta_and_ctxs[0], "universe");
    const Json& ctxs = meta_and_ctxs[1];
    if (!universe.is_array() || !ctxs.is_array()) return markets;
    // Stops at the shorter list. Because emplace keeps the first entry, a repeated name keeps its
    // first figures.
    for (std::size_t i = 0; i < universe.size() && i < ctxs.size(); ++i) {
        const Json& name = member_of(universe[i], "name");
        if (!name.is_string()) continue;
        const std::string coin = name.get<std::string>();
        const auto mark = number_of(member_of(ctxs[i], "markPx"));
        const auto leverage = number_of(member_of(universe[i], "maxLeverage"));
        const auto rate = number_of(member_of(ctxs[i], "funding"));
        const auto oracle = number_of(member_of(ctxs[i], "oraclePx"));
        // A coin is left out of each map whose figure is missing or unusable. A funding rate needs
        // both a finite rate and a positive oracle.
        if (mark && *mark > 0) markets.marks.emplace(coin, *mark);
        if (leverage && *leverage > 0) markets.max_leverage.emplace(coin, *leverage);
        if (rate && oracle && std::isfinite(*rate) && *oracle > 0) markets.funding.emplace(coin, FundingRate{*rate, *oracle});
    }
    return markets;
}

Markets read_markets() { return markets_of(market::info(question("metaAndAssetCtxs"), PRICES)); }

double charge_funding_now(const Json& config) {
    {
        records::RecordsHold hold;
        // Checked first under the lock, so no market read is made when no hour is due.
        if (!funding_due_at(load(config), epoch_ms())) return 0.0;
    }
    const Markets markets = read_markets();
    records::RecordsHold hold;
    // Loaded again: a fill made meanwhile charged its position's hours already.
    Book book = load(config);
    const std::int64_t now = epoch_ms();
    if (!funding_due_at(book, now)) return 0.0;
    // Saved even when nothing was owed (a rate of 0): the hour is done with.
    const double charged = charge_funding(book, markets.funding, now);
    save(book);
    return charged;
}

Json summary_now(const Json& config) {
    const Markets markets = read_markets();
    Book book;
    {
        // A copy is loaded under the lock, and the summary is priced outside it.
        records::RecordsHold hold;
        book = load(config);
    }
    return summary(book, markets.marks, markets.max_leverage);
}

account::Reading reading_now(const Json& config) {
    account::Reading reading;
    reading.summary = summary_now(config);
    // Relies on summary always setting equity to a number.
    reading.equity = member_of(reading.summary, "equity").get<double>();
    return reading;
}

Json view_now(const Json& config) {
    const Json summary = summary_now(config);
    const account::Day day = today_now(config);
    Json out = Json::object();
    out["equity"] = summary["equity"];
    out["positions"] = summary["positions"];
    out["account_mode"] = "paper";
    out["account_mode_text"] =
        "This is the paper account: its trades fill at mainnet's live prices on this computer, and nothing is sent "
        "to the exchange.";
    out["realized_today"] = day.realized;
    out["fees_today"] = day.fees;
    out["realized_today_text"] = nullptr;
    return out;
}

account::Day today_now(const Json& config) {
    records::RecordsHold hold;
    return today(load(config), epoch_ms());
}

}  // namespace varnel::paper
