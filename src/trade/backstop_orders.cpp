/*
 * Places, replaces and cancels exchange backstops, and keeps each one's order in its hidden stop's
 * binding. kept_where joins the hidden stop records with the bindings. place_for sends through the
 * broker, or on paper only writes the binding, then records what was placed. after_open and
 * after_close call it after a fill, and cancel clears the binding only after the exchange
 * confirms. The records lock is held only around reading and writing the files, never across a
 * broker call.
 */
#include "trade/backstop_orders.h"

#include <cmath>
#include <exception>

#include "platform/clock.h"
#include "records/order_log.h"
#include "records/paper_book.h"
#include "records/records_lock.h"
#include "records/stops.h"
#include "records/store.h"
#include "platform/text.h"
#include "trade/backstop.h"
#include "trade/broker.h"
#include "trade/trade_record.h"

namespace varnel::backstop {
namespace {

std::string account_of(const Json& config) {
    // On paper, bindings are matched against the paper account, not the configured address.
    if (paper::enabled(config)) return std::string(paper::ACCOUNT);  // the paper account's stops are bound to it
    const Json& account = member_of(config, "account_address");
    // An address that is absent or not text gives an empty string, which no binding's account is
    // expected to match.
    return account.is_string() ? trim_unicode_space(account.get_ref<const std::string&>()) : std::string();
}

// A missing or non-numeric member gives nothing, so after_open treats it as no stop or no entry.
std::optional<double> number_member(const Json& record, const char* key) {
    const Json& value = member_of(record, key);
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

}  // namespace

namespace {

// The backstops bound to the hidden stops that pass `wanted`; the records
// lock held by the caller.
template <typename Wanted>
std::vector<Kept> kept_where(Wanted wanted) {
    std::vector<Kept> out;
    const bindings::Bindings all = bindings::all();
    const Json records = stops::all_stops();
    // A stop list that is not an array yields no backstops rather than throwing.
    if (!records.is_array()) return out;
    for (const Json& record : records) {
        const Json& id = member_of(record, "id");
        const Json& coin = member_of(record, "coin");
        // Records without a text id and coin cannot be matched to a binding, so they are skipped.
        if (!id.is_string() || !coin.is_string()) continue;
        const auto it = all.find(id.get<std::string>());
        if (it == all.end() || !it->second.backstop || !wanted(it->first, coin.get<std::string>(), it->second)) {
            continue;
        }
        // Any side other than "long" is taken as a short, whose backstop buys.
        out.push_back(Kept{it->first, coin.get<std::string>(), member_of(record, "side") != "long",
                           *it->second.backstop});
    }
    return out;
}

}  // namespace

std::vector<Kept> kept_for(const std::string& coin, const std::string& network, const std::string& account) {
    const records::RecordsHold hold;
    return kept_where([&](const std::string&, const std::string& of, const bindings::Binding& binding) {
        return of == coin && bindings::same_place(binding, network, account);
    });
}

std::vector<Kept> kept_before_close(const std::string& coin, const Json& config) {
    // Any failure to read the files answers no backstops, so the close goes ahead without
    // replacing any.
    try {
        return kept_for(coin, store::network_of(config), account_of(config));
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<Kept> kept_of(const std::string& id) {
    const records::RecordsHold hold;
    const auto found = kept_where([&](const std::string& bound, const std::string&, const bindings::Binding&) {
        return bound == id;
    });
    // When several records share the id, the first one in the stop list is returned.
    if (found.empty()) return std::nullopt;
    return found.front();
}

namespace {

// On paper the backstop is a trigger kept in the binding alone, which the
// stop watcher acts on while Varnel runs: nothing is signed or sent.
Json place_on_paper(const std::string& id, double signed_size, double trigger) {
    // The id is made before the lock is taken; if the binding is gone, it is simply never used.
    const std::string cloid = order_log::new_cloid();
    const double size = std::fabs(signed_size);
    try {
        const records::RecordsHold hold;
        // A false result means no binding exists for the id, so there is no paper backstop to
        // keep.
        if (!bindings::set_backstop(id, bindings::Backstop{cloid, trigger, size, epoch_ms()})) {
            return not_placed("The hidden stop " + id + " is no longer bound to a position, so no paper backstop was kept.");
        }
    } catch (const std::exception& e) {
        return not_placed("The paper backstop could not be kept in stop_bindings.json (" + std::string(e.what()) + ").");
    }
    Json member = placed(trigger, size, cloid);
    member["paper"] = true;
    member["text"] = "Paper backstop: while Varnel runs, the paper position is closed if the mid reaches " +
                     format_repr(trigger) + "; nothing is on the exchange, so it does not act while Varnel is closed.";
    return member;
}

}  // namespace

Json paper_open_orders() {
    Json orders = Json::array();
    const records::RecordsHold hold;
    const Json records = stops::all_stops();
    const bindings::Bindings all = bindings::all();
    // Order ids count up from 1 on each call, so they give only the order's place in this list.
    std::uint64_t oid = 0;
    for (const Json& record : records.is_array() ? records : Json::array()) {
        const Json& id = member_of(record, "id");
        const Json& coin = member_of(record, "coin");
        if (!id.is_string() || !coin.is_string()) continue;
        const auto it = all.find(id.get<std::string>());
        if (it == all.end() || !it->second.backstop ||
            !bindings::same_place(it->second, "mainnet", std::string(paper::ACCOUNT))) {
            continue;
        }
        const bindings::Backstop& kept = *it->second.backstop;
        // A long's backstop sells ("A") and a short's buys ("B"), matching the exchange's side
        // letters.
        orders.push_back(Json{{"coin", coin}, {"oid", ++oid}, {"side", member_of(record, "side") == "long" ? "A" : "B"},
                              {"sz", format_repr(kept.size)}, {"isTrigger", true},
                              {"triggerPx", format_repr(kept.trigger)}, {"reduceOnly", true}, {"cloid", kept.cloid}});
    }
    return orders;
}

Json place_for(const Json& config, const Json& secrets, const std::string& id, const std::string& coin,
               double signed_size, double trigger, const std::string& by) {
    // On paper nothing reaches the broker; the binding alone is the backstop.
    if (paper::enabled(config)) return place_on_paper(id, signed_size, trigger);
    broker::Ticket ticket;
    ticket.by = by;
    ticket.cloid = order_log::new_cloid();
    // The broker may report a different trigger through this pointer; the reported one is what
    // gets kept and answered.
    double sent_trigger = trigger;
    const double size = std::fabs(signed_size);
    Json answer;
    try {
        answer = broker::place_backstop(config, secrets, coin, closes_by_buying(signed_size), size, trigger, ticket,
                                        &sent_trigger);
    } catch (const std::exception& e) {
        return not_placed("The exchange backstop was not placed: " + std::string(e.what()));
    }
    // An answer that shows no waiting order keeps nothing in the binding.
    if (const auto error = placement_error(answer)) return not_placed(*error);
    try {
        // The lock is taken only after the exchange has answered, so no records lock is held
        // during the send.
        const records::RecordsHold hold;
        (void)bindings::set_backstop(id, bindings::Backstop{ticket.cloid, sent_trigger, size, epoch_ms()});
    } catch (const std::exception& e) {
        // The order is on the exchange but unrecorded, so the sentence gives its client order id
        // so it can be found.
        return not_placed("The exchange backstop was placed (client order id " + ticket.cloid +
                          ") but could not be kept in stop_bindings.json (" + e.what() +
                          "); cancel it in the exchange's app if you close this position elsewhere.");
    }
    return placed(sent_trigger, size, ticket.cloid);
}

std::optional<Json> after_open(const Json& config, const Json& secrets, const Json& trade, const Json& answer,
                               const Json& hidden_stop, const std::string& by) {
    std::optional<double> percent;
    try {
        percent = percent_of(config);
    } catch (const std::invalid_argument& e) {
        return not_placed(e.what());
    }
    if (!percent) return std::nullopt;
    const auto filled = trade_record::filled_size(answer);
    // A rejection or a zero fill places no backstop and reports nothing.
    if (!filled || !(*filled > 0)) return std::nullopt;
    const auto stop = number_member(trade, "stop");
    const auto entry = number_member(trade, "entry");
    // A stop of 0 counts as none, as does a missing hidden stop record or entry.
    if (hidden_stop.is_null() || !stop || *stop == 0.0 || !entry) {
        return not_placed("This trade has no stop on this computer, so no exchange backstop was placed.");
    }
    const auto trigger = trigger_of(*entry, *stop, *percent);
    if (!trigger) {
        return not_placed("The stop is not on the losing side of the entry, so no exchange backstop was placed.");
    }
    const bool is_long = member_of(trade, "side") == "long";
    // The sign carries the side: a long's positive filled size makes place_for sell, a short's
    // negative one makes it buy.
    return place_for(config, secrets, member_of(hidden_stop, "id").get<std::string>(),
                     member_of(trade, "coin").get<std::string>(), is_long ? *filled : -*filled, *trigger, by);
}

bool cancel(const Json& config, const Json& secrets, const Kept& kept, const std::string& by) {
    // A paper backstop is in the binding alone: clearing it there is its cancel.
    if (!paper::enabled(config)) {
        try {
            const Json answer = broker::cancel_backstop(config, secrets, kept.coin, kept.order.cloid, by);
            // When the exchange does not confirm the order gone, the binding keeps it and false is
            // returned.
            if (!broker::backstop_gone(answer)) return false;
        } catch (const std::exception&) {
            return false;
        }
    }
    try {
        const records::RecordsHold hold;
        const bindings::Bindings all = bindings::all();
        // The binding is read again under the lock because it may have changed since `kept` was
        // taken.
        const auto it = all.find(kept.id);
        // Only the backstop this cancel named: a replacement placed meanwhile stays.
        if (it != all.end() && it->second.backstop && it->second.backstop->cloid == kept.order.cloid) {
            (void)bindings::set_backstop(kept.id, std::nullopt);
        }
    } catch (const std::exception&) {
        // The watcher finds it gone from the open orders and clears it then.
    }
    return true;
}

void after_close(const Json& config, const Json& secrets, const std::vector<Kept>& before, double filled,
                 const std::string& by) {
    // Nothing filled leaves every backstop as it was.
    if (!(filled > 0)) return;
    for (const Kept& kept : before) {
        // With a kept size of 2 and 0.5 filled, 1.5 is left and a 1.5 backstop is placed at the
        // same trigger before the old one is cancelled.
        const double left = kept.order.size - filled;
        // The relative tolerance stops rounding leftovers from counting as a remainder: with 2
        // filled of 2, left is 0, so the old backstop is only cancelled.
        if (left > kept.order.size * 1e-9) {
            const Json placed = place_for(config, secrets, kept.id, kept.coin, kept.is_buy ? -left : left,
                                          kept.order.trigger, by);
            // Without a replacement the old one stays: too large, but reduce-only.
            if (placed.contains("error")) continue;
        }
        (void)cancel(config, secrets, kept, by);
    }
}

}  // namespace varnel::backstop
