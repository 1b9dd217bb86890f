/*
 * Computes one move of a trailing stop and checks a trail request's body: trail_step carries the
 * best mid forward and gives a new level only when it is tighter, short of the mid and above zero,
 * and trail_asked accepts exactly one usable distance or percent.
 */
#include "watcher/watch_trail.h"

#include <algorithm>
#include <cmath>

namespace varnel::watcher {

TrailStep trail_step(bool is_long, double stop, double mid, const bindings::Trail& trail) {
    TrailStep step;
    // With no best mid yet, the mid now starts it.
    const double before = trail.best.value_or(mid);
    step.best = is_long ? std::max(before, mid) : std::min(before, mid);
    // A distance wins over a percent; with a best of 100 and a percent of 2 the gap is 2, so a
    // long's stop wants 98.
    const double gap = trail.distance ? *trail.distance : step.best * trail.percent.value_or(0.0) / 100.0;
    // A gap that is zero, negative, NaN or infinite moves nothing but still reports the best mid.
    if (!(gap > 0) || !std::isfinite(gap)) return step;
    const double wanted = is_long ? step.best - gap : step.best + gap;
    const bool tighter = is_long ? wanted > stop : wanted < stop;
    const bool short_of_mid = is_long ? wanted < mid : wanted > mid;
    if (tighter && short_of_mid && wanted > 0) step.stop = wanted;
    return step;
}

TrailAsked trail_asked(const Json& body) {
    const Json& distance = member_of(body, "distance");
    const Json& percent = member_of(body, "percent");
    const auto usable = [](const Json& value) {
        return value.is_number() && std::isfinite(value.get<double>()) && value.get<double>() > 0;
    };
    // Both given is refused before either value is checked.
    if (!distance.is_null() && !percent.is_null()) {
        return {std::nullopt, "Give the trail either as a distance or as a percent, not both."};
    }
    if (!distance.is_null()) {
        if (!usable(distance)) return {std::nullopt, "The trail's distance must be a price above 0."};
        bindings::Trail trail;
        trail.distance = distance.get<double>();
        return {trail, ""};
    }
    if (!percent.is_null()) {
        if (!usable(percent) || percent.get<double>() >= 100) {
            return {std::nullopt, "The trail's percent must be a number above 0 and below 100."};
        }
        bindings::Trail trail;
        trail.percent = percent.get<double>();
        return {trail, ""};
    }
    return {std::nullopt, "Give the trail as a distance in price or as a percent of the price."};
}

}  // namespace varnel::watcher
