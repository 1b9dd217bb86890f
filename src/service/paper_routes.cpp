/*
 * Serves the paper account's three routes. Each one takes the records lock, loads the settings and
 * answers through record_of, so the read, the switch and the reset all return the same record.
 * Only the switch writes config.toml; the reset hands the loaded settings to paper::reset and
 * answers with the book that call returns.
 */
#include "service/paper_routes.h"

#include <stdexcept>

#include "records/paper_book.h"
#include "records/records_lock.h"
#include "records/store.h"

namespace varnel::server {
namespace {

// Builds one record from two sources: "enabled" and "returns_to" come from the settings, the money
// and the position count come from the book.
Json record_of(const Json& config, const paper::Book& book) {
    Json answer = Json::object();
    answer["enabled"] = paper::enabled(config);
    answer["returns_to"] = store::configured_network(config);
    answer["start_balance"] = book.start_balance;
    answer["balance"] = book.balance;
    answer["realized"] = book.realized;
    answer["fees"] = book.fees;
    answer["funding"] = book.funding;
    answer["positions"] = book.positions.size();
    return answer;
}

}  // namespace

Json _paper() {
    const records::RecordsHold held;
    const Json config = store::load().config;
    return record_of(config, paper::load(config));
}

Json _paper_set(const Json& body) {
    const Json& enabled = member_of(body, "enabled");
    // The body is checked before the lock is taken, so a refused request reads nothing and saves
    // nothing.
    if (!enabled.is_boolean()) throw std::invalid_argument("Say whether paper trading is on, as true or false.");
    const records::RecordsHold held;
    store::Loaded loaded = store::load();
    Json& config = loaded.config;
    // A missing "paper" setting, or one that is not a table, is replaced by an empty table so that
    // the "enabled" member can be written into it.
    if (!config.contains("paper") || !config["paper"].is_object()) config["paper"] = Json::object();
    config["paper"]["enabled"] = enabled.get<bool>();
    store::save_config(config);
    return record_of(config, paper::load(config));
}

Json _paper_reset(const Json& body) {
    // Anything other than the JSON value true is refused before the lock is taken, including the
    // text "true".
    if (member_of(body, "reset") != true) {
        throw std::invalid_argument("Confirm the reset with {\"reset\": true}. Nothing was changed.");
    }
    const records::RecordsHold held;
    const Json config = store::load().config;
    return record_of(config, paper::reset(config));
}

}  // namespace varnel::server
