/*
 * Reads an account's mode, equity and today's realized result from the exchange, and writes the
 * notes about them. A process-wide map under its own mutex keeps each account's mode per address
 * and API base for MODE_KEPT. While an entry is fresh, read skips the mode request, and also the
 * spot request when the mode is not spot-margined. read runs those requests on threads beside the
 * perpetual read and joins them, and view runs today's fills alongside in the same way.
 */
#include "exchange/account.h"

#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "exchange/market.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace varnel::account {
namespace {

// --- the remembered modes ---------------------------------------------------

struct Remembered {
    std::string mode;
    // Steady clock, so a change of wall time neither stretches nor shortens the MODE_KEPT window.
    std::chrono::steady_clock::time_point read_at;
};

struct ModeMemory {
    std::mutex mutex;
    std::map<std::string, Remembered, std::less<>> modes;
};

ModeMemory& memory() {
    static ModeMemory m;
    return m;
}

// One account on one exchange: the address in any case, and the API base the
// network reaches.
std::string _memory_key(std::string_view address, std::string_view network) {
    // Trimmed and lower-cased, so " Abc" and "abc" share an entry; keyed by base URL, so network
    // names that reach the same API share one too.
    return ascii_lower(trim_unicode_space(address)) + " " + market::base_url(network);
}

std::optional<std::string> _remembered(std::string_view address, std::string_view network) {
    ModeMemory& m = memory();
    std::lock_guard lock(m.mutex);
    const auto it = m.modes.find(_memory_key(address, network));
    if (it == m.modes.end()) return std::nullopt;
    // Stale entries are dropped lazily, by the lookup that finds them at or past MODE_KEPT.
    if (std::chrono::steady_clock::now() - it->second.read_at >= MODE_KEPT) {
        m.modes.erase(it);
        return std::nullopt;
    }
    return it->second.mode;
}

void _remember(std::string_view address, std::string_view network, const std::string& mode) {
    ModeMemory& m = memory();
    std::lock_guard lock(m.mutex);
    m.modes[_memory_key(address, network)] = {mode, std::chrono::steady_clock::now()};
}

// --- numbers ----------------------------------------------------------------

// A fill's amount: a decimal text or a number; absent or null is 0.
double _amount(const Json& fill, const char* key) {
    const auto it = fill.find(key);
    if (it == fill.end() || it->is_null()) return 0.0;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) {
        if (const auto value = read_decimal(it->get_ref<const std::string&>())) {
            // A text that reads as infinite or NaN falls through to the failure below.
            if (std::isfinite(*value)) return *value;
        }
    }
    throw std::runtime_error("The exchange's answer holds " + std::string(key) + " " + printable(dump_line(*it), 60) +
                             ", which is not a number.");
}

bool _usdc_fee(const Json& fill) {
    const auto token = fill.find("feeToken");
    return token == fill.end() || token->is_null() || *token == "USDC";
}

// A failure's sentence without its closing full stop, to sit inside another.
std::string _inner(std::string_view sentence) { return without_final_stop(sentence); }

}  // namespace

bool spot_margined(std::string_view mode) { return mode == "unifiedAccount" || mode == "portfolioMargin"; }

double equity_for(const std::optional<std::string>& mode, double perp_value, double spot_usdc) {
    // Never both: in these modes the perpetual summary is a view of the same money.
    return mode && spot_margined(*mode) ? spot_usdc : perp_value;
}

Reading read(std::string_view address_in, std::string_view network_in, const std::function<Json()>& perp) {
    // Owned copies, captured by value by the thread lambdas, so the reads never hold views into
    // the caller's text.
    const std::string address(address_in);
    const std::string network(network_in);
    const std::optional<std::string> kept = _remembered(address, network);

    // The reads do not depend on one another, so they run together.
    std::optional<std::future<std::string>> mode_read;
    if (!kept) mode_read = std::async(std::launch::async, [address, network] {
        name_this_thread("account-mode");
        return market::user_abstraction(address, network);
    });
    std::optional<std::future<double>> spot_read;
    // Spot is needed when the mode is unknown, since it may turn out to be spot-margined, or when
    // it is remembered as spot-margined.
    if (!kept || spot_margined(*kept)) spot_read = std::async(std::launch::async, [address, network] {
        name_this_thread("account-spot");
        return market::spot_usdc(address, network);
    });
    // The perpetual read runs here meanwhile; if it throws, each future's destructor waits for its
    // thread before the exception leaves.
    Json summary = perp();

    Reading reading;
    reading.mode = kept;
    if (mode_read) {
        try {
            reading.mode = mode_read->get();
            // mode_read exists only when nothing was kept, so a failure leaves mode empty and the
            // equity falls back to the perpetual value.
            _remember(address, network, *reading.mode);
        } catch (const std::exception& e) {
            reading.mode_failure = e.what();
        }
    }
    double spot = 0.0;
    // spot_read was always started when this holds, since the mode came either from a
    // spot-margined memory or from a fresh read; a spot failure throws from get() here.
    if (reading.mode && spot_margined(*reading.mode)) spot = spot_read->get();
    const auto equity = summary.is_object() ? summary.find("equity") : summary.end();
    // A summary that is not a record, or that lacks a numeric equity, gives a perpetual value of
    // 0; the record's equity is then overwritten so callers see the mode's figure.
    const double perp_value = equity != summary.end() && equity->is_number() ? equity->get<double>() : 0.0;
    reading.equity = equity_for(reading.mode, perp_value, spot);
    if (summary.is_object()) summary["equity"] = reading.equity;
    reading.summary = std::move(summary);
    return reading;
}

std::string mode_sentence(const Reading& reading) {
    if (!reading.mode) {
        return "The account's mode could not be read (" + _inner(reading.mode_failure) +
               "), so its equity is its perpetual account's value alone.";
    }
    const std::string named = "The account's mode is " + json_quote(printable(*reading.mode, 40));
    if (spot_margined(*reading.mode)) return named + ", so its equity is the USDC in its spot balance.";
    return named + ", so its equity is its perpetual account's value.";
}

// A non-list gives all zeros and non-record items are skipped, but one bad amount in any record
// throws for the whole day.
Day day_of(const Json& fills) {
    Day day;
    if (!fills.is_array()) return day;
    for (const Json& fill : fills) {
        if (!fill.is_object()) continue;
        day.closed_pnl += _amount(fill, "closedPnl");
        if (_usdc_fee(fill)) day.fees += _amount(fill, "fee");
    }
    // E.g. closedPnl 12.5 with fees 0.5 and -0.1 gives fees 0.4 and realized 12.1.
    day.realized = day.closed_pnl - day.fees;
    return day;
}

std::int64_t day_start_ms(std::int64_t now_ms) {
    constexpr std::int64_t DAY_MS = 86'400'000;
    std::int64_t days = now_ms / DAY_MS;
    // Floors instead of truncating: now_ms -1 gives days 0 with remainder -1, so days becomes -1
    // and the start is -86,400,000, the midnight before.
    if (now_ms % DAY_MS < 0) --days;
    return days * DAY_MS;
}

Day today(std::string_view address, std::string_view network) {
    return day_of(market::user_fills(network, address, day_start_ms(epoch_ms())));
}

Counted counted_day(double journal_pnl, const std::optional<Day>& exchange) {
    if (!exchange) return {journal_pnl, Counted::Source::journal};
    const double fills = exchange->realized;
    // Exact equality: journal -250 and fills -250 give Source::both.
    if (fills == journal_pnl) return {journal_pnl, Counted::Source::both};
    // The larger loss; a day that gained on both counts stays harmless either way.
    if (fills < journal_pnl) return {fills, Counted::Source::exchange};
    // E.g. journal -100 with fills -250 counts the exchange's -250; journal -100 with fills +40
    // counts the journal's -100.
    return {journal_pnl, Counted::Source::journal};
}

std::string stop_note(const Counted& counted, const std::optional<Day>& exchange) {
    switch (counted.source) {
        case Counted::Source::exchange:
            return "The daily loss stop counted the exchange's fills since 00:00 UTC: realized " +
                   format_fixed(exchange->realized, 2) + " (closed " + format_fixed(exchange->closed_pnl, 2) +
                   ", fees " + format_fixed(exchange->fees, 2) + ").";
        case Counted::Source::both:
            return "The daily loss stop counted " + format_fixed(counted.day_pnl, 2) +
                   ", the journal's pnl: lines and the exchange's fills alike.";
        case Counted::Source::journal:
            break;
    }
    return "The daily loss stop counted the journal's pnl: lines for today: " + format_fixed(counted.day_pnl, 2) + ".";
}

std::string unread_fills_note(std::string_view why) {
    return "The exchange's figure for today's realized result could not be read (" + _inner(why) +
           "); the daily loss stop counted the journal's pnl: lines alone.";
}

Json view(std::string_view address_in, std::string_view network_in) {
    const std::string address(address_in);
    const std::string network(network_in);
    // Fills run on their own thread beside read; a fills failure becomes a note, while a failure
    // of read throws after the future's destructor has waited.
    auto fills = std::async(std::launch::async, [address, network] {
        name_this_thread("account-fills");
        return today(address, network);
    });
    const Reading reading = read(address, network, [&] { return market::positions(address, network); });
    std::optional<Day> day;
    std::string fills_failure;
    try {
        day = fills.get();
    } catch (const std::exception& e) {
        fills_failure = e.what();
    }
    Json out = Json::object();
    out["equity"] = reading.equity;
    // An empty list when the summary holds no positions keeps the view's shape fixed.
    out["positions"] = reading.summary.is_object() && reading.summary.contains("positions")
                           ? reading.summary["positions"]
                           : Json::array();
    out["account_mode"] = reading.mode ? Json(*reading.mode) : Json(nullptr);
    out["account_mode_text"] = mode_sentence(reading);
    out["realized_today"] = day ? Json(day->realized) : Json(nullptr);
    out["fees_today"] = day ? Json(day->fees) : Json(nullptr);
    out["realized_today_text"] =
        day ? Json(nullptr) : Json("Today's realized result could not be read: " + _inner(fills_failure) + ".");
    return out;
}

void add_view_figures(Json& answer, const Json& view) {
    // A key absent from view becomes null, so answer always gets all five.
    for (const char* key : {"account_mode", "account_mode_text", "realized_today", "fees_today", "realized_today_text"}) {
        const auto it = view.find(key);
        answer[key] = it == view.end() ? Json(nullptr) : *it;
    }
}

void _forget_modes() {
    ModeMemory& m = memory();
    std::lock_guard lock(m.mutex);
    m.modes.clear();
}

void _age_modes(std::chrono::seconds age) {
    ModeMemory& m = memory();
    std::lock_guard lock(m.mutex);
    // Moving read_at back makes entries look older, so a test passes MODE_KEPT without waiting;
    // the next lookup expires them.
    for (auto& [key, remembered] : m.modes) remembered.read_at -= age;
}

}  // namespace varnel::account
