/*
 * Turns the watcher's records, the account's positions and fills, the feed's prices and the
 * exchange's answers into decisions and text. Small readers turn JSON members into optional
 * values, and watchable gates every other step. decide runs once per look and keeps the records
 * whose fresh price crosses a level and that are free to fire. tend compares records with their
 * bindings, positions and fills to say which to bind, which are spent or orphaned, and which
 * positions to note or doubt.
 */
#include "watcher/watch_decision.h"

#include <algorithm>
#include <cmath>

#include "watcher/watch_words.h"

namespace varnel::watcher {
namespace {

// Takes a decimal text through read_decimal or a JSON number, so "1.5" and 1.5 read the same. Any
// other type, or no member, gives none. Unlike level_of, it does not check that the value is
// finite or above zero.
std::optional<double> _decimal_member(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) return std::nullopt;
    if (it->is_string()) return read_decimal(it->get_ref<const std::string&>());
    if (it->is_number()) return it->get<double>();
    return std::nullopt;
}

}  // namespace

std::optional<std::string> text_of(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<double> level_of(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    if (!std::isfinite(value) || value <= 0.0) return std::nullopt;
    return value;
}

// Absent and null both give a usable record with no amount, meaning the whole position. A text
// such as "2" is not a number, so it makes the record unusable, as do 0, negatives and non-finite
// values.
Size size_of(const Json& record) {
    const auto it = record.find("size");
    if (it == record.end() || it->is_null()) return {true, std::nullopt};
    if (!it->is_number()) return {};
    const double value = it->get<double>();
    if (!std::isfinite(value) || value <= 0.0) return {};
    return {true, value};
}

bool watchable(const Json& record) {
    if (!record.is_object() || !text_of(record, "id") || !text_of(record, "coin")) return false;
    const auto side = text_of(record, "side");
    return side == "long" || side == "short";
}

// The record's side must already be known to be long or short: anything but "long" is treated as
// short. The checks include equality, so a long with stop 3350 is crossed at mid 3350. The stop is
// checked first and wins when both levels are crossed. For a long with stop 100 and take-profit
// 90, a mid of 95 gives "stop".
std::optional<Crossing> crossing_of(const Json& record, double mid) {
    const bool is_long = text_of(record, "side") == "long";
    const auto stop = level_of(record, "stop");
    const auto take_profit = level_of(record, "take_profit");
    if (stop && (is_long ? mid <= *stop : mid >= *stop)) return Crossing{"stop", *stop, mid};
    if (take_profit && (is_long ? mid >= *take_profit : mid <= *take_profit)) {
        return Crossing{"take-profit", *take_profit, mid};
    }
    return std::nullopt;
}

// A size of zero matches neither side, so a flat position belongs to no record. A size given as
// text is not accepted here.
bool belongs(const Json& record, const Json& position) {
    if (!position.is_object() || !record.is_object()) return false;
    const auto coin = text_of(record, "coin");
    const auto held = text_of(position, "coin");
    const auto side = text_of(record, "side");
    if (!coin || !held || *coin != *held) return false;
    const auto size = position.find("size");
    if (size == position.end() || !size->is_number()) return false;
    const double amount = size->get<double>();
    return (side == "long" && amount > 0.0) || (side == "short" && amount < 0.0);
}

const Json* matching_position(const Json& summary, const Json& record) {
    const auto list = summary.find("positions");
    if (list == summary.end() || !list->is_array()) return nullptr;
    for (const Json& position : *list) {
        if (belongs(record, position)) return &position;
    }
    return nullptr;
}

// A mid may be a decimal text or a number. "0", negatives and unparsable text all give none.
std::optional<double> mid_of(const Json& mids, const std::string& coin) {
    if (!mids.is_object()) return std::nullopt;
    const auto it = mids.find(coin);
    if (it == mids.end()) return std::nullopt;
    std::optional<double> value;
    if (it->is_string()) value = read_decimal(it->get_ref<const std::string&>());
    if (it->is_number()) value = it->get<double>();
    if (!value || !std::isfinite(*value) || *value <= 0.0) return std::nullopt;
    return value;
}

// The checks run in a fixed order. A bad size is reported before any price is needed, so such a
// record is listed on every look. The staleness test allows an age of exactly STALE_MS: a price
// that arrived at 1000 still counts at 6000 but not at 6001. A record with no binding is never
// held back by the binding check. A wait time is exclusive, so the record may fire at the very
// moment it names.
Decision decide(const Look& look) {
    Decision decision;
    if (!look.records.is_array()) return decision;
    for (const Json& record : look.records) {
        if (!watchable(record)) continue;
        const std::string id = record["id"].get<std::string>();
        if (!size_of(record).usable) {
            decision.unusable.push_back(id);
            continue;
        }
        const auto price = look.prices.find(record["coin"].get<std::string>());
        if (price == look.prices.end() || look.now - price->second.at > STALE_MS) continue;
        const auto crossing = crossing_of(record, price->second.mid);
        if (!crossing) continue;
        if (look.busy.contains(id)) continue;
        if (const auto it = look.bound.find(id);
            it != look.bound.end() && !bindings::same_place(it->second, look.network, look.account)) {
            continue;
        }
        if (const auto wait = look.wait.find(id); wait != look.wait.end() && look.now < wait->second) continue;
        decision.crossed.push_back({record, *crossing});
    }
    return decision;
}

// The record's side is multiplied in so that its own side is always positive. A long starting at
// "2" that sells ("A") "2" goes from 2 to 0, so it is flat. A short starting at -1 that buys 3
// goes from 1 to -2, so it crossed zero. A fill starting at 0, or on the other side, has from <= 0
// and is skipped. A fill counts only if its time is an integer no earlier than since_ms.
bool flat_since(const Json& fills, const Json& record, std::int64_t since_ms) {
    if (!fills.is_array() || !watchable(record)) return false;
    const std::string coin = record["coin"].get<std::string>();
    const double side = text_of(record, "side") == "long" ? 1.0 : -1.0;
    for (const Json& fill : fills) {
        if (!fill.is_object() || text_of(fill, "coin") != coin) continue;
        const auto time = fill.find("time");
        if (time == fill.end() || !time->is_number_integer() || time->get<std::int64_t>() < since_ms) continue;
        const auto start = _decimal_member(fill, "startPosition");
        const auto size = _decimal_member(fill, "sz");
        const auto way = text_of(fill, "side");
        if (!start || !size || (way != "B" && way != "A")) continue;
        const double from = *start * side;
        const double to = (*start + (way == "B" ? *size : -*size)) * side;
        // Decimal texts summed in binary: a remainder this small is flat.
        if (from > 0.0 && to <= 1e-9 * std::max(1.0, from)) return true;
    }
    return false;
}

namespace {

// The tolerance is relative to a, with a floor of 1e-9 when |a| is below 1. For a = 3000 it allows
// 3e-6.
bool same_figure(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(a)); }

// A position whose size or entry cannot be read is left alone. When the fills were read, or the
// binding has no figures yet, the current figures go to seen, but only if they are new or differ;
// no doubt can arise in that case. A doubt is written only when the fills are absent, the binding
// knows its figures, and either figure has moved beyond same_figure.
void look_at_position(Tending& tending, const std::string& id, const Json& record, const bindings::Binding& binding,
                      const Json& position, const Json& fills) {
    const auto size = _decimal_member(position, "size");
    const auto entry = _decimal_member(position, "entry");
    if (!size || !entry) return;
    const Seen now{*size, *entry};
    const bool known = binding.size && binding.entry;
    if (fills.is_array() || !known) {
        if (!known || !same_figure(*binding.size, now.size) || !same_figure(*binding.entry, now.entry)) {
            tending.seen[id] = now;
        }
        return;
    }
    if (same_figure(*binding.size, now.size) && same_figure(*binding.entry, now.entry)) return;
    tending.doubt[id] = "The " + text_of(record, "coin").value_or("") + " " + text_of(record, "side").value_or("") +
                        " is not the position its hidden stop " + id + " last saw (size " +
                        number_text(*binding.size) + " at " + number_text(*binding.entry) + " then, " +
                        number_text(now.size) + " at " + number_text(now.entry) +
                        " now), and the fills that would tell why could not be read: the watcher does not close it. "
                        "Check the position, then keep or remove the stop.";
}

}  // namespace

// Only watchable records are bound, spent or checked. A record bound to another network or account
// falls through every branch and is left as it is. With fills null, flat_since is false, so a
// record bound here is spent only when its position has vanished.
Tending tend(const Json& records, const bindings::Bindings& bound, const Json& summary,
             const std::string& network, const std::string& account, const Json& fills) {
    Tending tending;
    if (!records.is_array()) return tending;
    for (const Json& record : records) {
        if (!watchable(record)) continue;
        const std::string id = record["id"].get<std::string>();
        const bool open = matching_position(summary, record) != nullptr;
        const auto it = bound.find(id);
        if (it == bound.end()) {
            if (open) tending.bind.push_back(id);
        } else if (bindings::same_place(it->second, network, account) &&
                   (!open || flat_since(fills, record, it->second.since_ms))) {
            tending.spent.push_back(id);
        } else if (open && bindings::same_place(it->second, network, account)) {
            look_at_position(tending, id, record, it->second, *matching_position(summary, record), fills);
        }
    }
    // Every object record with that id keeps its binding, even one that fails watchable, so a
    // record with a bad side is not reported as an orphan.
    for (const auto& entry : bound) {
        const std::string& id = entry.first;  // clang 14 cannot capture a structured binding
        const bool kept = std::any_of(records.begin(), records.end(), [&id](const Json& record) {
            return record.is_object() && text_of(record, "id") == id;
        });
        if (!kept) tending.orphans.push_back(id);
    }
    return tending;
}

// The level's direction follows from the side and the level's name. A long's stop or a short's
// take-profit is "below"; a long's take-profit or a short's stop is "above".
std::string alarm_text(const Json& record, const Crossing& crossing) {
    const std::string grouped = price_words(crossing.level);
    const bool is_long = text_of(record, "side") == "long";
    const bool is_stop = crossing.level_name == "stop";
    const char* where = is_long == is_stop ? "below" : "above";
    return text_of(record, "coin").value_or("") + " is " + where + " its " + crossing.level_name + " (" + grouped +
           ") and nothing closed it";
}

// Only the first entry of statuses is read. "err" and an error in that entry set refused. A
// "filled" object sets filled, and its totalSz or avgPx may still be none if unreadable.
Outcome outcome_of(const Json& answer) {
    Outcome outcome;
    if (answer.is_object()) {
        const auto status = text_of(answer, "status");
        const auto response = answer.find("response");
        if (status == "err") {
            outcome.error = response != answer.end() && response->is_string() ? response->get<std::string>()
                                                                               : format_literal(answer);
            outcome.error = "The exchange refused the order: " + sentence(shortened(outcome.error));
            outcome.refused = true;
            return outcome;
        }
        if (status == "ok" && response != answer.end() && response->is_object()) {
            const auto data = response->find("data");
            if (data != response->end() && data->is_object()) {
                const auto statuses = data->find("statuses");
                if (statuses != data->end() && statuses->is_array() && !statuses->empty() &&
                    (*statuses)[0].is_object()) {
                    const Json& first = (*statuses)[0];
                    if (const auto filled = first.find("filled"); filled != first.end() && filled->is_object()) {
                        outcome.filled = true;
                        outcome.amount = _decimal_member(*filled, "totalSz");
                        outcome.price = _decimal_member(*filled, "avgPx");
                        return outcome;
                    }
                    if (const auto error = text_of(first, "error")) {
                        outcome.error = "The exchange refused the order: " + sentence(shortened(*error));
                        outcome.refused = true;
                        return outcome;
                    }
                }
            }
        }
    }
    // Reached for a non-object answer, an unknown status, or a first status with neither fill nor
    // error. Here refused stays false, so this case is kept apart from an outright refusal.
    outcome.error = "The exchange's answer reports no fill: " + shortened(format_literal(answer)) + ".";
    return outcome;
}

}  // namespace varnel::watcher
