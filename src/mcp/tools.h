#pragma once
// The tool server's two tools, as the agent pack names and describes them:
// read_market asks the app's GET /api/market, propose_trade its POST
// /api/plan, which puts the proposal on the person's desk. No tool can send
// an order: that stays the person's click in the app.
#include <string>

#include "platform/json_text.h"

namespace varnel::tool_server {

// How long a tool waits for the app: under the 60 seconds after which common
// clients give up on a call, so the model hears why.
inline constexpr int MARKET_TIMEOUT_SECONDS = 30;
inline constexpr int PLAN_TIMEOUT_SECONDS = 55;

// The tools as tools/list describes them: the pack's names and descriptions,
// each with a JSON Schema for its one parameter.
[[nodiscard]] const Json& TOOL_LIST();

// A tools/call whose params the tools cannot take: answered as the JSON-RPC
// error "invalid params" with this message.
struct InvalidParams {
    std::string message;
};

// tools/call: runs the tool that params names against the app at `url` and
// returns its tool result ({"content": [{"type": "text", "text"}],
// "isError"}); a tool whose call fails answers isError true with the reason.
// Throws InvalidParams for a name that is not text, arguments that are not
// an object, or an unknown tool. Blocks while the app answers.
[[nodiscard]] Json call_tool(const std::string& url, const Json& params);

}  // namespace varnel::tool_server
