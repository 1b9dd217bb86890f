// What a close of the stop watcher came to, told and recorded: a fill (the
// hidden stop removed or cut, the journal entry and the event), a failure
// (journaled once, the stop waits), or an answer lost whose fate is unknown.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/json_text.h"
#include "records/bindings.h"
#include "records/journal.h"
#include "records/order_log.h"
#include "records/paper_book.h"
#include "records/records_lock.h"
#include "records/stops.h"
#include "trade/costs.h"
#include "trade/trade_record.h"
#include "watcher/watch_core.h"
#include "watcher/watch_words.h"

namespace varnel::watcher {
namespace {

// "-$59.90", "$12.00": dollars with cents, the sign in front.
std::string dollars(double value) {
    return (value < 0 ? "-$" : "$") + format_fixed(std::fabs(value), 2);
}

// A journal entry written under the records lock: the journal is a file of
// the home folder that the desk writes too.
std::string journal_held(const std::string& coin, const std::vector<std::string>& lines) {
    const records::RecordsHold held;
    return write_journal(coin, lines);
}

// The order log's last line for a close: its journal entry is written (or,
// for a failure already told, not needed), so a later start leaves it be. A
// log that cannot be written does not undo what the exchange did.
void _log_recorded(const std::string& cloid) {
    if (cloid.empty()) return;
    try {
        order_log::write_recorded(cloid, nullptr);
    } catch (const std::exception&) {
    }
}

// The journal line naming the close's order, so that a later start can tell
// the entry is there.
void _name_order(std::vector<std::string>& lines, const std::string& cloid) {
    if (!cloid.empty()) lines.push_back(journal::order_line(cloid));
    // The close just went through the paper account when paper trading is on.
    if (paper::enabled_in_home()) lines.push_back(std::string(paper::JOURNAL_NOTE));
}

}  // namespace

void WatcherCore::unknown_fate(const Candidate& candidate, const Uncertain& close, const std::string& why) {
    const std::string id = candidate.record["id"].get<std::string>();
    const std::string coin = candidate.record["coin"].get<std::string>();
    const std::string side = candidate.record["side"].get<std::string>();
    {
        MutexLock own(mutex);
        retry_at[id] = clock.now_ms() + RETRY_MS;
        uncertain[id] = close;
        failure_shown.erase(id);
    }
    const bool on_paper = paper::enabled_in_home();
    const std::string unknown = "The outcome of this close is unknown: its answer was lost and the exchange could "
                                "not say what became of it. Its client order id is " + close.cloid + ".";
    std::vector<std::string> lines = {
        "The stop watcher sent a close of the " + side + " " + coin + " position: the mid " +
            number_text(close.crossing.mid) + " crossed the hidden " + close.crossing.level_name + " " +
            number_text(close.crossing.level) + ".",
        "hidden stop: " + id + " (kept)", "error: " + why, unknown,
        "The watcher asks the exchange again and reads the positions before it closes again."};
    if (on_paper) lines.push_back(std::string(paper::JOURNAL_NOTE));
    const std::string journaled = journal_held(coin, lines);
    add_event("failed", std::string(on_paper ? "Closing on paper " : "Closing ") + coin + " (" + side +
                            ") at the hidden " + close.crossing.level_name + " " +
                            price_words(close.crossing.level) + " has an unknown outcome (client order id " +
                            close.cloid + "); the " + close.crossing.level_name + " " +
                            price_words(close.crossing.level) + " stays." + journaled);
}

void WatcherCore::settle(const Candidate& candidate, std::optional<double> size, double held, const Json& answer,
                           const std::string& failure, const std::string& cloid) {
    const Json& record = candidate.record;
    const Crossing& crossing = candidate.crossing;
    const std::string id = record["id"].get<std::string>();
    const std::string coin = record["coin"].get<std::string>();
    const std::string side = record["side"].get<std::string>();
    const double asked = size.value_or(held);
    const std::string crossed = "the mid " + number_text(crossing.mid) + " crossed the hidden " + crossing.level_name +
                                " " + number_text(crossing.level);
    const Outcome outcome = failure.empty() ? outcome_of(answer) : Outcome{false, false, {}, {}, failure};

    if (!outcome.filled) {
        bool first_time = false;
        {
            MutexLock own(mutex);
            retry_at[id] = clock.now_ms() + RETRY_MS;
            uncertain.erase(id);
            auto& shown = failure_shown[id];
            first_time = shown != outcome.error;
            shown = outcome.error;
        }
        if (!first_time) {
            _log_recorded(cloid);
            return;
        }
        std::vector<std::string> lines = {
            "The stop watcher could not close the " + side + " " + coin + " position: " + crossed + ".",
            "hidden stop: " + id, "error: " + outcome.error};
        if (!answer.is_null()) lines.push_back("exchange: " + format_literal(answer));
        _name_order(lines, cloid);
        lines.push_back("The hidden stop stays; the watcher tries again after 30 seconds at the earliest.");
        const std::string journaled = journal_held(coin, lines);
        _log_recorded(cloid);
        const bool on_paper = std::find(lines.begin(), lines.end(), std::string(paper::JOURNAL_NOTE)) != lines.end();
        add_event("failed", std::string(on_paper ? "Could not close on paper " : "Could not close ") + coin + " (" +
                                side + ") at the hidden " + crossing.level_name + " " +
                                price_words(crossing.level) + ": " + outcome.error + " The " + crossing.level_name +
                                " " + price_words(crossing.level) + " stays; the watcher tries again after 30 seconds." +
                                journaled);
        return;
    }

    const double filled = outcome.amount.value_or(asked);
    const bool partial = outcome.amount && *outcome.amount < asked * (1.0 - 1e-9);
    {
        MutexLock own(mutex);
        failure_shown.erase(id);
        retry_at.erase(id);
        uncertain.erase(id);
    }
    std::vector<std::string> lines = {"The stop watcher closed " + number_text(filled) + " " + coin + " of the " +
                                      side + " position: " + crossed + "."};
    if (outcome.price) lines.push_back("average price: " + number_text(*outcome.price));
    // What the close made or lost, from the fill price the answer gave.
    const Json result = outcome.price ? costs::close_result(record, filled, *outcome.price) : Json(nullptr);
    if (result.is_number()) {
        lines.push_back("result: " + number_text(result.get<double>()) + " (from the entry " +
                        number_text(record["entry"].get<double>()) + ", before fees)");
    }
    lines.push_back("hidden stop: " + id + (partial ? " (only part was filled; it stays for the rest)" : " (removed)"));
    lines.push_back("exchange: " + format_literal(answer));
    _name_order(lines, cloid);
    std::string kept;
    std::string journaled;
    {
        // The record's change and its journal entry in one hold.
        const records::RecordsHold held;
        try {
            if (!partial) {
                stops::remove(id);
                bindings::forget(id);
            } else if (size) {
                // The record keeps what the fill left of its size.
                Json records = stops::all_stops();
                if (records.is_array()) {
                    for (Json& r : records) {
                        if (r == record) r["size"] = tidy(*size - filled);
                    }
                    stops::save(records);
                }
            }
        } catch (const std::exception& e) {
            kept = " The hidden stop could not be updated: " + sentence(e.what());
        }
        journaled = write_journal(coin, lines);
    }
    _log_recorded(cloid);
    const std::string at = outcome.price ? price_words(*outcome.price) + " (the mid was " + price_words(crossing.mid) + ")"
                                         : "a mid of " + price_words(crossing.mid);
    const std::string made = result.is_number() ? " Result " + dollars(result.get<double>()) + " before fees." : "";
    // A paper close says so wherever it is told: the event, its notification and the journal.
    const bool on_paper = std::find(lines.begin(), lines.end(), std::string(paper::JOURNAL_NOTE)) != lines.end();
    add_event("fired", std::string(on_paper ? "Closed on paper " : "Closed ") + number_text(filled) + " " + coin + " (" +
                           side + ") at " + at + ": the hidden " + crossing.level_name + " " +
                           price_words(crossing.level) + " was crossed." + made +
                           (partial ? " Only part was filled; the hidden stop stays for the rest." : "") + kept +
                           journaled);
}

}  // namespace varnel::watcher
