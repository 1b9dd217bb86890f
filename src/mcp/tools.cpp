// The two tools: their descriptions for tools/list and their calls, each one
// request to the running app.
#include "mcp/tools.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "mcp/app_client.h"
#include "mcp/pack.h"
#include "platform/text.h"
#include "trade/plan.h"

namespace varnel::tool_server {
namespace {

// The closing sentence of every successful propose_trade answer. It comes after any blocked
// reasons, so the model is told each time that no order went out.
const char* const NOTHING_SENT =
    "Nothing was sent: no order is placed by this tool. The person reviews the proposal in the Varnel app and "
    "sends it from there if they approve it.";

// Wraps one text in the tools/call result shape: a content array with a single text item, plus
// isError. Bad params never reach this: call_tool throws InvalidParams for them instead.
Json tool_result(std::string text, bool is_error) {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = std::move(text);
    Json result = Json::object();
    result["content"] = Json::array({std::move(item)});
    result["isError"] = is_error;
    return result;
}

// Finds a tool in the agent pack by a linear scan of its "tools" array. A name the pack lacks
// throws logic_error; inside TOOL_LIST's static initializer that makes the call throw, and the
// next call tries the initialization again.
const Json& pack_tool(std::string_view name) {
    for (const Json& tool : pack::TOOLS()["tools"]) {
        if (tool["name"] == name) return tool;
    }
    throw std::logic_error("The agent pack has no tool of this name.");
}

// Builds a schema with exactly one required parameter. The caller's property gets the pack's
// description for that parameter, and additionalProperties false refuses any other key. For
// "read_market"/"coin" this gives
// {"type":"object","properties":{"coin":{...,"description":...}},"required":["coin"],"additionalProperties":false}.
Json schema_for(std::string_view tool_name, std::string_view parameter, Json property) {
    property["description"] = pack_tool(tool_name)["parameters"][std::string(parameter)];
    Json properties = Json::object();
    properties[std::string(parameter)] = std::move(property);
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = Json::array({std::string(parameter)});
    schema["additionalProperties"] = false;
    return schema;
}

// The name's description is read from the pack, so tools/list always shows the pack's own wording
// for each tool; title and annotations come from the caller.
Json tool_entry(std::string_view name, std::string_view title, Json schema, Json annotations) {
    Json entry = Json::object();
    entry["name"] = std::string(name);
    entry["title"] = std::string(title);
    entry["description"] = pack_tool(name)["description"];
    entry["inputSchema"] = std::move(schema);
    entry["annotations"] = std::move(annotations);
    return entry;
}

// Nothing both for a missing key and for a value of another type, e.g. {"coin": 5}. Callers answer
// both cases with one tool error.
std::optional<std::string> string_argument(const Json& arguments, const char* name) {
    const auto it = arguments.find(name);
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Json read_market(const std::string& url, const Json& arguments) {
    const auto coin = string_argument(arguments, "coin");
    // Needs an exact match with an entry of plan::MARKETS, so "btc" is refused.
    const bool known = coin && std::find(plan::MARKETS.begin(), plan::MARKETS.end(), *coin) != plan::MARKETS.end();
    // A tool result with isError true rather than a thrown InvalidParams, so the model reads the
    // reason and can call again.
    if (!known) return tool_result("coin must be one of BTC, ETH, SOL, HYPE.", true);
    HttpRequest request;
    // Only a name taken from plan::MARKETS reaches the query string, never text as the caller
    // typed it.
    request.url = url + "/api/market?coin=" + *coin;
    request.timeout = std::chrono::seconds(MARKET_TIMEOUT_SECONDS);
    const AppAnswer answer = ask_app(url, std::move(request), true);
    if (!answer.body) return tool_result(answer.failure, true);
    return tool_result("Mark price, funding (per hour) and open interest of " + *coin +
                           " on Hyperliquid's mainnet, read just now through Varnel: " + dump_line(*answer.body),
                       false);
}

Json propose_trade(const std::string& url, const Json& arguments) {
    const auto text = string_argument(arguments, "text");
    if (!text) return tool_result("text must be the plan, as text.", true);
    Json body = Json::object();
    body["text"] = *text;
    body["origin"] = "tool";
    HttpRequest request;
    request.url = url + "/api/plan";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = dump_line(body);
    request.timeout = std::chrono::seconds(PLAN_TIMEOUT_SECONDS);
    const AppAnswer answer = ask_app(url, std::move(request), false);
    // The app's failure reason, with a sentence saying no proposal exists, so the model does not
    // report one.
    if (!answer.body) return tool_result(answer.failure + " No proposal was made and nothing was sent.", true);

    const Json& proposal = *answer.body;
    std::string words = "Varnel's proposal, now shown on the desk in the Varnel app: " + dump_line(proposal) + "\n\n";
    // Only a non-empty array adds reasons; an absent, null or non-array field adds nothing.
    // Reasons are joined by spaces, non-strings as JSON. For example ["too large", {"x":1}] gives
    // "It cannot be sent as it stands: too large {"x":1}".
    const auto blocked = proposal.find("blocked");
    if (blocked != proposal.end() && blocked->is_array() && !blocked->empty()) {
        words += "It cannot be sent as it stands:";
        for (const Json& reason : *blocked) {
            words += " " + (reason.is_string() ? reason.get<std::string>() : dump_line(reason));
        }
        words += "\n\n";
    }
    words += NOTHING_SENT;
    // isError stays false even when the proposal is blocked: the proposal was made and is on the
    // desk.
    return tool_result(std::move(words), false);
}

}  // namespace

const Json& TOOL_LIST() {
    // Built once, on the first call, by a thread-safe static initializer. The coin enum comes from
    // plan::MARKETS, so the schema offers the same markets read_market accepts.
    static const Json list = [] {
        Json coin = Json::object();
        coin["type"] = "string";
        coin["enum"] = Json::array();
        for (std::string_view market : plan::MARKETS) coin["enum"].push_back(std::string(market));
        Json text = Json::object();
        text["type"] = "string";

        Json reading = Json::object();
        reading["readOnlyHint"] = true;
        reading["openWorldHint"] = true;
        Json proposing = Json::object();
        proposing["readOnlyHint"] = false;
        proposing["destructiveHint"] = false;
        proposing["idempotentHint"] = false;
        proposing["openWorldHint"] = true;

        Json tools = Json::array();
        tools.push_back(tool_entry("read_market", "Read the market", schema_for("read_market", "coin", coin), reading));
        tools.push_back(tool_entry("propose_trade", "Propose a trade for the person to approve",
                                   schema_for("propose_trade", "text", text), proposing));
        return tools;
    }();
    return list;
}

// The name is checked first, then the arguments. A missing or null "arguments" counts as an empty
// object, so the tool itself answers the missing parameter with a tool error rather than a throw.
Json call_tool(const std::string& url, const Json& params) {
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
        throw InvalidParams{"Invalid params: tools/call needs the tool's name as text."};
    }
    // A static empty object, so `arguments` can be a reference in both cases.
    static const Json NO_ARGUMENTS = Json::object();
    const auto found = params.find("arguments");
    const bool absent = found == params.end() || found->is_null();
    if (!absent && !found->is_object()) {
        throw InvalidParams{"Invalid params: arguments must be an object."};
    }
    const Json& arguments = absent ? NO_ARGUMENTS : *found;
    const std::string& tool = name->get_ref<const std::string&>();
    if (tool == "read_market") return read_market(url, arguments);
    if (tool == "propose_trade") return propose_trade(url, arguments);
    throw InvalidParams{"Unknown tool: " + printable(tool, 100) + "."};
}

}  // namespace varnel::tool_server
