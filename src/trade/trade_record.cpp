/*
 * Turns a sent order and the exchange's answer into local records. When something filled and the
 * proposal has a stop or take-profit, it writes a hidden stop with its binding. It then writes a
 * journal entry naming the order's client order id. filled_size decides both whether a stop is
 * written and what size the journal and the stop state. record holds the records lock across both
 * writes and skips whatever already exists for the cloid, so calling it again only fills gaps.
 * end_stops_of and cut_stops_of use _ended_by_close to choose a coin's stops, then remove them or
 * shrink them after a close.
 */
#include "trade/trade_record.h"

#include <algorithm>
#include <stdexcept>

#include "platform/text.h"
#include "records/bindings.h"
#include "records/journal.h"
#include "records/records_lock.h"
#include "records/stops.h"

namespace varnel::trade_record {
namespace {

// Anything that is not a nonzero number counts as absent, so a stop of 0 or a string stop writes
// no hidden stop.
bool present_nonzero(const Json& record, const char* key) {
    const Json& value = member_of(record, key);
    return value.is_number() && value.get<double>() != 0.0;
}

std::string text_member(const Json& trade, const char* key) {
    // A non-object trade or a missing key reads "None"; a string is written bare, anything else in
    // its literal form.
    if (!trade.is_object() || !trade.contains(key)) return "None";
    const Json& value = member_of(trade, key);
    return value.is_string() ? value.get<std::string>() : format_literal(value);
}

std::string value_member(const Json& trade, const char* key) {
    // Unlike text_member, a string value is also passed through format_literal.
    if (!trade.is_object() || !trade.contains(key)) return "None";
    return format_literal(member_of(trade, key));
}

// What a person needs to know when the order went out but a record did not:
// that money moved, what is missing, and the exchange's own answer.
[[noreturn]] void sent_but_not_recorded(const std::string& what_happened, const std::exception& failure,
                                        const Json& answer) {
    // The cause loses its final stop because it sits inside parentheses, ahead of the sentence's
    // own period.
    const std::string cause = without_final_stop(failure.what());
    throw std::runtime_error("The order was sent, " + what_happened + " (" + cause +
                             "). The exchange answered: " + format_literal(answer) + ".");
}

}  // namespace

std::optional<double> filled_size(const Json& answer) {
    const Json& statuses = member_of(member_of(member_of(answer, "response"), "data"), "statuses");
    // An answer that is not "ok", or that has no statuses array, counts as no fill.
    if (member_of(answer, "status") != "ok" || !statuses.is_array()) return std::nullopt;
    double total = 0.0;
    bool any = false;
    for (const Json& status : statuses) {
        const Json& size = member_of(member_of(status, "filled"), "totalSz");
        std::optional<double> value;
        if (size.is_string()) value = read_decimal(size.get_ref<const std::string&>());
        if (size.is_number()) value = size.get<double>();
        // Unreadable, zero and negative sizes are skipped; the negated comparison also drops NaN.
        if (!value || !(*value > 0)) continue;
        // For example, statuses with filled totalSz "0.5", a resting order and filled totalSz 0.25
        // sum to 0.75.
        total += *value;
        any = true;
    }
    // A fill whose sizes are all zero or unreadable is treated as no fill.
    if (!any) return std::nullopt;
    return total;
}

std::string journal_body(const Json& trade, const Json& answer, std::optional<double> sent_size,
                         const std::string& note, const std::string& cloid) {
    const std::optional<double> filled = filled_size(answer);
    // A null answer (one that was lost) is not a rejection, so it keeps the stop and take-profit
    // lines.
    const bool nothing_filled = !answer.is_null() && !filled;
    // The size that went out wins over the proposal's own size.
    std::string size = sent_size ? format_repr(*sent_size) : value_member(trade, "size");
    const Json& asked = member_of(trade, "size");
    // Only an opening order with a numeric size shrinks to its fill: asked 2, filled 0.5 writes
    // "size: 0.5". A close, or a fill at or above the asked size, keeps the earlier size.
    if (filled && member_of(trade, "side") != "close" && asked.is_number() && *filled < asked.get<double>()) {
        size = format_repr(*filled);
    }
    std::string body;
    body += text_member(trade, "side") + " " + text_member(trade, "coin") + "\n";
    body += "entry: " + value_member(trade, "entry") + "\n";
    body += "size: " + size + "\n";
    body += "stop on this computer: " + (nothing_filled ? std::string("None") : value_member(trade, "stop")) + "\n";
    body += "take profit on this computer: " +
            (nothing_filled ? std::string("None") : value_member(trade, "take_profit")) + "\n";
    body += "The tight stop was not placed on the public order list.\n";
    body += "exchange: " + format_literal(answer);
    // This line is what journal::names_order looks for when record later checks for an existing
    // entry.
    if (!cloid.empty()) body += "\n" + journal::order_line(cloid);
    if (!note.empty()) body += "\n" + note;
    return body;
}

namespace {

// The hidden stop bound to this order, written now when it is not there yet:
// the binding first, so that a crash between the two leaves a binding a
// later start completes rather than a stop nobody can tell is this order's.
Json stop_of_order(const Json& guarded, const OrderKey& order) {
    // Reuses a binding already made for this cloid, so a retry never mints a second stop for the
    // same order.
    bindings::Bindings bound = bindings::all();
    const std::optional<std::string> known = bindings::id_of_order(bound, order.cloid);
    const std::string id = known ? *known : stops::new_id();
    // If the binding exists but no stop carries its id (a crash between the two writes), the loop
    // finds nothing and the stop is added under the bound id.
    if (known) {
        const Json records = stops::all_stops();
        if (records.is_array()) {
            for (const Json& existing : records) {
                if (existing.is_object() && member_of(existing, "id") == id) return existing;
            }
        }
    } else {
        bindings::Binding binding{order.network, order.account, order.since_ms};
        binding.cloid = order.cloid;
        bindings::bind(id, binding);
    }
    return stops::add(guarded, id);
}

}  // namespace

Json record(const Json& trade, const Json& answer, std::optional<double> sent_size, const OrderKey& order,
            const std::string& note) {
    // Holding the lock across both writes keeps another writer from seeing the stop without its
    // journal entry.
    const records::RecordsHold hold;
    Json hidden_stop = nullptr;
    const std::optional<double> filled = filled_size(answer);
    // A stop for an order that did not fill would later close a position it never belonged to.
    if (filled && (present_nonzero(trade, "stop") || present_nonzero(trade, "take_profit"))) {
        Json guarded = trade;
        // An opening order's stop guards only what filled; a close keeps the proposal's size.
        if (member_of(trade, "side") != "close") guarded["size"] = *filled;
        try {
            // A failure here throws before the journal is attempted, which is why the message says
            // neither was written.
            hidden_stop = stop_of_order(guarded, order);
        } catch (const std::exception& e) {
            sent_but_not_recorded("but neither its hidden stop (stop " + value_member(trade, "stop") +
                                      ", take profit " + value_member(trade, "take_profit") +
                                      ") nor its journal entry was written",
                                  e, answer);
        }
    }
    try {
        // An entry that already names this cloid is kept, so a recovery does not write a
        // duplicate.
        if (!journal::names_order(order.cloid)) {
            journal::add(text_member(trade, "coin"), journal_body(trade, answer, sent_size, note, order.cloid));
        }
    } catch (const std::exception& e) {
        // The message names a stop that was written, so the person knows it exists even though the
        // journal entry failed.
        const std::string kept = hidden_stop.is_null()
                                     ? ""
                                     : "and its hidden stop " + hidden_stop["id"].get<std::string>() + " was recorded, ";
        sent_but_not_recorded(kept + "but its journal entry was not written", e, answer);
    }
    return hidden_stop;
}

std::vector<std::string> _ended_by_close(const Json& records, const bindings::Bindings& bound,
                                         const std::string& coin, const std::string& network,
                                         const std::string& account) {
    std::vector<std::string> ids;
    // A stops file that is not an array ends nothing.
    if (!records.is_array()) return ids;
    for (const Json& record : records) {
        if (!record.is_object()) continue;
        const auto id = record.find("id");
        const auto of = record.find("coin");
        // Records without a string id, or of another coin, are never chosen.
        if (id == record.end() || !id->is_string() || of == record.end() || *of != coin) continue;
        const auto binding = bound.find(id->get<std::string>());
        // A stop bound elsewhere is left alone; an unbound stop is taken, since nothing ties it to
        // another account.
        if (binding != bound.end() && !bindings::same_place(binding->second, network, account)) continue;
        ids.push_back(id->get<std::string>());
    }
    return ids;
}

void end_stops_of(const std::string& coin, const std::string& network, const std::string& account) {
    const records::RecordsHold hold;
    bindings::Bindings bound = bindings::all();
    const std::vector<std::string> ids = _ended_by_close(stops::all_stops(), bound, coin, network, account);
    for (const std::string& id : ids) {
        stops::remove(id);
        // Erasing an id that had no binding changes nothing.
        bound.erase(id);
    }
    // The bindings file is rewritten only when at least one stop was removed.
    if (!ids.empty()) bindings::save(bound);
}

void cut_stops_of(const std::string& coin, const std::string& network, const std::string& account, double left) {
    const records::RecordsHold hold;
    Json records = stops::all_stops();
    // The ids come from the same list that is edited below, so the sizes are cut in the records
    // just read.
    const std::vector<std::string> ids = _ended_by_close(records, bindings::all(), coin, network, account);
    bool changed = false;
    for (Json& record : records) {
        if (!record.is_object() || !record.contains("id") || !record["id"].is_string()) continue;
        if (std::find(ids.begin(), ids.end(), record["id"].get<std::string>()) == ids.end()) continue;
        const Json& size = member_of(record, "size");
        // A stop already at or below what is left keeps its size. With left 0.3, a stop of 0.5
        // becomes 0.3 and a stop of 0.2 stays. A missing or non-numeric size is set to left.
        if (size.is_number() && size.get<double>() <= left) continue;
        record["size"] = left;
        changed = true;
    }
    // Bindings are untouched, since every chosen stop remains.
    if (changed) stops::save(records);
}

}  // namespace varnel::trade_record
