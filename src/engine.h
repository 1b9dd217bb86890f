#pragma once
// The trade desk's own logic. Every function here is stateless and safe from
// any thread.
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace varnel::engine {

// The primary model's choice as the configuration holds it.
struct Keys {
    std::string provider;  // the model table's "provider", "own" when missing
    std::string key;       // key_for(provider); "" when none is set
    Json model;            // the configuration's "model" table, {} when missing
};

// The key of the primary model's provider, compared exactly (no
// lower-casing): "spacexai" -> XAI_API_KEY / secret "xai", "claude" ->
// ANTHROPIC_API_KEY / "anthropic", "own" -> VARNEL_MODEL_KEY / "model"; the
// environment variable first (store::secret). Any other name gives "".
[[nodiscard]] std::string key_for(const Json& secrets, std::string_view provider);

// The primary provider, its key and the configuration's model table. A model
// entry that is not a table counts as an empty one; a provider that is not a
// text is taken as its one-line JSON. Never fails.
[[nodiscard]] Keys _keys(const Json& config, const Json& secrets);

}  // namespace varnel::engine
