// The trade desk's routes: a plan becomes the proposal on the desk, and the
// proposal on the desk is sent. Both run under the desk lock.
#include "service/desk_routes.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/errors.h"
#include "trade/engine.h"
#include "trade/stop_change.h"
#include "watcher/watch_trail.h"

namespace varnel::server {
namespace {

// The page's copy and the slot are the same trade when they agree in every
// member but "approved"; the member order of the page's copy does not count.
bool same_trade(const Json& shown, const Json& held) {
    if (!shown.is_object()) return false;
    nlohmann::json a = shown;
    nlohmann::json b = held;
    a.erase("approved");
    b.erase("approved");
    return a == b;
}

// A price asked for a stop or a take-profit: a number above zero.
double asked_level(const Json& value, const char* what) {
    if (!value.is_number() || !(value.get<double>() > 0) || !std::isfinite(value.get<double>())) {
        throw std::invalid_argument(std::string("The new ") + what +
                                    " must be a price above zero, written in full (64000).");
    }
    return value.get<double>();
}

stop_change::Asked asked_change(const Json& body) {
    if (!body.is_object()) throw std::invalid_argument("The change must be a JSON object.");
    stop_change::Asked asked;
    const Json& coin = member_of(body, "coin");
    if (!coin.is_string() || coin.get_ref<const std::string&>().empty()) {
        throw std::invalid_argument("Name the position's market as text, for example \"BTC\".");
    }
    asked.coin = coin.get<std::string>();
    const Json& id = member_of(body, "id");
    if (given(id)) {
        if (!id.is_string()) throw std::invalid_argument("Name the hidden stop by its id, as text.");
        asked.id = id.get<std::string>();
    }
    int kinds = 0;
    for (const char* key : {"stop", "break_even", "take_profit", "trail"}) kinds += given(body, key) ? 1 : 0;
    if (kinds != 1) {
        throw std::invalid_argument("Ask for one change: a stop, break_even, a take_profit or a trail.");
    }
    if (given(body, "stop")) {
        asked.kind = stop_change::Kind::stop;
        asked.level = asked_level(body["stop"], "stop");
    } else if (given(body, "take_profit")) {
        asked.kind = stop_change::Kind::take_profit;
        asked.level = asked_level(body["take_profit"], "take-profit");
    } else if (given(body, "break_even")) {
        if (body["break_even"] != true) throw std::invalid_argument("Ask for break-even as \"break_even\": true.");
        asked.kind = stop_change::Kind::break_even;
    } else {
        const watcher::TrailAsked trail = watcher::trail_asked(body["trail"]);
        if (!trail.trail) throw std::invalid_argument(trail.refusal);
        asked.kind = stop_change::Kind::trail;
        asked.trail = trail.trail;
    }
    return asked;
}

}  // namespace

Json _stops_propose(const Json& body) {
    Json proposal = stop_change::propose(asked_change(body));
    session::replace_last(proposal, session::Origin::page, epoch_ms());
    return proposal;
}

Json _plan(const Json& body) {
    if (!body.is_object()) throw std::invalid_argument("The plan request must be a JSON object.");
    const Json text = member_of(body, "text");
    if (given(text) && !text.is_string()) throw std::invalid_argument("The plan must be text.");
    const bool auto_mode = given(body, "auto");
    const session::Origin origin = member_of(body, "origin") == "tool" ? session::Origin::tool
                                                                            : session::Origin::page;
    Json proposal = engine::propose(given(text) ? text.get<std::string>() : std::string(), auto_mode);
    session::replace_last(proposal, origin, epoch_ms());
    return proposal;
}

Json _send_trade(const Json& body) {
    Json& last = session::LAST();
    if (last.empty()) throw std::invalid_argument("Show a trade first.");
    if (body.is_object() && body.contains("proposal") && !same_trade(body["proposal"], last)) {
        throw NotReady("The trade on the desk changed: a new proposal arrived. Look at it before sending.", 409);
    }
    // A trade shown a while ago would go out at a price nobody looked at.
    if (auto refusal = engine::_age_refusal(session::last_made_ms(), epoch_ms())) throw NotReady(*refusal, 409);
    last["approved"] = true;
    try {
        // A change to a position's protection sends no order of its own.
        Json result = last.contains("change") ? stop_change::commit(last) : engine::commit(last);
        return Json{{"ok", true}, {"result", std::move(result)}};
    } catch (const engine::OutcomeUnknown& e) {
        session::mark_outcome_unknown(e.cloid());
        throw;
    }
}

}  // namespace varnel::server
