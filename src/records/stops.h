#pragma once
// stops.json in the home folder: the hidden stops, never sent to the exchange.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace varnel::stops {

// The file's path, after creating the home folder and the file as "[]".
std::filesystem::path file();

// The records in file order; [] when the file is not JSON.
[[nodiscard]] Json all_stops();

// Replaces the file with the records in the indented layout.
void save(const Json& records);

// A fresh record id: 8 lower-case hex digits.
[[nodiscard]] std::string new_id();

// Records a hidden stop for a trade proposal and returns it; under `id` when
// given (its binding may be written first), else a fresh one.
Json add(const Json& proposal, const std::string& id = "");

// Whether a record with this id is in the list.
[[nodiscard]] bool holds(const Json& records, std::string_view id);

// Drops every record with this id and saves the rest; false when no record
// has it, and then nothing is saved.
bool remove(std::string_view id);

}  // namespace varnel::stops
