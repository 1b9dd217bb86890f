/*
 * Builds and then carries out a change to an open position's hidden protection, in two calls.
 * propose reads the settings, the position and mid on the configured network (or the paper
 * account), and the hidden stops under the records lock. It hands them to the pure _decide, shapes
 * a proposal with a trade proposal's keys plus "change", and notes the proposal's id in the
 * ledger. commit takes that proposal later, checks it against a fresh reading and claims its id so
 * the change is made once. It then writes stops.json or the bindings under the records lock, moves
 * or places the backstop, and journals the change, all while counted as a send in flight.
 */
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
#include "trade/session.h"

namespace varnel::stop_change {
namespace {

// The ledger's fate of a change once it is made: no order carries it.
constexpr std::string_view FATE_CHANGED = "changed";







// On paper the account is the paper account, whatever address is set.
std::string account_of(const Json& config) {
    // On paper the address setting is ignored; otherwise a missing or non-string address gives "",
    // which propose refuses.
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

// Takes the first row for `coin` with a non-zero size, since level_of treats 0 and non-numbers as
// absent; a missing or non-numeric entry reads as 0, which later blocks break-even.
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
    // Both sources are read through the same keys below, so paper and live positions take one
    // path.
    const Json summary = paper::enabled(config) ? paper::summary_now(config) : market::account(account, network);
    reading.position = held_in(summary, coin);
    const Json& equity = member_of(summary, "equity");
    if (equity.is_number()) reading.equity = equity.get<double>();
    // The mids come from the configured network, on paper as well.
    const Json mids = market::info(Json{{"type", "allMids"}}, network);
    const Json& mid = member_of(mids, coin);
    std::optional<double> value;
    if (mid.is_number()) value = mid.get<double>();
    // A mid may come as a number or as decimal text; anything else, and any zero, negative, NaN or
    // infinite value, counts as none.
    if (mid.is_string()) value = read_decimal(mid.get_ref<const std::string&>());
    if (!value || !(*value > 0) || !std::isfinite(*value)) {
        // Without a position there is nothing to change: the decision says so.
        if (!reading.position) return reading;
        // With a position, every level check compares against the mid, so a missing mid fails the
        // read; reading.mid stays 0 only when there is no position.
        throw std::runtime_error("The exchange gave no mid price for " + coin + " on " + network +
                                 "; try again in a moment.");
    }
    reading.mid = *value;
    return reading;
}

// The market's figures for the proposal card; the change needs none of them.
Json market_of(const std::string& coin) {
    try {
        // Always read from mainnet, whatever network is set; any failure gives a card with a null
        // mark instead of failing the proposal.
        return market::snapshot(coin, "mainnet");
    } catch (const std::exception&) {
        return Json{{"coin", coin}, {"mark", nullptr}};
    }
}

std::string text_of(const Asked& asked) {
    switch (asked.kind) {
        // A missing level is shown as 0 in these words; for a trail a percent is named before a
        // distance.
        case Kind::stop: return "move the " + asked.coin + " stop to " + level_words(asked.level.value_or(0.0));
        case Kind::break_even: return "move the " + asked.coin + " stop to break-even";
        case Kind::take_profit:
            return "set the " + asked.coin + " take profit to " + level_words(asked.level.value_or(0.0));
        case Kind::trail: {
            const bindings::Trail trail = asked.trail.value_or(bindings::Trail{});
            return "trail the " + asked.coin + " stop by " +
                   (trail.percent ? format_g(*trail.percent) + "%" : level_words(trail.distance.value_or(0.0)));
        }
    }
    return "";
}





}  // namespace

Json propose(const Asked& asked) {
    // Throws before any read when the home files fail home::require_own_files or no account is
    // set.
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
    // A bad backstop setting does not stop the proposal: its sentence joins the notes and
    // backstop_percent stays empty, so no backstop is planned.
    try {
        seen.backstop_percent = backstop::percent_of(config);
    } catch (const std::invalid_argument& e) {
        unusable.push_back(e.what());
    }
    seen.paper = paper::enabled(config);
    // The hidden stops and bindings are read only with a position, and under the records lock so
    // the watcher cannot rewrite them mid-read; without a position _decide blocks before it would
    // use them.
    if (seen.position) {
        const records::RecordsHold hold;
        seen.bound = bindings::all();
        // A positive size is long, any other short; a zero size never gets here because held_in
        // skips it.
        seen.stops = _stops_here(stops::all_stops(), seen.bound, asked.coin, seen.position->size > 0 ? "long" : "short",
                                 network, account);
    }
    const Decision d = _decide(asked, seen);

    // Keys a trade proposal has but a change lacks (risk, notional, leverage, size note, fee) are
    // null, conditions are empty and met, and auto is false, so the proposal carries every trade
    // key.
    Json proposal = Json::object();
    proposal["text"] = text_of(asked);
    proposal["side"] = d.side.empty() ? Json(nullptr) : Json(d.side);
    proposal["coin"] = asked.coin;
    // "entry" holds the mid now, not the position's entry price; it is null only when there was no
    // position and so no mid.
    proposal["entry"] = now.mid > 0 ? Json(now.mid) : Json(nullptr);
    proposal["stop"] = level_or_null(d.stop);
    proposal["take_profit"] = level_or_null(d.take_profit);
    proposal["risk_pct"] = nullptr;
    proposal["conditions"] = Json::array();
    proposal["conditions_met"] = true;
    proposal["notes"] = d.notes;
    for (const std::string& sentence : unusable) proposal["notes"].push_back(sentence);
    proposal["market"] = market;
    proposal["equity"] = now.equity ? Json(*now.equity) : Json(nullptr);
    // The size is unsigned here; the side carries the direction.
    proposal["size"] = seen.position ? Json(std::fabs(seen.position->size)) : Json(nullptr);
    proposal["notional"] = nullptr;
    proposal["leverage"] = nullptr;
    proposal["size_note"] = nullptr;
    proposal["network"] = network;
    proposal["auto"] = false;
    proposal["blocked"] = d.blocked;
    // "ready" follows from "blocked" alone.
    proposal["ready"] = d.blocked.empty();
    proposal["funding"] = costs::funding_rates(market);
    proposal["fee"] = nullptr;
    // Each showing gets a new id; ledger::made records its account and network so commit can
    // refuse a click made under another account.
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
    // An empty id is refused before the ledger is touched.
    explicit Claim(std::string id) : id_(std::move(id)) {
        if (id_.empty()) throw NotReady("This change has no proposal id: show it again.", 409);
        // A claim that returns an earlier entry means the id was already claimed or settled; the
        // id is cleared so the destructor releases nothing this Claim did not take.
        if (const auto earlier = ledger::claim(id_, epoch_ms())) {
            id_.clear();
            // A change already made gets its own sentence; any other earlier fate gets the send
            // path's second-send sentence.
            if (earlier->fate == FATE_CHANGED) {
                throw NotReady("This change was already made at " + ledger::_utc_time(earlier->at_ms) +
                                   "; it is not made again. Show a new one to change the stop again.",
                               409);
            }
            throw NotReady(ledger::_second_send(*earlier), 409);
        }
    }
    // If commit throws between the claim and made(), the claim is released and the same proposal
    // can be clicked again.
    ~Claim() {
        if (!id_.empty() && !made_) ledger::release(id_);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    // Settles the id as changed, so a later claim of it meets FATE_CHANGED and is refused.
    void made() {
        made_ = true;
        ledger::settled(id_, FATE_CHANGED);
    }

private:
    std::string id_;
    bool made_ = false;
};

// Returns a pointer into `records`, so an edit through it lands in the array that stops::save
// writes.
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
    // Everything below runs under the records lock, which the stop watcher also takes before it
    // reads or rewrites these files.
    const records::RecordsHold hold;
    // A null record means _decide found no hidden stop: a new id is bound to this network, account
    // and the position just read, and only then is the record added.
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
        // An added record carries only the level of its kind; the other is null.
        guarded["stop"] = kind == "take_profit" ? Json(nullptr) : to;
        guarded["take_profit"] = kind == "take_profit" ? to : Json(nullptr);
        guarded["entry"] = held.entry;
        return stops::add(guarded, id);
    }
    const std::string id = named.get<std::string>();
    // The record is looked up in stops.json as it is now, not taken from the proposal, so one
    // removed since the proposal refuses the change.
    Json records = stops::all_stops();
    Json* record = find_record(records, id);
    if (!record) throw gone_refusal(id);
    // A trail leaves stops.json untouched: only the binding's trail is set, and the record is
    // returned as it was read.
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

// The journal text is a trail line, a moved line when there was a level before, or an added line,
// followed by the mid on its own line.
std::string journal_words(const Json& proposal, const Json& hidden_stop, double mid) {
    const std::string coin = member_of(proposal, "coin").get<std::string>();
    const std::string side = member_of(proposal, "side").get<std::string>();
    const Json& change = member_of(proposal, "change");
    const std::string kind = member_of(change, "kind").get<std::string>();
    const Json& from = member_of(change, "from");
    const Json& to = member_of(change, "to");
    // A record without a string id is named with "" in the text.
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
    // Taken first, so the process waits for the whole commit, the journal entry included.
    const session::SendInFlight writing;
    home::require_own_files();
    const store::Loaded loaded = store::load();
    const Json& config = loaded.config;
    // The trade send's checks (network, blocked, approval) run before anything is read.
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
    // A proposal the ledger knows is refused when the account set now differs from the one it was
    // made for; an unknown id goes on to the Claim, which refuses an empty one.
    if (const auto made = ledger::made_for(id.is_string() ? id.get<std::string>() : std::string())) {
        if (auto refusal = engine::_account_refusal(made->account, account)) throw NotReady(*refusal, 409);
    }
    // Claimed before the fresh read, so a second click on the same proposal meets the claim; if
    // the read or the check at the click throws, the claim is released.
    Claim claim(id.is_string() ? id.get<std::string>() : std::string());
    const Reading now = read_now(config, coin, network, account);
    // The position must still be open on the proposal's side and the level still on the right side
    // of the new mid; passing this also means now.position is set where it is dereferenced below.
    if (auto refusal = _refusal_at_click(proposal, now.position, now.mid)) throw NotReady(*refusal, 409);

    const std::string kind = change["kind"].get<std::string>();
    const Json& named = member_of(change, "record");
    // The backstop kept for a named record is read before the write, so the order to replace is
    // known.
    const std::optional<backstop::Kept> kept =
        named.is_string() ? backstop::kept_of(named.get<std::string>()) : std::nullopt;
    const Json hidden_stop = write_change(proposal, network, account, *now.position);
    // Settled right after the write: nothing below undoes the change, and later failures only
    // shape the answer.
    claim.made();

    Json result = Json::object();
    result["change"] = change;
    result["hidden_stop"] = hidden_stop;
    // The backstop follows the hidden stop once it is written (on paper it
    // is kept in the binding alone).
    std::optional<double> percent;
    // An invalid backstop setting counts as off here.
    try {
        percent = backstop::percent_of(config);
    } catch (const std::invalid_argument&) {
    }
    const bool stop_moved = kind == "stop" || kind == "break_even";
    const bool added = named.is_null();
    std::string backstop_line;
    // A backstop is placed only when the stop level itself moved (not a take-profit or a trail),
    // the setting is on, and either one was kept or the hidden stop was just added.
    if (stop_moved && percent && (kept || added)) {
        const double stop = member_of(change, "to").get<double>();
        const bool is_long = now.position->size > 0;
        // trigger_of may give none; then nothing is tried and the answer has no "backstop" key.
        if (const auto trigger = backstop::trigger_of(now.mid, stop, *percent)) {
            // A replacement keeps the old order's size, a first one covers the whole position, and
            // the sign carries the side.
            const double size = kept ? kept->order.size : std::fabs(now.position->size);
            const std::string record_id = member_of(hidden_stop, "id").get<std::string>();
            Json placed = backstop::place_for(config, loaded.secrets, record_id, coin, is_long ? size : -size, *trigger,
                                              "page");
            // When placing fails, the old backstop is left in place and the error goes back in
            // "backstop".
            if (!placed.contains("error")) {
                // The old one goes only once its replacement waits on the exchange.
                if (kept) (void)backstop::cancel(config, loaded.secrets, *kept, "page");
                backstop_line = std::string(paper::enabled(config) ? "\npaper backstop: " : "\nexchange backstop: ") +
                                level_words(placed["trigger"].get<double>()) +
                                ", client order id: " + placed["cloid"].get<std::string>();
            }
            result["backstop"] = std::move(placed);
        }
    }
    // A journal failure becomes "note" instead of an exception, since the change is already made
    // and settled.
    try {
        const std::string paper_line =
            paper::enabled(config) ? "\n" + std::string(paper::JOURNAL_NOTE) : std::string();
        journal::add(coin, journal_words(proposal, hidden_stop, now.mid) + backstop_line + paper_line);
    } catch (const std::exception& e) {
        result["note"] = "The change was made, but its journal entry could not be written: " +
                         without_final_stop(e.what()) + ".";
    }
    return result;
}

}  // namespace varnel::stop_change
