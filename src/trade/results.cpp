/*
 * Builds the account's closed trades over the results window from the exchange's fills and funding
 * payments, or from the paper book's, and adds an R multiple where the journal holds a stop. read
 * picks paper or live, starts both exchange reads at once and hands their lists to answer_of.
 * answer_of reads the journal, calls _closed_trades and sums the results. _closed_trades walks the
 * fills in order with one open Trade per coin, closes it when the position goes flat or flips, and
 * trade_record turns each closed Trade into its record. Read failures become sentences in the
 * answer; only a missing account address throws.
 */
#include "trade/results.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <map>
#include <stdexcept>
#include <vector>

#include "exchange/answer_fields.h"
#include "exchange/market.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "records/journal.h"
#include "records/paper_book.h"
#include "records/records_lock.h"
#include "records/store.h"

namespace varnel::results {
namespace {

// Below this a position counts as flat: sizes are sums of decimal texts.
constexpr double FLAT = 1e-9;

// A missing field gives 0.0; a runtime_error from number_field gives 0.0 as well.
double figure(const Json& record, const char* key) {
    try {
        return market::number_field(record, key, 0.0);
    } catch (const std::runtime_error&) {
        return 0.0;  // one odd figure must not hide the other trades
    }
}

std::string text_or_empty(const Json& record, const char* key) {
    const Json& value = member_of(record, key);
    return value.is_string() ? value.get<std::string>() : "";
}

// The journal's stop for each order id that its entries' exchange answers
// name: an entry's "stop on this computer: {n}" line and its "'oid': {n}".
std::map<std::string, double> journal_stops(std::string_view text) {
    std::map<std::string, double> stops;
    std::size_t at = 0;
    while (at < text.size()) {
        // The search starts at at + 1 so that the "\n## " opening the current entry is not matched
        // again. Text before the first such header forms an entry of its own.
        std::size_t next = text.find("\n## ", at + 1);
        if (next == std::string_view::npos) next = text.size();
        const std::string_view entry = text.substr(at, next - at);
        at = next;
        constexpr std::string_view STOP = "\nstop on this computer: ";
        const std::size_t s = entry.find(STOP);
        if (s == std::string_view::npos) continue;
        // When the stop is on the entry's last line, line_end is npos, so the length passed to
        // substr is huge and substr stops at the entry's end.
        const std::size_t line_end = entry.find('\n', s + 1);
        const auto stop = read_decimal(trim_unicode_space(entry.substr(s + STOP.size(), line_end - s - STOP.size())));
        // An unreadable or zero stop adds no oid, so no trade gets an R multiple from that entry.
        if (!stop || *stop == 0) continue;
        constexpr std::string_view OID = "'oid': ";
        // Every oid named in the entry maps to this one stop. A later entry naming the same oid
        // overwrites it.
        for (std::size_t o = entry.find(OID); o != std::string_view::npos; o = entry.find(OID, o + 1)) {
            std::size_t end = o + OID.size();
            while (end < entry.size() && entry[end] >= '0' && entry[end] <= '9') ++end;
            // Only a run of digits counts; "'oid': " followed by anything else is skipped.
            if (end > o + OID.size()) stops[std::string(entry.substr(o + OID.size(), end - o - OID.size()))] = *stop;
        }
    }
    return stops;
}

// A failure's sentence inside another: its final stop dropped.
std::string exchange_words(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

// One trade on one coin. open_qty and open_value add up the fills that open or add, for a
// size-weighted entry; close_qty and close_value do the same for the exit. opening_oids are the
// keys looked up among the journal's stops.
struct Trade {
    std::string coin;
    bool is_long = true;
    Json opened;
    std::int64_t closed = 0;
    double size = 0, open_qty = 0, open_value = 0, close_qty = 0, close_value = 0, pnl = 0, fees = 0;
    std::vector<std::string> opening_oids;
};

Json trade_record(const Trade& t, const Json& funding, const std::map<std::string, double>* stops) {
    Json out = Json::object();
    out["coin"] = t.coin;
    out["side"] = t.is_long ? "long" : "short";
    out["opened"] = t.opened;
    out["closed"] = t.closed;
    out["size"] = t.size;
    // Example: 1 bought at 100 and 3 at 104 gives (100 + 312) / 4 = 103.
    const Json entry = t.open_qty > 0 ? Json(t.open_value / t.open_qty) : Json(nullptr);
    out["entry"] = entry;
    out["exit"] = t.close_qty > 0 ? Json(t.close_value / t.close_qty) : Json(nullptr);
    out["pnl"] = t.pnl;
    out["fees"] = t.fees;
    Json paid = nullptr;
    if (funding.is_array()) {
        // A trade opened before the window counts every payment read before it closed.
        const std::int64_t from = t.opened.is_number() ? t.opened.get<std::int64_t>() : INT64_MIN;
        double sum = 0;
        for (const Json& payment : funding) {
            const std::int64_t time = member_of(payment, "time").is_number() ? member_of(payment, "time").get<std::int64_t>() : 0;
            const Json& delta = member_of(payment, "delta");
            // A payment timed exactly at opened or at closed counts.
            if (time < from || time > t.closed || text_or_empty(delta, "coin") != t.coin) continue;
            sum += figure(delta, "usdc");
        }
        paid = sum;
    }
    out["funding"] = paid;
    // Null funding adds nothing, so the result leaves funding out.
    const double result = t.pnl - t.fees + (paid.is_number() ? paid.get<double>() : 0.0);
    out["result"] = result;
    Json stop = nullptr;
    if (stops) {
        // The first opening oid that has a journal stop supplies the stop.
        for (const std::string& oid : t.opening_oids) {
            if (const auto it = stops->find(oid); it != stops->end()) {
                stop = it->second;
                break;
            }
        }
    }
    out["stop"] = stop;
    Json r = nullptr;
    if (stop.is_number() && entry.is_number()) {
        // Example: entry 100, stop 95, open_qty 2 gives a risk of 10; a result of 25 gives r =
        // 2.5. For a trade opened before the window, open_qty holds only the adds seen in it.
        const double risk = std::fabs(entry.get<double>() - stop.get<double>()) * t.open_qty;
        // A zero risk leaves r null. This happens when the stop equals the entry.
        if (risk > 0) r = result / risk;
    }
    out["r"] = r;
    return out;
}

}  // namespace

Json _closed_trades(const Json& fills, const Json& funding, std::optional<std::string_view> journal) {
    std::optional<std::map<std::string, double>> stops;
    if (journal) stops = journal_stops(*journal);
    std::map<std::string, Trade> open;
    std::vector<Trade> done;
    // Fills that are not an array give an empty list, so the journal parsed above is not used.
    if (!fills.is_array()) return Json::array();
    for (const Json& fill : fills) {
        const std::string coin = text_or_empty(fill, "coin");
        const double px = figure(fill, "px");
        const double sz = std::fabs(figure(fill, "sz"));
        // Only side "B" adds to the position; any other side value reduces it.
        const double signed_size = text_or_empty(fill, "side") == "B" ? sz : -sz;
        const double start = figure(fill, "startPosition");
        // The position after this fill, with start taken from the exchange and not from earlier
        // fills.
        const double end = start + signed_size;
        const Json& time_field = member_of(fill, "time");
        const std::int64_t time = time_field.is_number() ? time_field.get<std::int64_t>() : 0;
        const Json& oid = member_of(fill, "oid");
        // A non-string oid is dumped as JSON text, so a numeric oid matches the digit keys that
        // journal_stops reads.
        const std::string oid_text = oid.is_null() ? "" : (oid.is_string() ? oid.get<std::string>() : dump_line(oid));

        auto it = open.find(coin);
        if (it == open.end()) {
            Trade t;
            t.coin = coin;
            // A first fill that does not start from flat belongs to a trade opened before the window.
            t.opened = std::fabs(start) < FLAT ? Json(time) : Json(nullptr);
            // A trade already open when the window starts takes its side from the sign of its
            // starting position.
            t.is_long = std::fabs(start) < FLAT ? signed_size > 0 : start > 0;
            it = open.emplace(coin, std::move(t)).first;
        }
        Trade& t = it->second;
        // A flip must cross from beyond FLAT on one side to beyond FLAT on the other; ending flat
        // is a close, not a flip.
        const bool flips = (start > FLAT && end < -FLAT) || (start < -FLAT && end > FLAT);
        // A fill that moves the position away from the trade's side counts as closing, even when
        // it only reduces the position.
        const bool adds = (signed_size > 0) == t.is_long && !flips;
        // Example: start 2, sell 5, end -3. Here 2 closes the long, and the long trade records 2
        // at px as its exit.
        const double closing = flips ? std::fabs(start) : sz;
        if (adds) {
            t.open_qty += sz;
            t.open_value += px * sz;
            if (!oid_text.empty()) t.opening_oids.push_back(oid_text);
        } else {
            t.close_qty += closing;
            t.close_value += px * closing;
        }
        // On a flip, the whole fill's closedPnl and fee go to the trade it closes; the next trade
        // starts with zero pnl and fees.
        t.pnl += figure(fill, "closedPnl");
        const std::string token = text_or_empty(fill, "feeToken");
        // Fees paid in any token other than USDC are left out of fees.
        if (token.empty() || token == "USDC") t.fees += figure(fill, "fee");
        // On a flip, the closing trade's largest position is measured from start, not from the
        // opposite-side end.
        t.size = std::max(t.size, std::fabs(flips ? start : end));
        if (std::fabs(end) < FLAT || flips) {
            t.closed = time;
            // t is moved out before the map entry is erased, and it is not used after this.
            done.push_back(std::move(t));
            open.erase(it);
            if (flips) {
                Trade next;
                next.coin = coin;
                next.opened = time;
                next.is_long = end > 0;
                next.size = std::fabs(end);
                next.open_qty = std::fabs(end);
                next.open_value = px * std::fabs(end);
                // The flipping fill's oid also opens the next trade, so the journal stop of that
                // order can apply to it.
                if (!oid_text.empty()) next.opening_oids.push_back(oid_text);
                open.emplace(coin, std::move(next));
            }
        }
    }
    Json trades = Json::array();
    // Without a journal the pointer is null and every stop and r stays null.
    for (const Trade& t : done) trades.push_back(trade_record(t, funding, stops ? &*stops : nullptr));
    return trades;
}

namespace {

// The journal's text; nothing, with the reason among the failures, when it
// cannot be read.
std::optional<std::string> journal_or_failure(Json& failures) {
    try {
        return journal::read();
    } catch (const std::exception& e) {
        failures.push_back("The journal could not be read (" + exchange_words(e.what()) +
                           "), so no trade has an R multiple.");
        return std::nullopt;
    }
}

Json answer_of(const std::string& network, std::int64_t since, const Json& fills, const Json& funding,
               Json failures, bool paper) {
    // A journal failure is added to the failures before the trades are built, and only removes the
    // R multiples.
    const std::optional<std::string> journal_text = journal_or_failure(failures);
    const std::optional<std::string_view> journal_view =
        journal_text ? std::optional<std::string_view>(*journal_text) : std::nullopt;
    Json answer = Json::object();
    answer["network"] = network;
    answer["since"] = since;
    answer["read_at"] = epoch_ms();
    answer["trades"] = _closed_trades(fills, funding, journal_view);
    double total = 0;
    for (Json& t : answer["trades"]) {
        // trade_record always sets a numeric result, so get<double> does not meet a null here.
        total += t["result"].get<double>();
        if (paper) t["paper"] = true;
    }
    answer["total"] = total;
    answer["failures"] = std::move(failures);
    return answer;
}

// The paper account's own fills and funding payments, read as the exchange's.
Json read_paper(const Json& config, const std::string& network, std::int64_t since) {
    Json failures = Json::array();
    Json fills = Json::array();
    Json payments = Json::array();
    try {
        paper::Book book;
        {
            // The records hold covers only the loading of the book; the filtering below works on
            // the loaded copy.
            const records::RecordsHold held;
            book = paper::load(config);
        }
        const auto recent = [since](const Json& r) {
            const Json& time = member_of(r, "time");
            return time.is_number() && time.get<std::int64_t>() >= since;
        };
        for (const Json& fill : book.fills) {
            if (recent(fill)) fills.push_back(fill);
        }
        for (const Json& payment : book.payments) {
            if (recent(payment)) payments.push_back(payment);
        }
    } catch (const std::exception& e) {
        // A failure leaves fills and payments empty, so the answer has no trades and a total of 0.
        failures.push_back(e.what());  // its sentence says how to mend it
    }
    return answer_of(network, since, fills, payments, std::move(failures), true);
}

}  // namespace

Json read() {
    const store::Loaded loaded = store::load();
    const std::string network = store::network_of(loaded.config);
    // Fills and payments timed at or after since are kept.
    const std::int64_t since = epoch_ms() - WINDOW_MS;
    if (paper::enabled(loaded.config)) return read_paper(loaded.config, network, since);
    const Json& address_field = member_of(loaded.config, "account_address");
    const std::string address = address_field.is_string() ? trim_unicode_space(address_field.get<std::string>()) : "";
    if (address.empty()) throw std::runtime_error("Add your account address to see your results.");

    // One round: both reads leave together, and each failure is kept apart.
    auto fills = std::async(std::launch::async, [&] {
        name_this_thread("results-fills");
        return market::user_fills(network, address, since);
    });
    auto funding = std::async(std::launch::async, [&] {
        name_this_thread("results-funding");
        return market::user_funding(network, address, since);
    });
    Json failures = Json::array();
    Json fill_list = Json::array();
    // A funding failure leaves null, which makes each trade's funding null. A fills failure leaves
    // the empty array, which gives no trades.
    Json funding_list = nullptr;
    try {
        fill_list = fills.get();
    } catch (const std::exception& e) {
        failures.push_back("The account's fills on " + network + " could not be read (" +
                           exchange_words(e.what()) + "), so no trades are shown. Try again in a minute.");
    }
    try {
        funding_list = funding.get();
    } catch (const std::exception& e) {
        failures.push_back("The account's funding payments on " + network + " could not be read (" +
                           exchange_words(e.what()) + "), so the results leave funding out.");
    }
    return answer_of(network, since, fill_list, funding_list, std::move(failures), false);
}

}  // namespace varnel::results
