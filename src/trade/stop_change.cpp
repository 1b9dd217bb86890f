#include "trade/stop_change.h"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "exchange/market.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "records/home_files.h"
#include "records/journal.h"
#include "records/paper_book.h"
#include "records/records_lock.h"
#include "records/stops.h"
#include "records/store.h"
#include "trade/backstop.h"
#include "trade/backstop_orders.h"
#include "trade/costs.h"
#include "trade/engine.h"
#include "trade/ledger.h"
#include "trade/paper_orders.h"
#include "trade/plan.h"
#include "trade/session.h"

namespace varnel::stop_change {
namespace {

// The ledger's fate of a change once it is made: no order carries it.
constexpr std::string_view FATE_CHANGED = "changed";

std::optional<double> level_of(const Json& record, const char* key) {
    const Json& value = member_of(record, key);
    if (!value.is_number() || value.get<double>() == 0.0) return std::nullopt;
    return value.get<double>();
}

// A price as the person wrote it: 64,000, 0.3125.
std::string level_words(double value) {
    if (value == std::floor(value) && std::fabs(value) < 1e15) return format_thousands(value);
    return format_repr(value);
}

Json level_or_null(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

Json trail_record(const bindings::Trail& trail) {
    if (trail.distance) return Json{{"distance", *trail.distance}};
    if (trail.percent) return Json{{"percent", *trail.percent}};
    return nullptr;
}

std::string trail_words(const bindings::Trail& trail) {
    if (trail.percent) return format_g(*trail.percent) + "% of the best price";
    return level_words(trail.distance.value_or(0.0));
}

bool is_stop_kind(Kind kind) { return kind == Kind::stop || kind == Kind::break_even; }

// On paper the account is the paper account, whatever address is set.
std::string account_of(const Json& config) {
    if (paper::enabled(config)) return std::string(paper::ACCOUNT);
    const Json& account = member_of(config, "account_address");
    return account.is_string() ? trim_unicode_space(account.get_ref<const std::string&>()) : std::string();
}

// The position and the mid, read now where the orders go.
struct Reading {
    std::optional<Held> position;
    double mid = 0.0;
    std::optional<double> equity;
};

std::optional<Held> held_in(const Json& summary, const std::string& coin) {
    const Json& positions = member_of(summary, "positions");
    if (!positions.is_array()) return std::nullopt;
    for (const Json& row : positions) {
        if (member_of(row, "coin") != coin) continue;
        const auto size = level_of(row, "size");
        if (!size) continue;
        const Json& entry = member_of(row, "entry");
        return Held{*size, entry.is_number() ? entry.get<double>() : 0.0};
    }
    return std::nullopt;
}

Reading read_now(const Json& config, const std::string& coin, const std::string& network,
                 const std::string& account) {
    Reading reading;
    const Json summary = paper::enabled(config) ? paper::summary_now(config) : market::account(account, network);
    reading.position = held_in(summary, coin);
    const Json& equity = member_of(summary, "equity");
    if (equity.is_number()) reading.equity = equity.get<double>();
    const Json mids = market::info(Json{{"type", "allMids"}}, network);
    const Json& mid = member_of(mids, coin);
    std::optional<double> value;
    if (mid.is_number()) value = mid.get<double>();
    if (mid.is_string()) value = read_decimal(mid.get_ref<const std::string&>());
    if (!value || !(*value > 0) || !std::isfinite(*value)) {
        throw std::runtime_error("The exchange gave no mid price for " + coin + " on " + network +
                                 "; try again in a moment.");
    }
    reading.mid = *value;
    return reading;
}

// The market's figures for the proposal card; the change needs none of them.
Json market_of(const std::string& coin) {
    try {
        return market::snapshot(coin, "mainnet");
    } catch (const std::exception&) {
        return Json{{"coin", coin}, {"mark", nullptr}};
    }
}

std::string text_of(const Asked& asked) {
    switch (asked.kind) {
        case Kind::stop: return "move the " + asked.coin + " stop to " + format_repr(asked.level.value_or(0.0));
        case Kind::break_even: return "move the " + asked.coin + " stop to break-even";
        case Kind::take_profit:
            return "set the " + asked.coin + " take profit to " + format_repr(asked.level.value_or(0.0));
        case Kind::trail: {
            const bindings::Trail trail = asked.trail.value_or(bindings::Trail{});
            return "trail the " + asked.coin + " stop by " +
                   (trail.percent ? format_g(*trail.percent) + "%" : format_repr(trail.distance.value_or(0.0)));
        }
    }
    return "";
}

// The record of `stops` named `id`, or nullptr.
const Json* record_named(const Json& stops, const std::string& id) {
    for (const Json& record : stops) {
        if (member_of(record, "id") == id) return &record;
    }
    return nullptr;
}

// The sentence for a stop at or past the mid; nothing when it is on the losing side.
std::optional<std::string> stop_past_mid(Kind kind, bool is_long, double stop, double mid, const std::string& yours) {
    if (is_long ? stop < mid : stop > mid) return std::nullopt;
    const std::string above = is_long ? "above" : "below";
    if (kind == Kind::break_even) {
        return "Break-even (" + level_words(stop) + ", your entry) is at or " + above + " the price now (" +
               level_words(mid) + "): " + yours + " is losing, so that stop would close it at once. Move the stop to a " +
               "price " + (is_long ? "below " : "above ") + level_words(mid) + " instead.";
    }
    return "The new stop " + level_words(stop) + " is at or " + above + " the price now (" + level_words(mid) +
           "): it would close " + yours + " at once. Choose a stop " + (is_long ? "below " : "above ") +
           level_words(mid) + ".";
}

std::optional<std::string> take_profit_past_mid(bool is_long, double target, double mid, const std::string& yours) {
    if (is_long ? target > mid : target < mid) return std::nullopt;
    const std::string side = is_long ? "above" : "below";
    return "The take-profit " + level_words(target) + " is at or " + (is_long ? "below" : "above") +
           " the price now (" + level_words(mid) + "): a take-profit of " + yours + " sits " + side +
           " the price. Choose one " + side + " " + level_words(mid) + ".";
}

// The notes' sentence about the exchange.
std::string exchange_words(const Decision& d, Kind kind, const std::optional<bindings::Backstop>& kept) {
    if (d.backstop_to && kept) {
        return "Its exchange backstop moves from " + level_words(kept->trigger) + " to " + level_words(*d.backstop_to) +
               ": a new stop order is placed on the exchange, then the old one is cancelled.";
    }
    if (d.backstop_to) {
        return "An exchange backstop is placed at " + level_words(*d.backstop_to) +
               ", a reduce-only stop order whose level anyone can read in the account's open orders.";
    }
    if (kept && kind == Kind::trail) {
        return "Its exchange backstop (" + level_words(kept->trigger) + ") follows the stop at most once a minute.";
    }
    if (kept && is_stop_kind(kind)) {
        return "Its exchange backstop stays at " + level_words(kept->trigger) + ": the backstop setting is off.";
    }
    return "Nothing is sent to the exchange.";
}

}  // namespace

std::string kind_name(Kind kind) {
    switch (kind) {
        case Kind::stop: return "stop";
        case Kind::break_even: return "break_even";
        case Kind::take_profit: return "take_profit";
        case Kind::trail: return "trail";
    }
    return "stop";
}

Json _stops_here(const Json& records, const bindings::Bindings& bound, const std::string& coin,
                 const std::string& side, const std::string& network, const std::string& account) {
    Json here = Json::array();
    if (!records.is_array()) return here;
    for (const Json& record : records) {
        const Json& id = member_of(record, "id");
        if (!id.is_string() || member_of(record, "coin") != coin || member_of(record, "side") != side) continue;
        const auto binding = bound.find(id.get<std::string>());
        if (binding != bound.end() && !bindings::same_place(binding->second, network, account)) continue;
        here.push_back(record);
    }
    return here;
}

Decision _decide(const Asked& asked, const Seen& seen) {
    Decision d;
    d.change["kind"] = kind_name(asked.kind);
    d.change["record"] = asked.id.empty() ? Json(nullptr) : Json(asked.id);
    d.change["from"] = nullptr;
    d.change["to"] = asked.kind == Kind::trail ? trail_record(asked.trail.value_or(bindings::Trail{}))
                                               : level_or_null(asked.level);
    if (!seen.position || seen.position->size == 0.0) {
        d.blocked.push_back("You hold no open " + asked.coin +
                            " position here: read your positions again; a stop protects an open position only.");
        return d;
    }
    const Held& held = *seen.position;
    const bool is_long = held.size > 0;
    d.side = is_long ? "long" : "short";
    const std::string yours = "your " + asked.coin + " " + d.side;

    const Json* record = nullptr;
    const std::size_t count = seen.stops.is_array() ? seen.stops.size() : 0;
    if (!asked.id.empty()) {
        record = record_named(seen.stops, asked.id);
        if (!record) {
            d.blocked.push_back("The hidden stop " + printable(asked.id, 64, '?') + " does not guard " + yours +
                                " here: read your positions again and use the controls on its row.");
            return d;
        }
    } else if (count == 1) {
        record = &seen.stops[0];
    } else if (count > 1) {
        d.blocked.push_back("Your " + asked.coin + " " + d.side + " has " + std::to_string(count) +
                            " hidden stops: choose one with the controls on its own row.");
        return d;
    }
    const std::string id = record ? member_of(*record, "id").get<std::string>() : std::string();
    d.record = record ? *record : Json(nullptr);
    d.change["record"] = record ? Json(id) : Json(nullptr);
    const std::optional<double> had_stop = record ? level_of(*record, "stop") : std::nullopt;
    const std::optional<double> had_target = record ? level_of(*record, "take_profit") : std::nullopt;
    d.stop = had_stop;
    d.take_profit = had_target;
    std::optional<bindings::Backstop> kept;
    std::optional<bindings::Trail> trailing;
    if (record) {
        const auto binding = seen.bound.find(id);
        if (binding != seen.bound.end()) {
            kept = binding->second.backstop;
            trailing = binding->second.trail;
        }
    }

    std::string what;
    if (is_stop_kind(asked.kind)) {
        const double stop = asked.kind == Kind::break_even ? held.entry : asked.level.value_or(0.0);
        const std::string named = level_words(stop) + (asked.kind == Kind::break_even ? " (break-even)" : "");
        d.stop = stop;
        d.change["from"] = level_or_null(had_stop);
        d.change["to"] = stop;
        if (had_stop && *had_stop == stop) {
            d.blocked.push_back("The hidden stop of " + yours + " is already at " + level_words(stop) +
                                ": nothing would change.");
        }
        if (asked.kind == Kind::break_even && !(held.entry > 0)) {
            d.blocked.push_back("The exchange gave no entry price for " + yours +
                                ", so break-even is not known: move the stop to a price instead.");
        } else if (auto past = stop_past_mid(asked.kind, is_long, stop, seen.mid, yours)) {
            d.blocked.push_back(*past);
        }
        const Json parsed{{"text", ""}, {"side", d.side}, {"stop", stop}};
        for (std::string& doubt : plan::doubts(parsed, seen.mid)) d.blocked.push_back(std::move(doubt));
        if (had_stop) {
            what = "Moves the hidden stop of " + yours + " from " + level_words(*had_stop) + " to " + named + ".";
        } else {
            what = "Adds a hidden stop at " + named + " to " + yours + ".";
        }
        if ((kept || !record) && seen.backstop_percent) {
            d.backstop_to = backstop::trigger_of(seen.mid, stop, *seen.backstop_percent);
        }
    } else if (asked.kind == Kind::take_profit) {
        const double target = asked.level.value_or(0.0);
        d.take_profit = target;
        d.change["from"] = level_or_null(had_target);
        d.change["to"] = target;
        if (had_target && *had_target == target) {
            d.blocked.push_back("The hidden take-profit of " + yours + " is already at " + level_words(target) +
                                ": nothing would change.");
        }
        if (auto past = take_profit_past_mid(is_long, target, seen.mid, yours)) d.blocked.push_back(*past);
        what = had_target ? "Moves the hidden take-profit of " + yours + " from " + level_words(*had_target) + " to " +
                                level_words(target) + "."
                          : "Adds a hidden take-profit at " + level_words(target) + " to " + yours + ".";
    } else {
        const bindings::Trail trail = asked.trail.value_or(bindings::Trail{});
        d.change["from"] = trailing ? trail_record(*trailing) : Json(nullptr);
        if (!had_stop) {
            d.blocked.push_back("Your " + asked.coin + " " + d.side + " has no hidden stop to trail: add a stop first.");
        } else {
            what = "Makes the hidden stop of " + yours + " (now " + level_words(*had_stop) + ") trail the price by " +
                   trail_words(trail) +
                   ": while the stop watcher runs, it follows the best price from now on and never moves back.";
        }
    }
    if (!what.empty()) d.notes.push_back(what + " " + exchange_words(d, asked.kind, kept));
    return d;
}

std::optional<std::string> _refusal_at_click(const Json& proposal, const std::optional<Held>& held, double mid) {
    const Json& side = member_of(proposal, "side");
    const Json& coin = member_of(proposal, "coin");
    const std::string name = coin.is_string() ? coin.get<std::string>() : std::string("this");
    const bool is_long = side == "long";
    if (!held || held->size == 0.0 || (held->size > 0) != is_long) {
        return "Your " + name + " " + (side.is_string() ? side.get<std::string>() : std::string("position")) +
               " is no longer open: nothing was changed. Read your positions again.";
    }
    const Json& change = member_of(proposal, "change");
    const Json& kind = member_of(change, "kind");
    const Json& to = member_of(change, "to");
    if (!to.is_number()) return std::nullopt;
    const double level = to.get<double>();
    const bool past = kind == "take_profit" ? (is_long ? level <= mid : level >= mid)
                                            : (kind == "stop" || kind == "break_even") &&
                                                  (is_long ? level >= mid : level <= mid);
    if (!past) return std::nullopt;
    return "The price (" + level_words(mid) + ") is already at or past " + level_words(level) +
           ": nothing was changed. Show the change again at today's price.";
}

Json propose(const Asked& asked) {
    home::require_own_files();
    const store::Loaded loaded = store::load();
    const Json& config = loaded.config;
    const std::string network = store::network_of(config);
    const std::string account = account_of(config);
    if (account.empty()) {
        throw std::invalid_argument("Add your account address in Settings, so that Varnel can read your positions.");
    }
    const Json market = market_of(asked.coin);
    const Reading now = read_now(config, asked.coin, network, account);

    Seen seen;
    seen.position = now.position;
    seen.mid = now.mid;
    std::vector<std::string> unusable;
    try {
        seen.backstop_percent = backstop::percent_of(config);
    } catch (const std::invalid_argument& e) {
        unusable.push_back(e.what());
    }
    if (seen.position) {
        const records::RecordsHold hold;
        seen.bound = bindings::all();
        seen.stops = _stops_here(stops::all_stops(), seen.bound, asked.coin, seen.position->size > 0 ? "long" : "short",
                                 network, account);
    }
    const Decision d = _decide(asked, seen);

    Json proposal = Json::object();
    proposal["text"] = text_of(asked);
    proposal["side"] = d.side.empty() ? Json(nullptr) : Json(d.side);
    proposal["coin"] = asked.coin;
    proposal["entry"] = now.mid;
    proposal["stop"] = level_or_null(d.stop);
    proposal["take_profit"] = level_or_null(d.take_profit);
    proposal["risk_pct"] = nullptr;
    proposal["conditions"] = Json::array();
    proposal["conditions_met"] = true;
    proposal["notes"] = d.notes;
    for (const std::string& sentence : unusable) proposal["notes"].push_back(sentence);
    proposal["market"] = market;
    proposal["equity"] = now.equity ? Json(*now.equity) : Json(nullptr);
    proposal["size"] = seen.position ? Json(std::fabs(seen.position->size)) : Json(nullptr);
    proposal["notional"] = nullptr;
    proposal["leverage"] = nullptr;
    proposal["size_note"] = nullptr;
    proposal["network"] = network;
    proposal["auto"] = false;
    proposal["blocked"] = d.blocked;
    proposal["ready"] = d.blocked.empty();
    proposal["funding"] = costs::funding_rates(market);
    proposal["fee"] = nullptr;
    const std::string id = ledger::new_proposal_id();
    proposal["id"] = id;
    proposal["change"] = d.change;
    ledger::made(id, ledger::Made{account, network});
    return proposal;
}

namespace {

// The proposal's place in the ledger for the length of the commit: claimed
// on entry, freed again unless the change was made.
class Claim {
public:
    explicit Claim(std::string id) : id_(std::move(id)) {
        if (id_.empty()) throw NotReady("This change has no proposal id: show it again.", 409);
        if (const auto earlier = ledger::claim(id_, epoch_ms())) {
            id_.clear();
            if (earlier->fate == FATE_CHANGED) {
                throw NotReady("This change was already made at " + ledger::_utc_time(earlier->at_ms) +
                                   "; it is not made again. Show a new one to change the stop again.",
                               409);
            }
            throw NotReady(ledger::_second_send(*earlier), 409);
        }
    }
    ~Claim() {
        if (!id_.empty() && !made_) ledger::release(id_);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    void made() {
        made_ = true;
        ledger::settled(id_, FATE_CHANGED);
    }

private:
    std::string id_;
    bool made_ = false;
};

Json* find_record(Json& records, const std::string& id) {
    if (!records.is_array()) return nullptr;
    for (Json& record : records) {
        if (member_of(record, "id") == id) return &record;
    }
    return nullptr;
}

NotReady gone_refusal(const std::string& id) {
    return NotReady("The hidden stop " + id + " is no longer in stops.json: nothing was changed. Read your positions "
                    "again.",
                    409);
}

// Writes the change into stops.json and stop_bindings.json; returns the
// hidden stop as it is now.
Json write_change(const Json& proposal, const std::string& network, const std::string& account, const Held& held) {
    const Json& change = member_of(proposal, "change");
    const std::string kind = member_of(change, "kind").get<std::string>();
    const Json& named = member_of(change, "record");
    const Json& to = member_of(change, "to");
    const records::RecordsHold hold;
    if (named.is_null()) {
        const std::string id = stops::new_id();
        bindings::Binding binding{network, account, epoch_ms()};
        binding.size = held.size;
        binding.entry = held.entry;
        bindings::bind(id, binding);
        Json guarded = Json::object();
        guarded["coin"] = member_of(proposal, "coin");
        guarded["side"] = member_of(proposal, "side");
        guarded["size"] = std::fabs(held.size);
        guarded["stop"] = kind == "take_profit" ? Json(nullptr) : to;
        guarded["take_profit"] = kind == "take_profit" ? to : Json(nullptr);
        guarded["entry"] = held.entry;
        return stops::add(guarded, id);
    }
    const std::string id = named.get<std::string>();
    Json records = stops::all_stops();
    Json* record = find_record(records, id);
    if (!record) throw gone_refusal(id);
    if (kind == "trail") {
        bindings::Trail trail;
        if (member_of(to, "distance").is_number()) trail.distance = to["distance"].get<double>();
        if (member_of(to, "percent").is_number()) trail.percent = to["percent"].get<double>();
        // A stop the watcher has not bound yet is bound here: the position was just read.
        if (!bindings::all().contains(id)) bindings::bind(id, bindings::Binding{network, account, epoch_ms()});
        (void)bindings::set_trail(id, trail);
        return *record;
    }
    (*record)[kind == "take_profit" ? "take_profit" : "stop"] = to;
    stops::save(records);
    return *record;
}

std::string journal_words(const Json& proposal, const Json& hidden_stop, double mid) {
    const std::string coin = member_of(proposal, "coin").get<std::string>();
    const std::string side = member_of(proposal, "side").get<std::string>();
    const Json& change = member_of(proposal, "change");
    const std::string kind = member_of(change, "kind").get<std::string>();
    const Json& from = member_of(change, "from");
    const Json& to = member_of(change, "to");
    const std::string id = member_of(hidden_stop, "id").is_string() ? hidden_stop["id"].get<std::string>() : "";
    const std::string what = kind == "take_profit" ? "take-profit" : "stop";
    std::string line;
    if (kind == "trail") {
        line = "The hidden stop " + id + " of the " + coin + " " + side + " trails the price by " +
               (to.contains("percent") ? format_g(to["percent"].get<double>()) + "%"
                                       : level_words(member_of(to, "distance").get<double>())) +
               " from now on.";
    } else if (from.is_number()) {
        line = "Moved the hidden " + what + " " + id + " of the " + coin + " " + side + " from " +
               level_words(from.get<double>()) + " to " + level_words(to.get<double>()) +
               (kind == "break_even" ? " (break-even)" : "") + ".";
    } else {
        line = "Added the hidden " + what + " " + id + " at " + level_words(to.get<double>()) + " to the " + coin +
               " " + side + ".";
    }
    return line + "\nmid: " + format_repr(mid);
}

}  // namespace

Json commit(const Json& proposal) {
    const session::SendInFlight writing;
    home::require_own_files();
    const store::Loaded loaded = store::load();
    const Json& config = loaded.config;
    engine::refuse_unready(proposal, config);
    const Json& change = member_of(proposal, "change");
    const Json& coin_value = member_of(proposal, "coin");
    if (!change.is_object() || !member_of(change, "kind").is_string() || !coin_value.is_string() ||
        !member_of(proposal, "side").is_string()) {
        throw NotReady("This change names no position: show it again.");
    }
    const std::string coin = coin_value.get<std::string>();
    const std::string network = store::network_of(config);
    const std::string account = account_of(config);
    const Json& id = member_of(proposal, "id");
    if (const auto made = ledger::made_for(id.is_string() ? id.get<std::string>() : std::string())) {
        if (auto refusal = engine::_account_refusal(made->account, account)) throw NotReady(*refusal, 409);
    }
    Claim claim(id.is_string() ? id.get<std::string>() : std::string());
    const Reading now = read_now(config, coin, network, account);
    if (auto refusal = _refusal_at_click(proposal, now.position, now.mid)) throw NotReady(*refusal, 409);

    const std::string kind = change["kind"].get<std::string>();
    const Json& named = member_of(change, "record");
    const std::optional<backstop::Kept> kept =
        named.is_string() ? backstop::kept_of(named.get<std::string>()) : std::nullopt;
    const Json hidden_stop = write_change(proposal, network, account, *now.position);
    claim.made();

    Json result = Json::object();
    result["change"] = change;
    result["hidden_stop"] = hidden_stop;
    // The backstop follows the hidden stop once it is written; on paper
    // nothing goes to the exchange at all.
    std::optional<double> percent;
    try {
        percent = backstop::percent_of(config);
    } catch (const std::invalid_argument&) {
    }
    const bool stop_moved = kind == "stop" || kind == "break_even";
    const bool added = named.is_null();
    std::string backstop_line;
    if (stop_moved && percent && (kept || added) && !paper::enabled(config)) {
        const double stop = member_of(change, "to").get<double>();
        const bool is_long = now.position->size > 0;
        if (const auto trigger = backstop::trigger_of(now.mid, stop, *percent)) {
            const double size = kept ? kept->order.size : std::fabs(now.position->size);
            const std::string record_id = member_of(hidden_stop, "id").get<std::string>();
            Json placed = backstop::place_for(config, loaded.secrets, record_id, coin, is_long ? size : -size, *trigger,
                                              "page");
            if (!placed.contains("error")) {
                // The old one goes only once its replacement waits on the exchange.
                if (kept) (void)backstop::cancel(config, loaded.secrets, *kept, "page");
                backstop_line = "\nexchange backstop: " + level_words(placed["trigger"].get<double>()) +
                                ", client order id: " + placed["cloid"].get<std::string>();
            }
            result["backstop"] = std::move(placed);
        }
    }
    try {
        journal::add(coin, journal_words(proposal, hidden_stop, now.mid) + backstop_line);
    } catch (const std::exception& e) {
        result["note"] = "The change was made, but its journal entry could not be written: " +
                         without_final_stop(e.what()) + ".";
    }
    return result;
}

}  // namespace varnel::stop_change
