// The state record, made afresh from the home folder's files whenever one of
// them changed, and kept ready as the text an answer carries until then.
#include "service/state_record.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

#include "platform/file_cache.h"
#include "platform/text.h"
#include "records/journal.h"
#include "records/stops.h"
#include "records/store.h"

namespace varnel::server {
namespace {

constexpr std::size_t JOURNAL_TAIL = 4000;

Json _fresh_state() {
    const store::Loaded loaded = store::load();
    const Json& config = loaded.config;
    const Json& secrets = loaded.secrets;
    require_secrets_record(secrets);
    const Json model = given(config, "model") ? config["model"] : Json::object();
    if (!model.is_object()) throw std::runtime_error("The model settings in config.toml are not a table.");

    const Json address = member_of(config, "account_address");
    const bool account_set =
        given(address) && (!address.is_string() || !trim_unicode_space(address.get<std::string>()).empty());

    Json state = Json::object();
    state["name"] = "Varnel";
    state["ticker"] = "$VARNEL";
    state["network"] = member_of(config, "network");
    state["account_set"] = account_set;
    state["api_key_set"] = given(secrets, "api_wallet_key");
    Json shown = Json::object();
    for (const char* key : {"provider", "base_url", "model", "check_provider", "check_base_url", "check_model"}) {
        shown[key] = member_of(model, key);
    }
    shown["key_set"] = given(secrets, "model") || given(secrets, "xai") || given(secrets, "anthropic");
    state["model"] = std::move(shown);
    state["guardrails"] = member_of(config, "guardrails");
    state["stops"] = stops::all_stops();
    state["journal"] = journal::tail(JOURNAL_TAIL);
    return state;
}

struct StateRecord {
    Json record;
    std::string text;  // as an answer carries it
};

// Kept while the kernel reports no change in the home folder (or where one
// of its files links to), so every record still shows the files as they are now.
std::shared_ptr<const StateRecord> kept_state() {
    static file_cache::Kept<StateRecord> kept;
    const std::filesystem::path& home = store::HOME();
    return kept.get({home}, {home / "config.toml", home / "secrets.json", home / "stops.json", home / "journal.md"},
                    [] {
                        Json record = _fresh_state();
                        std::string text = dump_line(record);
                        return StateRecord{std::move(record), std::move(text)};
                    });
}

}  // namespace

void require_secrets_record(const Json& secrets) {
    if (!secrets.is_object()) throw std::runtime_error("secrets.json does not hold a JSON object.");
}

Json _state() { return kept_state()->record; }

std::string _state_text() { return kept_state()->text; }

}  // namespace varnel::server
