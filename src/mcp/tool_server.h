#pragma once
// The tool server: the agent pack's two tools offered to a desktop model
// client over the Model Context Protocol (newline-delimited JSON-RPC 2.0 on
// standard input and output). Each tool call is one request to the running
// Varnel app over loopback HTTP: read_market asks GET /api/market,
// propose_trade asks POST /api/plan, which puts the proposal on the person's
// desk. No tool can send an order: that stays the person's click in the app.
// The server holds no secret and reads no file.
#include <array>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace varnel::tool_server {

// Where the app is found when neither --url nor VARNEL_URL says otherwise.
inline constexpr std::string_view DEFAULT_URL = "http://127.0.0.1:4371";

// The protocol versions served, newest first. A client asking for another
// gets the newest.
inline constexpr std::array<std::string_view, 4> PROTOCOL_VERSIONS{"2025-11-25", "2025-06-18", "2025-03-26",
                                                                   "2024-11-05"};

// How long a tool waits for the app: under the 60 seconds after which common
// clients give up on a call, so the model hears why.
inline constexpr int MARKET_TIMEOUT_SECONDS = 30;
inline constexpr int PLAN_TIMEOUT_SECONDS = 55;

// The app's address: the --url value when given, else `env` (VARNEL_URL) when
// set and not empty, else `published` (the running app's own address file),
// else DEFAULT_URL; a trailing "/" dropped. Whoever listens at a loopback
// address is checked to be this user before each call sends anything. Throws
// std::invalid_argument("The Varnel address {url} is not of the form
// http://HOST:PORT.") for anything but an http or https address without a
// query or fragment, spaces or control bytes, and with "The Varnel address
// must not hold a user name or password: give it as http://HOST:PORT." (the
// address is not repeated) for one with a user part.
[[nodiscard]] std::string app_url(std::optional<std::string_view> flag, const char* env,
                                  std::optional<std::string> published = std::nullopt);

// Requests in one batch line that are answered; the rest get one error.
inline constexpr std::size_t BATCH_LIMIT = 64;

// The offset of the comma that ends the first `count` items of the JSON
// array the line holds, or npos when it is not an array of more items.
[[nodiscard]] std::size_t _batch_cut(std::string_view line, std::size_t count);

// The tool server's program: varnel-mcp beside the running executable.
[[nodiscard]] std::filesystem::path command();

// For GET /api/mcp-snippet: {"command": the absolute command, "snippet": the
// JSON text a desktop model client pastes into its configuration, indented}.
// The snippet names the app's address with --url only when it is not
// DEFAULT_URL. Throws when the executable's folder cannot be found.
[[nodiscard]] Json client_config(std::string_view app_address);

// The tools as tools/list describes them: the pack's names and descriptions,
// each with a JSON Schema for its one parameter.
[[nodiscard]] const Json& TOOL_LIST();

// What one client connection has agreed on so far.
struct Connection {
    std::string url;               // the app's address
    std::string protocol_version;  // empty until initialize
};

// Answers one line of input (without its line end): the answer as one line of
// JSON without a line end, or nothing for a notification, a client's response
// or a blank line. Malformed input gets the JSON-RPC error it deserves (parse
// error, invalid request, method not found, invalid params); a tool that
// fails answers a tool result with isError true. Never throws for any input.
// Blocks while a tool call waits for the app.
[[nodiscard]] std::optional<std::string> answer_line(Connection& connection, std::string_view line);

// Serves one client: reads lines from `in` until it ends and writes each
// answer to `out` followed by a line feed, flushed at once. Lines longer than
// 8 MiB are skipped and answered with a parse error. Returns when the input
// ends or the output can no longer be written. Writes nothing else to `out`.
void serve(std::istream& in, std::ostream& out, const std::string& url);

}  // namespace varnel::tool_server
