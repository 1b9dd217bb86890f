/*
 * Decides, with no reads or writes, what a requested change to a position's protection becomes:
 * which hidden stop it touches, the levels after it, the change record, its notes and why it is
 * blocked. _decide fills a Decision from an Asked and a Seen gathered by stop_change.cpp, using
 * the stops that _stops_here narrowed to this coin, side, network and account. _refusal_at_click
 * repeats the position and mid checks against a fresh reading when the change is clicked. Blocking
 * sentences accumulate, so one decision can carry several, though some cases return at the first.
 */
#include "trade/stop_change.h"

#include <cmath>

#include "platform/text.h"
#include "trade/backstop.h"
#include "trade/plan.h"

// The pure rules of a change to a position's protection: what it becomes,
// what its notes say and why it cannot be made.
namespace varnel::stop_change {

std::optional<double> level_of(const Json& record, const char* key) {
    const Json& value = member_of(record, key);
    // A level of 0 counts as none, so a record with stop 0 reads as having no stop.
    if (!value.is_number() || value.get<double>() == 0.0) return std::nullopt;
    return value.get<double>();
}

// A price as the person wrote it: 64,000, 0.3125.
std::string level_words(double value) { return format_level(value); }

Json level_or_null(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

namespace {

Json trail_record(const bindings::Trail& trail) {
    // A distance wins when both are set; neither gives null.
    if (trail.distance) return Json{{"distance", *trail.distance}};
    if (trail.percent) return Json{{"percent", *trail.percent}};
    return nullptr;
}

std::string trail_words(const bindings::Trail& trail) {
    // Here a percent wins when both are set, and a trail with neither reads as 0.
    if (trail.percent) return format_g(*trail.percent) + "% of the best price";
    return level_words(trail.distance.value_or(0.0));
}

bool is_stop_kind(Kind kind) { return kind == Kind::stop || kind == Kind::break_even; }

// The record of `stops` named `id`, or nullptr.
const Json* record_named(const Json& stops, const std::string& id) {
    // Gives the first record whose id equals `id`.
    for (const Json& record : stops) {
        if (member_of(record, "id") == id) return &record;
    }
    return nullptr;
}

// The sentence for a stop at or past the mid; nothing when it is on the losing side.
std::optional<std::string> stop_past_mid(Kind kind, bool is_long, double stop, double mid, const std::string& yours) {
    // A long's stop strictly below the mid, or a short's strictly above, passes; equal is refused.
    // Long at mid 100: stop 99 passes, 100 and 101 are refused.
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
    // A long's target must be strictly above the mid and a short's strictly below; equal is
    // refused.
    if (is_long ? target > mid : target < mid) return std::nullopt;
    const std::string side = is_long ? "above" : "below";
    return "The take-profit " + level_words(target) + " is at or " + (is_long ? "below" : "above") +
           " the price now (" + level_words(mid) + "): a take-profit of " + yours + " sits " + side +
           " the price. Choose one " + side + " " + level_words(mid) + ".";
}

// The notes' sentence about the exchange (on paper, about the paper
// backstop this computer keeps).
std::string exchange_words(const Decision& d, Kind kind, const std::optional<bindings::Backstop>& kept, bool paper) {
    // Checked in order: paper with a planned backstop; a kept exchange backstop that moves; a new
    // exchange backstop; then a kept backstop that does not move; anything else sends nothing.
    if (paper && d.backstop_to) {
        return std::string("Its paper backstop ") + (kept ? "moves from " + level_words(kept->trigger) + " to " : "is kept at ") +
               level_words(*d.backstop_to) + ", on this computer: it acts only while Varnel runs. Nothing is sent to " +
               "the exchange.";
    }
    if (d.backstop_to && kept) {
        return "Its exchange backstop moves from " + level_words(kept->trigger) + " to " + level_words(*d.backstop_to) +
               ": a new stop order is placed on the exchange, then the old one is cancelled.";
    }
    if (d.backstop_to) {
        return "An exchange backstop is placed at " + level_words(*d.backstop_to) +
               ", a reduce-only stop order whose level anyone can read in the account's open orders.";
    }
    const std::string which = paper ? "paper" : "exchange";
    // A trail plans no backstop_to, so a kept backstop is described as following the stop.
    if (kept && kind == Kind::trail) {
        return "Its " + which + " backstop (" + level_words(kept->trigger) + ") follows the stop at most once a minute.";
    }
    // Reached for a stop change that has a kept backstop but no backstop_to.
    if (kept && is_stop_kind(kind)) {
        return "Its " + which + " backstop stays at " + level_words(kept->trigger) + ": the backstop setting is off.";
    }
    return "Nothing is sent to the exchange.";
}

// The change of one hidden level from `had` to `to`; refused when it is
// already there.
void change_level(Decision& d, const std::string& level, const std::optional<double>& had, double to,
                  const std::string& yours) {
    // "from" and "to" are written even when the change is blocked; an equal level blocks, compared
    // exactly.
    d.change["from"] = level_or_null(had);
    d.change["to"] = to;
    if (had && *had == to) {
        d.blocked.push_back("The hidden " + level + " of " + yours + " is already at " + level_words(to) +
                            ": nothing would change.");
    }
}

}  // namespace

std::string kind_name(Kind kind) {
    switch (kind) {
        case Kind::stop: return "stop";
        case Kind::break_even: return "break_even";
        case Kind::take_profit: return "take_profit";
        case Kind::trail: return "trail";
    }
    // Reached only for a value outside the enum.
    return "stop";
}

Json _stops_here(const Json& records, const bindings::Bindings& bound, const std::string& coin,
                 const std::string& side, const std::string& network, const std::string& account) {
    // A record is kept when its id is a string, its coin and side match, and its binding, if any,
    // is for this network and account; an unbound record of that coin and side is kept whatever
    // network it came from.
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
    // The change record is filled first, so an early-blocked decision still carries kind, record
    // and to.
    d.change["kind"] = kind_name(asked.kind);
    d.change["record"] = asked.id.empty() ? Json(nullptr) : Json(asked.id);
    d.change["from"] = nullptr;
    d.change["to"] = asked.kind == Kind::trail ? trail_record(asked.trail.value_or(bindings::Trail{}))
                                               : level_or_null(asked.level);
    // A zero size is treated as no position.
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
    // A named id must be among the position's stops; with none named, a single stop is taken,
    // several block, and none means a new one is added.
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
    // Overwritten, so an unnamed request that found a single stop names that stop's id.
    d.change["record"] = record ? Json(id) : Json(nullptr);
    const std::optional<double> had_stop = record ? level_of(*record, "stop") : std::nullopt;
    const std::optional<double> had_target = record ? level_of(*record, "take_profit") : std::nullopt;
    d.stop = had_stop;
    d.take_profit = had_target;
    std::optional<bindings::Backstop> kept;
    std::optional<bindings::Trail> trailing;
    if (record) {
        // The kept backstop and the trail come from the record's binding; an unbound record has
        // neither.
        const auto binding = seen.bound.find(id);
        if (binding != seen.bound.end()) {
            kept = binding->second.backstop;
            trailing = binding->second.trail;
        }
    }

    std::string what;
    if (is_stop_kind(asked.kind)) {
        // Break-even uses the entry price; a missing level reads as 0.
        const double stop = asked.kind == Kind::break_even ? held.entry : asked.level.value_or(0.0);
        const std::string named = level_words(stop) + (asked.kind == Kind::break_even ? " (break-even)" : "");
        d.stop = stop;
        change_level(d, "stop", had_stop, stop, yours);
        // An entry of 0 (unknown) blocks break-even in place of the mid check; otherwise the stop
        // must be on the losing side of the mid.
        if (asked.kind == Kind::break_even && !(held.entry > 0)) {
            d.blocked.push_back("The exchange gave no entry price for " + yours +
                                ", so break-even is not known: move the stop to a price instead.");
        } else if (auto past = stop_past_mid(asked.kind, is_long, stop, seen.mid, yours)) {
            d.blocked.push_back(*past);
        }
        // The plan reader's slip checks run on a minimal plan holding only the side and the stop;
        // each doubt becomes a block.
        const Json parsed{{"text", ""}, {"side", d.side}, {"stop", stop}};
        for (std::string& doubt : plan::doubts(parsed, seen.mid)) d.blocked.push_back(std::move(doubt));
        if (had_stop) {
            what = "Moves the hidden stop of " + yours + " from " + level_words(*had_stop) + " to " + named + ".";
        } else {
            what = "Adds a hidden stop at " + named + " to " + yours + ".";
        }
        // A backstop is planned when this record keeps one or a new record is added, and the
        // setting is on; trigger_of may still give none.
        if ((kept || !record) && seen.backstop_percent) {
            d.backstop_to = backstop::trigger_of(seen.mid, stop, *seen.backstop_percent);
        }
    } else if (asked.kind == Kind::take_profit) {
        const double target = asked.level.value_or(0.0);
        d.take_profit = target;
        change_level(d, "take-profit", had_target, target, yours);
        if (auto past = take_profit_past_mid(is_long, target, seen.mid, yours)) d.blocked.push_back(*past);
        what = had_target ? "Moves the hidden take-profit of " + yours + " from " + level_words(*had_target) + " to " +
                                level_words(target) + "."
                          : "Adds a hidden take-profit at " + level_words(target) + " to " + yours + ".";
    } else {
        const bindings::Trail trail = asked.trail.value_or(bindings::Trail{});
        // For a trail "from" is the trail before, not the stop level.
        d.change["from"] = trailing ? trail_record(*trailing) : Json(nullptr);
        if (!had_stop) {
            d.blocked.push_back("Your " + asked.coin + " " + d.side + " has no hidden stop to trail: add a stop first.");
        } else {
            what = "Makes the hidden stop of " + yours + " (now " + level_words(*had_stop) + ") trail the price by " +
                   trail_words(trail) +
                   ": while the stop watcher runs, it follows the best price from now on and never moves back.";
        }
    }
    // A trail without a stop leaves no note; any other change gets its note even when blocked.
    if (!what.empty()) d.notes.push_back(what + " " + exchange_words(d, asked.kind, kept, seen.paper));
    return d;
}

std::optional<std::string> _refusal_at_click(const Json& proposal, const std::optional<Held>& held, double mid) {
    const Json& side = member_of(proposal, "side");
    const Json& coin = member_of(proposal, "coin");
    const std::string name = coin.is_string() ? coin.get<std::string>() : std::string("this");
    const bool is_long = side == "long";
    // The position must still exist with a non-zero size on the proposal's side; any side other
    // than "long" counts as short. Side long with a held size of -2 is refused as no longer open.
    if (!held || held->size == 0.0 || (held->size > 0) != is_long) {
        return "Your " + name + " " + (side.is_string() ? side.get<std::string>() : std::string("position")) +
               " is no longer open: nothing was changed. Read your positions again.";
    }
    const Json& change = member_of(proposal, "change");
    const Json& kind = member_of(change, "kind");
    const Json& to = member_of(change, "to");
    // A trail's "to" is an object, so only the position check applies to it.
    if (!to.is_number()) return std::nullopt;
    const double level = to.get<double>();
    // A long's stop at or above the mid, or its take-profit at or below, is past; a short's is the
    // mirror; any other kind is never past.
    const bool past = kind == "take_profit" ? (is_long ? level <= mid : level >= mid)
                                            : (kind == "stop" || kind == "break_even") &&
                                                  (is_long ? level >= mid : level <= mid);
    if (!past) return std::nullopt;
    return "The price (" + level_words(mid) + ") is already at or past " + level_words(level) +
           ": nothing was changed. Show the change again at today's price.";
}

}  // namespace varnel::stop_change
