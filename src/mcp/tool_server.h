#pragma once
// The tool server: the agent pack's two tools (tools.h) offered to a desktop
// model client over the Model Context Protocol (newline-delimited JSON-RPC
// 2.0 on standard input and output). Each tool call is one request to the
// running Varnel app over loopback HTTP (app_client.h): read_market asks GET
// /api/market, propose_trade asks POST /api/plan, which puts the proposal on
// the person's desk. No tool can send an order: that stays the person's
// click in the app. The server holds no secret and reads no file.
#include <array>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::tool_server {

// The protocol versions served, newest first. A client asking for another
// gets the newest.
inline constexpr std::array<std::string_view, 4> PROTOCOL_VERSIONS{"2025-11-25", "2025-06-18", "2025-03-26",
                                                                   "2024-11-05"};

// Requests in one batch line that are answered; the rest get one error.
inline constexpr std::size_t BATCH_LIMIT = 64;

// The offset of the comma that ends the first `count` items of the JSON
// array the line holds, or npos when it is not an array of more items.
[[nodiscard]] std::size_t _batch_cut(std::string_view line, std::size_t count);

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
