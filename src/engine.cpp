/*
 * Turns the configuration's model table into the primary provider and its key: _keys reads the
 * table, settles the provider, then asks key_for for the matching secret.
 */
#include "engine.h"

#include "store.h"

namespace varnel::engine {

std::string key_for(const Json& secrets, std::string_view provider) {
    if (provider == "spacexai") return store::secret(secrets, "xai", "XAI_API_KEY");
    if (provider == "claude") return store::secret(secrets, "anthropic", "ANTHROPIC_API_KEY");
    if (provider == "own") return store::secret(secrets, "model", "VARNEL_MODEL_KEY");
    return "";
}

Keys _keys(const Json& config, const Json& secrets) {
    Keys keys;
    keys.model = Json::object();
    if (config.is_object()) {
        auto table = config.find("model");
        if (table != config.end() && table->is_object()) keys.model = *table;
    }
    auto provider = keys.model.find("provider");
    if (provider == keys.model.end()) {
        keys.provider = "own";
    } else {
        // A provider that is not text, such as 5, becomes the text "5", which matches none of
        // key_for's names, so its key is empty.
        keys.provider = provider->is_string() ? provider->get<std::string>() : dump_line(*provider);
    }
    keys.key = key_for(secrets, keys.provider);
    return keys;
}

}  // namespace varnel::engine
