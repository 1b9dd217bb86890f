// After a crash: the orders that left without their records get them now.
#include <mutex>
#include <string>
#include <thread>

#include "platform/threads.h"
#include "records/home_files.h"
#include "records/journal.h"
#include "records/order_log.h"
#include "trade/engine.h"
#include "trade/session.h"
#include "trade/trade_record.h"

namespace varnel::engine {
namespace {

std::string text_of(const Json& record, const char* key) {
    const Json& value = member_of(record, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

// The trade a journal entry describes: the proposal as shown, or for the
// watcher's close the close it sent.
Json trade_of(const Json& intent) {
    const Json& trade = member_of(intent, "trade");
    if (trade.is_object()) return trade;
    Json close = Json::object();
    close["side"] = "close";
    close["coin"] = member_of(intent, "coin");
    close["entry"] = nullptr;
    close["size"] = member_of(intent, "size");
    close["stop"] = nullptr;
    close["take_profit"] = nullptr;
    return close;
}

// A part of a position has no size of its own: the journal shows what went out.
std::optional<double> sent_size_of(const Json& intent, const Json& trade) {
    const Json& fraction = member_of(trade, "close_fraction");
    if (member_of(trade, "side") != "close" || member_of(trade, "size").is_number() || !fraction.is_number() ||
        fraction.get<double>() >= 1.0 || !member_of(intent, "size").is_number()) {
        return std::nullopt;
    }
    return member_of(intent, "size").get<double>();
}

void settle_one(const Json& intent, const Json& logged_outcome, const order_fate::Reading& reading) {
    const std::string cloid = text_of(intent, "cloid");
    const Json trade = trade_of(intent);
    const std::optional<double> sent_size = sent_size_of(intent, trade);
    const std::string coin = text_of(intent, "coin");

    Json answer = member_of(logged_outcome, "answer");
    const bool answered = text_of(logged_outcome, "fate") == order_log::FATE_ANSWERED ||
                          text_of(logged_outcome, "fate") == order_log::FATE_FILLED;
    std::string note = "Recovered at a later start: Varnel ended before this order's records were written; ";
    if (answered) {
        note += "the exchange's answer was in the order log (client order id " + cloid + ").";
    } else {
        const order_fate::Fate fate = order_fate::settle(text_of(intent, "account"), cloid, reading);
        const session::SendInFlight writing;
        std::lock_guard lock(session::desk_lock());
        if (fate.kind == order_fate::Fate::Kind::not_placed) {
            order_log::write_outcome(cloid, order_log::FATE_NOT_PLACED, fate.status, true);
            return;
        }
        if (fate.kind == order_fate::Fate::Kind::unknown) {
            order_log::write_outcome(cloid, order_log::FATE_UNKNOWN, fate.status, true);
            journal::add(coin, trade_record::journal_body(trade, nullptr, sent_size,
                                                          "Recovered at a later start. " + _unknown_note(cloid)));
            return;
        }
        answer = order_fate::filled_answer(fate, cloid);
        order_log::write_outcome(cloid, order_log::FATE_FILLED, answer, true);
        note += "the exchange confirmed afterwards that order " + cloid + " filled.";
    }
    const session::SendInFlight writing;
    std::lock_guard lock(session::desk_lock());
    const Json hidden_stop = trade_record::record(trade, answer, sent_size, note);
    order_log::write_recorded(cloid, hidden_stop.is_null() ? Json(nullptr) : hidden_stop["id"], true);
}

}  // namespace

int recover_orders(const std::vector<Json>& lines,
                   const std::function<order_fate::Reading(std::string_view network)>& reading_for) {
    int settled = 0;
    for (const Json& intent : order_log::_unsettled(lines)) {
        try {
            const Json outcome = order_log::_outcome_of(lines, text_of(intent, "cloid"));
            settle_one(intent, outcome, reading_for(text_of(intent, "network")));
            ++settled;
        } catch (const std::exception&) {
            // Left as it is: the next start tries again.
        }
    }
    return settled;
}

void recover_in_background() {
    // A log or journal another user may have changed settles nothing; the
    // setup checks name the file, and a later start settles what is left.
    std::vector<Json> lines;
    try {
        if (!home::changed_by_others().empty()) return;
        lines = order_log::read_all();
    } catch (const std::exception&) {
        return;
    }
    if (order_log::_unsettled(lines).empty()) return;
    // Detached: the process may end while it waits on the exchange; what it
    // has not settled stays in the log for the next start.
    std::thread([lines = std::move(lines)] {
        name_this_thread("order-recovery");
        (void)recover_orders(lines, order_fate::reading_on);
    }).detach();
}

}  // namespace varnel::engine
