#pragma once
// Reads TOML text into a record that keeps the file's key order.
#include <string_view>

#include "platform/json_text.h"

namespace varnel {

// Parses TOML into a record: tables become records with their keys in file
// order, integers stay whole numbers, floats stay floats; dates and times
// become their TOML text (2025-01-02, 07:32:00, 1979-05-27T07:32:00-08:00).
// Throws std::runtime_error with the parser's description and position, or
// when values are nested more than 256 levels deep.
// Thread-safe.
[[nodiscard]] Json parse_toml(std::string_view text);

}  // namespace varnel
