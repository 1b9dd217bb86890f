// The trade desk's routes: a plan becomes the proposal on the desk, and the
// proposal on the desk is sent. Both run under the desk lock.
#include "service/desk_routes.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/errors.h"
#include "trade/engine.h"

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

}  // namespace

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
        Json result = engine::commit(last);
        return Json{{"ok", true}, {"result", std::move(result)}};
    } catch (const engine::OutcomeUnknown& e) {
        session::mark_outcome_unknown(e.cloid());
        throw;
    }
}

}  // namespace varnel::server
