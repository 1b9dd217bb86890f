#pragma once
// Trailing hidden stops: how far a stop follows the price. Pure; tested by a
// table.
#include <optional>
#include <string>

#include "records/bindings.h"

namespace varnel::watcher {

// The most often a trailing stop's backstop follows it, and a journal line
// about its moves is written.
constexpr std::int64_t TRAIL_FOLLOW_MS = 60000;

struct TrailStep {
    double best = 0.0;                 // the best mid now
    std::optional<double> stop;        // the stop's new level, when it moves
};

// A long's stop at `stop` trailing by `trail` with the mid now at `mid`: the
// best mid is the highest since it was set (a short's the lowest); the stop
// moves up to the best less the distance (or percent of the best), only ever
// up for a long and down for a short, and never to or past the mid.
[[nodiscard]] TrailStep trail_step(bool is_long, double stop, double mid, const bindings::Trail& trail);

// The trail asked for by POST /api/stops/trail's body ({"distance": d} or
// {"percent": p}, exactly one, above zero; a percent below 100), or the
// sentence saying what is wrong.
struct TrailAsked {
    std::optional<bindings::Trail> trail;
    std::string refusal;
};
[[nodiscard]] TrailAsked trail_asked(const Json& body);

}  // namespace varnel::watcher
