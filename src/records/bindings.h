#pragma once
// stop_bindings.json in the home folder: which network, account and position
// each hidden stop was written for. A file of Varnel's own beside stops.json,
// which keeps its format for the person who edits it. Callers hold the
// desk lock; nothing is cached.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/json_text.h"

namespace varnel::bindings {

struct Binding {
    std::string network;    // "testnet" or "mainnet"
    std::string account;    // the account address as configured (trimmed)
    std::int64_t since_ms;  // wall time it was bound
};
using Bindings = std::map<std::string, Binding>;  // record id -> binding

// The bindings; none when the file is missing or not a JSON object (entries
// that are not complete records are skipped).
[[nodiscard]] Bindings all();

// Replaces the file (mode 0600) with these bindings.
void save(const Bindings& bindings);

// Binds one record and saves.
void bind(const std::string& id, const Binding& binding);

// Drops the bindings of these ids and saves when any was there.
void forget(const std::string& id);

// Whether a binding names this network and account (an unbound record
// belongs to whatever position it matches first).
[[nodiscard]] bool same_place(const Binding& binding, const std::string& network, const std::string& account);

}  // namespace varnel::bindings
