#include "trade/engine.h"

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "exchange/account.h"
#include "exchange/market.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "records/home_files.h"
#include "records/journal.h"
#include "records/paper_book.h"
#include "records/store.h"
#include "trade/costs.h"
#include "trade/guard.h"
#include "trade/ledger.h"
#include "trade/models.h"
#include "trade/paper_orders.h"
#include "trade/plan.h"

namespace varnel::engine {

// ---------------------------------------------------------------------------
// The trade proposal

namespace {

constexpr std::int64_t TWENTY_HOURS_MS = 72'000'000;
// The exchange refuses orders worth less than this many dollars.
constexpr double SMALLEST_ORDER_USD = 10.0;

// An outside call started on a thread of its own, named for what it reads.
// The thread owns its result slot, so a proposal that ends early can leave it
// running: when it ends it touches nothing but that slot.
using Pending = std::shared_future<Json>;

template <class T>
std::shared_future<T> start_read(const char* name, std::function<T()> call) {
    auto slot = std::make_shared<std::promise<T>>();
    std::shared_future<T> pending = slot->get_future().share();
    std::thread([name, slot, call = std::move(call)] {
        name_this_thread(name);
        try {
            slot->set_value(call());
        } catch (...) {
            slot->set_exception(std::current_exception());
        }
    }).detach();
    return pending;
}

Pending start_call(const char* name, std::function<Json()> call) { return start_read<Json>(name, std::move(call)); }

// Setting values of the wrong kind fail with a sentence that names them.
Json table_setting(const Json& config, const char* key) {
    auto it = config.find(key);
    if (it == config.end() || !given(*it)) return Json::object();
    if (!it->is_object()) {
        throw std::invalid_argument(std::string("The setting ") + key + " must be a table in config.toml.");
    }
    return *it;
}

std::string text_setting(const Json& table, const char* key, const char* where) {
    auto it = table.find(key);
    if (it == table.end() || !given(*it)) return "";
    if (!it->is_string()) {
        throw std::invalid_argument(std::string("The setting ") + where + key + " must be text in config.toml.");
    }
    return it->get<std::string>();
}


// The value under `key`, or null when the record lacks it: operator[] on a
// const record must never be asked for a key that is not there.
const Json& field(const Json& record, const char* key) {
    static const Json absent;
    if (!record.is_object()) return absent;
    const auto it = record.find(key);
    return it == record.end() ? absent : *it;
}

double number_of(const Json& value) { return value.is_number() ? value.get<double>() : 0.0; }

// The plan's market as text; parse always gives one.
std::string coin_of(const Json& parsed) {
    const Json& coin = field(parsed, "coin");
    return coin.is_string() ? coin.get<std::string>() : dump_line(coin);
}

bool present_nonzero(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_number() && it->get<double>() != 0.0;
}

// The low of a candle row: a number, or a text holding one.
double candle_low(const Json& row) {
    const Json& low = field(row, "l");
    if (low.is_number()) return low.get<double>();
    if (low.is_string()) {
        if (auto value = read_decimal(low.get_ref<const std::string&>())) return *value;
    }
    throw std::runtime_error("The exchange sent a 4-hour candle without a usable low.");
}

struct CheckChoice {
    std::string provider, model, base_url, key;
};

// The second check's provider and key; the key goes with the provider by its
// exact name.
CheckChoice check_choice(const Json& model_table, const Json& secrets) {
    CheckChoice c;
    c.provider = text_setting(model_table, "check_provider", "model.");
    if (c.provider.empty()) return c;  // no model is asked, so its other settings do not matter
    c.model = text_setting(model_table, "check_model", "model.");
    c.base_url = text_setting(model_table, "check_base_url", "model.");
    c.key = models::check_key(secrets, c.provider);
    return c;
}

Json verdict_record(const models::Verdict& v) { return Json{{"allow", v.allowed}, {"reason", v.reason}}; }

int size_decimals(const Json& snap) {
    const Json& decimals = field(snap, "sz_decimals");
    return decimals.is_number() ? decimals.get<int>() : 4;
}

// A sized trade the exchange could not fill is never shown ready.
std::optional<std::string> unfillable(double size, const Json& snap, const std::string& coin) {
    if (size == 0) {
        const int decimals = size_decimals(snap);
        return "The size rounds to 0 at " + coin + "'s " + std::to_string(decimals) +
               (decimals == 1 ? " decimal" : " decimals") + ". No size was invented.";
    }
    const double value = size * number_of(field(snap, "mark"));
    if (value < SMALLEST_ORDER_USD) {
        // Cents cut down, so an order just short of $10 never reads as $10.00.
        const std::string dollars = format_fixed(std::floor(value * 100) / 100, 2);
        return "The exchange takes orders of $10 or more; this one is $" + dollars + ".";
    }
    return std::nullopt;
}

// The part of the position that a close plan asks for: below 1 for "half".
std::optional<double> partial_close(const Json& parsed) {
    if (field(parsed, "side") != "close") return std::nullopt;
    const Json& fraction = field(parsed, "close_fraction");
    if (!fraction.is_number() || !(fraction.get<double>() < 1.0)) return std::nullopt;
    return fraction.get<double>();
}

}  // namespace

Conditions _conditions_met(const Json& parsed, const Json& snap, std::string_view network,
                           const std::function<Json()>& read_candles) {
    Conditions result{true, {}};
    const double mark = number_of(field(snap, "mark"));
    if (field(parsed, "funding_negative") == true) {
        const double funding = number_of(field(snap, "funding"));
        const bool holds = funding < 0;
        result.met = result.met && holds;
        result.notes.push_back("funding " + format_fixed(funding, 6) + (holds ? " is negative" : " is not negative"));
    }
    if (!field(parsed, "price_below").is_null()) {
        const double level = number_of(field(parsed, "price_below"));
        const bool holds = mark <= level;
        result.met = result.met && holds;
        result.notes.push_back("mark " + format_g(mark) + (holds ? " is at or below " : " is above ") + format_g(level));
    }
    if (!field(parsed, "price_above").is_null()) {
        const double level = number_of(field(parsed, "price_above"));
        const bool holds = mark >= level;
        result.met = result.met && holds;
        result.notes.push_back("mark " + format_g(mark) + (holds ? " is at or above " : " is below ") + format_g(level));
    }
    if (field(parsed, "four_hour_low") == true) {
        const Json rows = read_candles ? read_candles()
                                       : market::candles(coin_of(parsed), "4h",
                                                         epoch_ms() - TWENTY_HOURS_MS, network);
        if (!rows.is_array() || rows.size() < 2) {
            result.met = false;
            result.notes.push_back("not enough 4-hour candles");
        } else {
            const double low = candle_low(rows[rows.size() - 2]);
            const bool holds = mark < low;
            result.met = result.met && holds;
            result.notes.push_back("mark " + format_g(mark) + (holds ? " lost the 4-hour low " : " has not lost the 4-hour low ") +
                                   format_g(low));
        }
    }
    if (field(parsed, "conditions").empty() && field(parsed, "side") != "close") {
        result.notes.push_back("no extra condition; the plan can be sent once you approve it");
    }
    return result;
}

Sizing _size(const Json& parsed, const Json& snap, std::optional<double> equity, const Json& rules) {
    if (field(parsed, "side") == "close") return {};
    if (!equity || *equity == 0) return {std::nullopt, "Connect an account before a size is chosen. No size was invented."};
    const bool has_risk = present_nonzero(parsed, "risk_pct");
    const bool has_stop = present_nonzero(parsed, "stop");
    if (has_risk && !has_stop) return {std::nullopt, "Add a stop so the risk percent can set a size."};
    if (!has_risk) return {std::nullopt, "Add a risk percent, for example risk 1%."};

    const double risk_pct = field(parsed, "risk_pct").get<double>();
    const double stop = field(parsed, "stop").get<double>();
    const double mark = number_of(field(snap, "mark"));
    const std::string coin = coin_of(parsed);
    // Zero has no distance; a price below zero would flip the size's sign.
    if (!(mark > 0) || !std::isfinite(mark)) {
        throw std::runtime_error("The exchange gave no usable price for " + coin +
                                 ", so the distance to the stop cannot be worked out.");
    }
    if (!std::isfinite(stop) || !std::isfinite(risk_pct)) {
        return {std::nullopt, "The stop and the risk percent must be ordinary numbers. No size was invented."};
    }
    const double at_risk = *equity * risk_pct / 100;
    const double distance = field(parsed, "side") == "long" ? (mark - stop) / mark : (stop - mark) / mark;
    if (!(distance > 0)) return {std::nullopt, "The stop is on the wrong side of the price."};
    double notional = at_risk / distance;

    double cap = guard::limit_number(rules, "max_leverage", 1);
    if (cap == 0) cap = 1;
    if (present_nonzero(parsed, "max_leverage")) cap = std::min(cap, field(parsed, "max_leverage").get<double>());
    cap = std::min(cap, number_of(field(snap, "max_leverage")));
    double position_cap = guard::limit_number(rules, "max_position_usd", notional);
    if (position_cap == 0) position_cap = notional;
    const double largest = std::min(position_cap, *equity * cap);
    notional = std::min(notional, largest);
    // Checked last, so the plan's own notes and the limits come first as usual.
    if (!std::isfinite(*equity) || *equity < 0) {
        return {std::nullopt, "The account's equity is " + format_g(*equity) + ", so no size can be worked out. No size was invented."};
    }

    const double leverage = notional / *equity;
    if (!std::isfinite(notional) || !std::isfinite(leverage) || notional < 0) {
        return {std::nullopt, "These numbers give no usable size. No size was invented."};
    }
    const double size = plan::round_size(notional / mark, size_decimals(snap));
    return {Json{{"size", size}, {"notional", notional}, {"leverage", leverage}}, std::nullopt};
}

std::optional<std::string> _take_profit_note(const Json& parsed, const Json& snap) {
    const Json& side = field(parsed, "side");
    if ((side != "long" && side != "short") || !present_nonzero(parsed, "take_profit")) return std::nullopt;
    const double target = field(parsed, "take_profit").get<double>();
    const double mark = number_of(field(snap, "mark"));
    if (!(mark > 0) || !std::isfinite(mark)) return std::nullopt;
    const bool wrong = side == "long" ? !(target > mark) : !(target < mark);
    if (!wrong) return std::nullopt;
    return "The take profit is on the wrong side of the price.";
}

std::optional<std::string> _opposite_position_note(const Json& parsed, const Json& positions) {
    const Json& side = field(parsed, "side");
    if ((side != "long" && side != "short") || !positions.is_array()) return std::nullopt;
    const Json& coin = field(parsed, "coin");
    for (const Json& row : positions) {
        if (!row.is_object() || field(row, "coin") != coin || !field(row, "size").is_number()) continue;
        const double held = field(row, "size").get<double>();
        const bool opposite = side == "long" ? held < 0 : held > 0;
        if (!opposite) continue;
        const std::string name = coin.get<std::string>();
        return "Your " + name + (held < 0 ? " short" : " long") + " is still open: close it first (\"close " + name +
               "\" or \"close half my " + name + "\"), then show the new trade.";
    }
    return std::nullopt;
}

Json propose(std::string_view text, bool auto_mode) {
    // A plan is a sentence or two; every search over a longer text would cost
    // time under the desk lock for nothing.
    if (code_point_count(text) > PLAN_LIMIT) throw std::invalid_argument("Keep the plan under 2,000 characters.");
    // Before the settings are read: a file another user may have changed
    // could point the check model at their listener, which would receive the plan.
    home::require_own_files();
    const store::Loaded loaded = store::load();
    const Json& config = loaded.config;
    const Json parsed = plan::parse(text);

    const Json rules = table_setting(config, "guardrails");
    // The proposal names the network its orders would go to, read by the one rule.
    const std::string network = store::network_of(config);
    // On paper the account is the paper account, whatever address is set.
    const bool on_paper = paper::enabled(config);
    const std::string address =
        on_paper ? std::string(paper::ACCOUNT) : trim_unicode_space(text_setting(config, "account_address", ""));
    const std::string coin = coin_of(parsed);
    std::optional<CheckChoice> check;
    if (auto_mode) check = check_choice(table_setting(config, "model"), loaded.secrets);

    // The outside calls do not depend on one another, so they run together;
    // their results are taken in the order snapshot, candles, account, check,
    // so the person sees what one-after-another calls would have shown.
    Pending snapshot = start_call("plan-snapshot", [coin] { return market::snapshot(coin, "mainnet"); });
    std::optional<Pending> candles;
    if (field(parsed, "four_hour_low") == true) {
        const std::int64_t start = epoch_ms() - TWENTY_HOURS_MS;
        candles = start_call("plan-candles", [coin, start] { return market::candles(coin, "4h", start, "mainnet"); });
    }
    // The account's equity by its mode, and today's fills for the daily loss stop. The
    // proposal names the network as configured; the reads go where orders would.
    const std::string reached = store::network_of(config);
    std::optional<std::shared_future<account::Reading>> account_read;
    std::optional<std::shared_future<account::Day>> fills;
    if (on_paper) {
        account_read = start_read<account::Reading>("plan-account", [config] { return paper::reading_now(config); });
        fills = start_read<account::Day>("plan-fills", [config] { return paper::today_now(config); });
    } else if (!address.empty()) {
        account_read = start_read<account::Reading>("plan-account", [address, reached] {
            return account::read(address, reached, [&] { return market::account(address, reached); });
        });
        fills = start_read<account::Day>("plan-fills", [address, reached] { return account::today(address, reached); });
    }
    std::optional<Pending> verdict;
    if (check && !check->provider.empty()) {
        verdict = start_call("plan-check", [typed = std::string(text), c = *check] {
            return verdict_record(models::allow(typed, c.provider, c.model, c.base_url, c.key));
        });
    }

    // A close needs only the position and a mid, both read at the send: the
    // market's figures and the account's equity that fail to read are said in
    // its notes and do not hold it back.
    const bool closing = field(parsed, "side") == "close";
    std::vector<std::string> unread;
    Json snap;
    try {
        snap = snapshot.get();
    } catch (const std::exception& e) {
        if (!closing) throw;
        snap = Json{{"coin", coin}, {"mark", nullptr}};
        unread.push_back("The market's figures could not be read (" + without_final_stop(e.what()) +
                         "); the close needs only your position and a price, read when you send.");
    }
    const Conditions conditions = _conditions_met(parsed, snap, "mainnet", [&] { return candles->get(); });
    std::optional<double> equity;
    Json held = Json::array();
    if (account_read) {
        try {
            const account::Reading& reading = account_read->get();
            equity = reading.equity;
            if (reading.summary.is_object()) held = field(reading.summary, "positions");
        } catch (const std::exception& e) {
            if (!closing) throw;
            unread.push_back("The account could not be read (" + without_final_stop(e.what()) +
                             "); the close reads your position again when you send.");
        }
    }
    const Sizing sizing = _size(parsed, snap, equity, rules);

    Json proposal = Json::object();
    proposal["text"] = field(parsed, "text");
    proposal["side"] = field(parsed, "side");
    proposal["coin"] = field(parsed, "coin");
    proposal["entry"] = field(snap, "mark");
    proposal["stop"] = field(parsed, "stop");
    proposal["take_profit"] = field(parsed, "take_profit");
    proposal["risk_pct"] = field(parsed, "risk_pct");
    proposal["conditions"] = field(parsed, "conditions");
    proposal["conditions_met"] = conditions.met;
    proposal["notes"] = conditions.notes;
    for (const std::string& note : unread) proposal["notes"].push_back(note);
    const std::optional<double> fraction = partial_close(parsed);
    if (fraction) {
        const std::string part = *fraction == 0.5 ? "half" : format_g(*fraction * 100) + "% of";
        proposal["notes"].push_back(part + " the open position will be closed");
    }
    proposal["market"] = snap;
    proposal["equity"] = equity ? Json(*equity) : Json(nullptr);
    proposal["size"] = sizing.sized ? field(*sizing.sized, "size") : Json(nullptr);
    proposal["notional"] = sizing.sized ? field(*sizing.sized, "notional") : Json(nullptr);
    proposal["leverage"] = sizing.sized ? field(*sizing.sized, "leverage") : Json(nullptr);
    proposal["size_note"] = sizing.note ? Json(*sizing.note) : Json(nullptr);
    proposal["network"] = network;
    proposal["auto"] = auto_mode;

    // A misread plan is blocked first: every other figure rests on what was read.
    std::vector<std::string> blocked = plan::doubts(parsed, number_of(field(snap, "mark")));
    if (!conditions.met) blocked.push_back("The conditions are not met, so nothing is ready to send.");
    if (sizing.note) blocked.push_back(*sizing.note);
    if (auto wrong = _take_profit_note(parsed, snap)) blocked.push_back(*wrong);
    if (auto opposite = _opposite_position_note(parsed, held)) blocked.push_back(*opposite);
    if (sizing.sized || field(parsed, "side") == "close") {
        // The larger loss of the journal's lines and the exchange's fills, never
        // their sum: the same trades may be in both.
        std::optional<account::Day> day;
        if (fills) {
            try {
                day = fills->get();
            } catch (const std::exception& e) {
                proposal["notes"].push_back(account::unread_fills_note(e.what()));
            }
        }
        const account::Counted counted = account::counted_day(journal::day_pnl(), day);
        const double stop_pct = guard::limit_number(rules, "daily_loss_stop_pct", 0.0);
        for (auto& reason : guard::check(proposal, rules, equity.value_or(0.0), counted.day_pnl)) {
            blocked.push_back(std::move(reason));
        }
        const bool stopped = guard::daily_stop_reached(equity.value_or(0.0), counted.day_pnl, stop_pct);
        if (stopped && field(parsed, "side") != "close") {
            proposal["notes"].push_back(account::stop_note(counted, day));
        }
    }
    if (auto_mode) {
        if (!verdict) {
            blocked.push_back("Auto mode needs a second model. Approve the trade yourself, or set a check model.");
        } else {
            const Json& answer = verdict->get();
            if (field(answer, "allow") != true) {
                const Json& said = field(answer, "reason");
                const std::string reason = said.is_string() ? said.get<std::string>() : "";
                blocked.push_back(models::veto(check->provider, check->model, reason));
            }
        }
    }
    if (sizing.sized) {
        if (auto reason = unfillable(field(*sizing.sized, "size").get<double>(), snap, coin)) blocked.push_back(*reason);
    }
    proposal["blocked"] = blocked;
    proposal["ready"] = blocked.empty();
    proposal["funding"] = costs::funding_rates(snap);
    proposal["fee"] = costs::round_trip_fee(proposal);
    if (fraction) proposal["close_fraction"] = *fraction;
    const std::string id = ledger::new_proposal_id();
    proposal["id"] = id;
    ledger::made(id, ledger::Made{address, reached});
    return proposal;
}

}  // namespace varnel::engine
