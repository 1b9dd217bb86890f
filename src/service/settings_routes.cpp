// The settings and records routes: each loads what it needs from the home
// folder afresh and saves whole files. All run under the desk lock; each
// read-modify-write of a file also holds the records lock, which the stop
// watcher takes alone.
#include "service/settings_routes.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "mcp/pack.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "records/bindings.h"
#include "records/paper_book.h"
#include "records/records_lock.h"
#include "records/stops.h"
#include "trade/backstop.h"
#include "trade/backstop_orders.h"
#include "records/store.h"
#include "service/routes.h"
#include "service/state_record.h"
#include "watcher/watch_trail.h"
#include "watcher/watcher.h"

namespace varnel::server {

namespace {

// The settings and keys of the body, stored.
void save_settings(const Json& body) {
    // Held from the load through both saves, so no other holder of the records lock can write
    // config or secrets between this read and the writes below.
    const records::RecordsHold held;
    store::Loaded loaded = store::load();
    Json& config = loaded.config;
    Json& secrets = loaded.secrets;
    require_secrets_record(secrets);

    // A missing or null model entry becomes an empty table so the keys below can be set; any other
    // non-table value is refused rather than overwritten.
    if (!config.contains("model") || config["model"].is_null()) config["model"] = Json::object();
    Json& model = config["model"];
    if (!model.is_object()) throw std::runtime_error("The model settings in config.toml are not a table.");
    // Only these six keys are copied, each as given (null or non-text included, unchecked here); a
    // key absent from the body keeps its stored value.
    for (const char* key : {"provider", "base_url", "model", "check_provider", "check_base_url", "check_model"}) {
        if (body.contains(key)) model[key] = body[key];
    }
    // A null address leaves the stored one alone; text is stored after trim_unicode_space, so "
    // 0xab " is saved as "0xab".
    const Json address = member_of(body, "account_address");
    if (!address.is_null()) {
        if (!address.is_string()) throw std::invalid_argument("The account address must be text.");
        config["account_address"] = trim_unicode_space(address.get<std::string>());
    }
    const Json network = member_of(body, "network");
    // Any other network value, including a misspelling, is ignored rather than refused, and the
    // stored network stays.
    if (network == "testnet" || network == "mainnet") config["network"] = network;
    // The config is written before the secrets, so a failure saving secrets leaves the new
    // settings already stored.
    store::save_config(config);

    // Body fields map to secrets entries of other names: model_key to "model", check_key to
    // "check". Secrets are rewritten only when at least one key is given, so a settings-only save
    // leaves secrets.json untouched.
    bool keys_given = false;
    for (const auto& [field, entry] : {std::pair{"model_key", "model"},
                                       std::pair{"api_wallet_key", "api_wallet_key"},
                                       std::pair{"check_key", "check"}}) {
        if (given(body, field)) {
            secrets[entry] = body[field];
            keys_given = true;
        }
    }
    if (keys_given) store::save_secrets(secrets);
}

}  // namespace

// A non-object body is refused before any file is touched; the answer is the fresh state record,
// showing what was just saved.
Json _model(const Json& body) {
    if (!body.is_object()) throw std::invalid_argument("The settings must be a JSON object.");
    save_settings(body);
    return _state();
}

Json _export(const Json& body) {
    if (!body.is_object()) throw std::invalid_argument("The export request must be a JSON object.");
    const Json folder = member_of(body, "folder");
    // A given non-text folder is quoted back as its JSON text cut to 60 characters plus "...", so
    // a long array cannot flood the error.
    if (given(folder) && !folder.is_string()) {
        std::string value = dump_line(folder);
        if (value.size() > 60) value = value.substr(0, 60) + "...";
        throw std::invalid_argument("The folder must be text, not " + value + ".");
    }
    const std::string chosen = given(folder) ? folder.get<std::string>() : pack::default_folder().string();
    Json answer = Json::object();
    answer["path"] = pack::export_pack(chosen).string();
    return answer;
}

Json _stops_remove(const Json& body) {
    // A non-object body counts as having no id and fails the same text check.
    const Json id = body.is_object() ? member_of(body, "id") : Json(nullptr);
    if (!id.is_string()) throw std::invalid_argument("Name the hidden stop to remove by its id, as text.");
    // Its exchange backstop goes with it, cancelled once the records are free.
    const std::optional<backstop::Kept> backstop = backstop::kept_of(id.get<std::string>());
    Json remaining;
    {
        // Removal and the read of what remains share one hold, so the answer matches the file just
        // written; an unknown id answers 404.
        const records::RecordsHold held;
        if (!stops::remove(id.get<std::string>())) {
            throw NotReady("No hidden stop has the id " + printable(id.get<std::string>(), QUOTED_BYTES, '?') + ".",
                           404);
        }
        remaining = stops::all_stops();
    }
    // The cancel runs after the hold ends, so the exchange call never keeps the records lock; its
    // result is dropped, so the removal stands whatever the cancel does.
    if (backstop) {
        const store::Loaded loaded = store::load();
        (void)backstop::cancel(loaded.config, loaded.secrets, *backstop, "page");
    }
    return remaining;
}

Json _stops_trail(const Json& body) {
    const Json id = body.is_object() ? member_of(body, "id") : Json(nullptr);
    if (!id.is_string()) throw std::invalid_argument("Name the hidden stop to trail by its id, as text.");
    // Only a JSON true turns the trail off, leaving asked empty so set_trail clears it; any other
    // body must yield a trail or its refusal is thrown.
    const bool off = member_of(body, "off") == true;
    const watcher::TrailAsked asked = off ? watcher::TrailAsked{} : watcher::trail_asked(body);
    if (!off && !asked.trail) throw std::invalid_argument(asked.refusal);
    // The hold covers both the id check and set_trail, so the stop cannot be removed in between; a
    // stop with no bound position answers 409.
    const records::RecordsHold held;
    if (!stops::holds(stops::all_stops(), id.get<std::string>())) {
        throw NotReady("No hidden stop has the id " + printable(id.get<std::string>(), QUOTED_BYTES, '?') + ".", 404);
    }
    if (!bindings::set_trail(id.get<std::string>(), asked.trail)) {
        throw NotReady("This hidden stop is not tied to a position yet: turn the stop watcher on so that it finds "
                       "the position, then set the trail again.",
                       409);
    }
    Json trail = nullptr;
    if (asked.trail && asked.trail->distance) trail = Json{{"distance", *asked.trail->distance}};
    // Set after distance, so when both are present the answer shows the percent.
    if (asked.trail && asked.trail->percent) trail = Json{{"percent", *asked.trail->percent}};
    return Json{{"id", id}, {"trail", trail}};
}

Json _protect() {
    Json answer = Json::object();
    answer["backstop"] = nullptr;
    // Only std::invalid_argument is caught: it goes to "error" with backstop left null, while
    // other failures still fail the route.
    try {
        if (const auto percent = backstop::percent_of(store::load().config)) answer["backstop"] = *percent;
    } catch (const std::invalid_argument& e) {
        answer["error"] = e.what();
    }
    return answer;
}

Json _watch_set(const Json& body) { return watcher::set_watch(body); }

Json _account() {
    const Json config = store::load().config;
    const Json address = member_of(config, "account_address");
    Json answer = Json::object();
    answer["account"] = nullptr;
    // In paper mode the answer is paper::ACCOUNT whatever address is stored.
    if (paper::enabled(config)) {
        answer["account"] = std::string(paper::ACCOUNT);
        return answer;
    }
    if (address.is_string()) {
        // Over 12 characters shows the first 6, an ellipsis and the last 4, so a 42-character
        // address becomes 11 characters; up to 12 shows whole; empty or non-text stays null.
        const std::string text = trim_unicode_space(address.get<std::string>());
        // Enough to recognise it, not a copy of it.
        if (text.size() > 12) answer["account"] = text.substr(0, 6) + "\u2026" + text.substr(text.size() - 4);
        else if (!text.empty()) answer["account"] = text;
    }
    return answer;
}

}  // namespace varnel::server
