// After a crash: the orders that left without their records get them now.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/threads.h"
#include "records/home_files.h"
#include "records/journal.h"
#include "records/order_log.h"
#include "records/paper_book.h"
#include "trade/engine.h"
#include "trade/order_settle.h"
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

std::int64_t number_of(const Json& record, const char* key) {
    const Json& value = member_of(record, key);
    return value.is_number_integer() ? value.get<std::int64_t>() : 0;
}

// Settles one order; false when its fate is still unknown (a later pass, or
// start, asks again).
bool settle_one(const Json& intent, const Json& logged_outcome, const order_fate::Reading& reading) {
    const std::string cloid = text_of(intent, "cloid");
    const Json trade = trade_of(intent);
    const std::optional<double> sent_size = sent_size_of(intent, trade);
    const bool watcher = text_of(intent, "by") == "watcher";

    Json answer = member_of(logged_outcome, "answer");
    const bool answered = text_of(logged_outcome, "fate") == order_log::FATE_ANSWERED ||
                          text_of(logged_outcome, "fate") == order_log::FATE_FILLED;
    std::string note = watcher ? "Recovered at a later start: the stop watcher's close went out before Varnel ended "
                                 "and its journal entry was not written; "
                               : "Recovered at a later start: Varnel ended before this order's records were written; ";
    const bool on_paper = text_of(intent, "account") == paper::ACCOUNT;
    if (answered) {
        note += "the exchange's answer was in the order log (client order id " + cloid + ").";
    } else if (on_paper) {
        // A paper order never reached the exchange: the paper account alone
        // knows whether it filled, and one it did not book did not fill.
        const std::optional<Json> kept = paper::kept_answer(cloid);
        if (!kept) return true;
        answer = *kept;
        note += "the paper account holds its fill (client order id " + cloid + ").";
    } else {
        const order_settle::Lost lost{cloid, text_of(intent, "network"), text_of(intent, "account"),
                                      order_fate::expiry_of(intent), true};
        const order_fate::Fate fate = order_settle::settle_lost(lost, reading);
        if (fate.kind == order_fate::Fate::Kind::not_placed) return true;
        if (fate.kind == order_fate::Fate::Kind::unknown) return false;
        answer = order_fate::filled_answer(fate, cloid);
        note += "the exchange confirmed afterwards that order " + cloid + " filled.";
    }
    if (on_paper) note += "\n" + std::string(paper::JOURNAL_NOTE);
    const session::SendInFlight writing;
    const trade_record::OrderKey key{cloid, text_of(intent, "network"), text_of(intent, "account"),
                                     number_of(intent, "time")};
    // The watcher tends its own hidden stops from the positions it reads: its
    // close leaves only the journal entry.
    Json recorded_trade = trade;
    if (watcher) {
        recorded_trade["stop"] = nullptr;
        recorded_trade["take_profit"] = nullptr;
    }
    const Json hidden_stop = trade_record::record(recorded_trade, answer, sent_size, key, note);
    order_log::write_recorded(cloid, hidden_stop.is_null() ? Json(nullptr) : hidden_stop["id"], true);
    return true;
}

}  // namespace

int recover_orders(const std::vector<Json>& lines,
                   const std::function<order_fate::Reading(std::string_view network)>& reading_for) {
    int settled = 0;
    for (const Json& intent : order_log::_unsettled(lines)) {
        try {
            const Json outcome = order_log::_outcome_of(lines, text_of(intent, "cloid"));
            if (settle_one(intent, outcome, reading_for(text_of(intent, "network")))) ++settled;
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
        // An order the exchange could not tell about yet is asked after
        // again for a while; what is still open then waits for the next start.
        // Orders sent since this start are their sender's, never touched here.
        std::set<std::string> ours;
        for (const Json& intent : order_log::_unsettled(lines)) ours.insert(text_of(intent, "cloid"));
        // The first wait ends as the last of these orders' fates can become a
        // fact (its expiry passed): most orders are settled then.
        std::int64_t final_at = 0;
        for (const Json& intent : order_log::_unsettled(lines)) {
            final_at = std::max(final_at, order_fate::final_after(order_fate::expiry_of(intent)));
        }
        const std::int64_t first_wait = std::clamp<std::int64_t>(final_at - epoch_ms() + 1000, 1000, 60'000);
        for (const std::int64_t wait_ms : {first_wait, std::int64_t{60'000}, std::int64_t{120'000}, std::int64_t{300'000}}) {
            std::vector<Json> now;
            try {
                now = order_log::read_all();
            } catch (const std::exception&) {
                return;
            }
            std::vector<Json> left;
            for (const Json& line : now) {
                if (ours.count(text_of(line, "cloid"))) left.push_back(line);
            }
            if (order_log::_unsettled(left).empty()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            (void)recover_orders(left, order_fate::reading_on);
        }
    }).detach();
}

}  // namespace varnel::engine
