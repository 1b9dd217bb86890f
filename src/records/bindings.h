#pragma once
// stop_bindings.json in the home folder: which network, account and position
// each hidden stop was written for. A file of Varnel's own beside stops.json,
// which keeps its format for the person who edits it. Callers hold the
// desk lock; nothing is cached.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace varnel::bindings {

// The stop kept on the exchange beside a hidden stop (its "backstop" member):
// the client order id it was placed with, its trigger and size as they went out.
struct Backstop {
    std::string cloid;
    double trigger = 0.0;
    double size = 0.0;
    std::int64_t placed_ms = 0;  // wall time it was placed
};

// A hidden stop that trails the price (its "trail" member): by a distance in
// price or a percent of the best mid, following the best mid since it was
// set (the highest for a long, the lowest for a short).
struct Trail {
    std::optional<double> distance;
    std::optional<double> percent;
    std::optional<double> best;      // the best mid seen since it was set
    std::int64_t journaled_ms = 0;   // the last journal line about its moves
    std::int64_t backstop_ms = 0;    // when its backstop last followed
};

struct Binding {
    std::string network;    // "testnet" or "mainnet"
    std::string account;    // the account address as configured (trimmed)
    std::int64_t since_ms;  // wall time it was bound (for a send's stop: just before its order left)
    std::string cloid = {};  // the client order id of the order that made it; "" for a stop bound by the watcher
    // The position as last seen whole with it (signed size, entry price):
    // when the fills cannot be read, a position that no longer matches is
    // not the one this stop was written for.
    std::optional<double> size = std::nullopt;
    std::optional<double> entry = std::nullopt;
    std::optional<Backstop> backstop = std::nullopt;
    std::optional<Trail> trail = std::nullopt;
};
using Bindings = std::map<std::string, Binding>;  // record id -> binding

// The bindings; none when the file is missing or not a JSON object (entries
// that are not complete records are skipped).
[[nodiscard]] Bindings all();

// Replaces the file (mode 0600) with these bindings.
void save(const Bindings& bindings);

// Binds one record and saves.
void bind(const std::string& id, const Binding& binding);

// The id of the record bound for the order with this client order id, or
// nothing.
[[nodiscard]] std::optional<std::string> id_of_order(const Bindings& bindings, std::string_view cloid);

// Sets (or, with nothing, clears) the backstop of the bound record `id` and
// saves; false when no binding has that id.
bool set_backstop(const std::string& id, const std::optional<Backstop>& backstop);

// Sets (or, with nothing, clears) the trail of the bound record `id` and
// saves; false when no binding has that id.
bool set_trail(const std::string& id, const std::optional<Trail>& trail);

// Drops the bindings of these ids and saves when any was there.
void forget(const std::string& id);

// Whether a binding names this network and account (an unbound record
// belongs to whatever position it matches first).
[[nodiscard]] bool same_place(const Binding& binding, const std::string& network, const std::string& account);

}  // namespace varnel::bindings
