// The tool server's protocol: newline-delimited JSON-RPC 2.0 read from the
// client, each message answered (or not) as the protocol says.
#include "mcp/tool_server.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <utility>

#include "mcp/tools.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace varnel::tool_server {
namespace {

// Bytes a line may hold before its line feed; serve answers longer lines with the "longer than 8
// MiB" parse error, so the two must agree.
constexpr std::size_t LINE_LIMIT = 8u * 1024u * 1024u;
constexpr std::size_t SHOWN_BYTES = 300;

// JSON-RPC 2.0 error codes.
constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;
constexpr int INTERNAL_ERROR = -32603;
constexpr const char* BATCH_TOO_LONG =
    "Invalid Request: a batch holds at most 64 requests; the rest of this one was not read.";

// The id is echoed as given; callers pass null when the message's own id could not be read.
Json error_answer(const Json& id, int code, std::string message) {
    Json error = Json::object();
    error["code"] = code;
    error["message"] = std::move(message);
    Json answer = Json::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = id;
    answer["error"] = std::move(error);
    return answer;
}

Json result_answer(const Json& id, Json result) {
    Json answer = Json::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = id;
    answer["result"] = std::move(result);
    return answer;
}

// A failure answered as a JSON-RPC error rather than a tool result.
struct ProtocolError {
    int code;
    std::string message;
};

// --- the methods ---------------------------------------------------------------

const Json& params_record(const Json& message) {
    // Stands for absent or null params, so each method can look up keys without checking first.
    static const Json EMPTY = Json::object();
    const auto it = message.find("params");
    if (it == message.end() || it->is_null()) return EMPTY;
    if (!it->is_object()) throw ProtocolError{INVALID_PARAMS, "Invalid params: params must be an object."};
    return *it;
}

Json initialize(Connection& connection, const Json& params) {
    const auto asked = params.find("protocolVersion");
    if (asked == params.end() || !asked->is_string()) {
        throw ProtocolError{INVALID_PARAMS, "Invalid params: initialize needs protocolVersion as text."};
    }
    // An unsupported version is not an error: the reply names the newest served one, e.g. asking
    // "2024-10-07" gets "2025-11-25".
    const std::string& wanted = asked->get_ref<const std::string&>();
    const bool supported =
        std::find(PROTOCOL_VERSIONS.begin(), PROTOCOL_VERSIONS.end(), wanted) != PROTOCOL_VERSIONS.end();
    connection.protocol_version = supported ? wanted : std::string(PROTOCOL_VERSIONS.front());

    Json tools = Json::object();
    tools["listChanged"] = false;
    Json capabilities = Json::object();
    capabilities["tools"] = std::move(tools);
    Json server = Json::object();
    server["name"] = "varnel-mcp";
    server["title"] = "Varnel";
    server["version"] = "0.1.0";
    Json result = Json::object();
    result["protocolVersion"] = connection.protocol_version;
    result["capabilities"] = std::move(capabilities);
    result["serverInfo"] = std::move(server);
    result["instructions"] =
        "Varnel's tools read the market and put a trade proposal on the Varnel desk on this computer. No tool "
        "sends an order: the person reviews each proposal in the Varnel app and sends it from there.";
    return result;
}

Json run_method(Connection& connection, const std::string& method, const Json& message) {
    // Params are checked before the method is looked up, so an unknown method sent with array
    // params answers invalid params, not method not found.
    const Json& params = params_record(message);
    if (method == "initialize") return initialize(connection, params);
    if (method == "ping") return Json::object();
    if (method == "tools/list") {
        Json result = Json::object();
        result["tools"] = TOOL_LIST();
        return result;
    }
    if (method == "tools/call") {
        try {
            // An InvalidParams from the tool call becomes a JSON-RPC invalid-params error; any
            // other exception reaches answer_message's internal-error branch.
            return call_tool(connection.url, params);
        } catch (const InvalidParams& e) {
            throw ProtocolError{INVALID_PARAMS, e.message};
        }
    }
    throw ProtocolError{METHOD_NOT_FOUND, "Method not found: " + printable(method, 100) + "."};
}

// Null and fractional ids count as invalid, and such a message gets an error carrying a null id.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

// One message of a line: an answer, or nothing for notifications and for
// the client's own responses.
std::optional<Json> answer_message(Connection& connection, const Json& message) {
    // Inside a batch this gives one error entry per non-object item, e.g. "[1]" answers a list
    // holding one invalid-request error.
    if (!message.is_object()) return error_answer(nullptr, INVALID_REQUEST, "Invalid Request: not an object.");
    const auto id = message.find("id");
    const bool has_id = id != message.end();
    if (has_id && !valid_id(*id)) {
        return error_answer(nullptr, INVALID_REQUEST, "Invalid Request: id must be text or a whole number.");
    }
    // Without an id, error replies carry null, which is how a badly formed notification still gets
    // answered before the notification check below.
    const Json reply_id = has_id ? *id : Json(nullptr);
    const auto method = message.find("method");
    if (method == message.end()) {
        // A response to a request of ours (we send none): nothing to answer.
        if (message.contains("result") || message.contains("error")) return std::nullopt;
        return error_answer(reply_id, INVALID_REQUEST, "Invalid Request: no method.");
    }
    // Checked only after the response case, so a client's response lacking jsonrpc is still
    // dropped quietly.
    if (message.value("jsonrpc", Json()) != "2.0") {
        return error_answer(reply_id, INVALID_REQUEST, "Invalid Request: jsonrpc must be \"2.0\".");
    }
    if (!method->is_string()) return error_answer(reply_id, INVALID_REQUEST, "Invalid Request: method must be text.");
    // Notifications (initialized, cancelled, progress, ...) are never answered;
    // calls run one at a time, so there is nothing to cancel.
    if (!has_id) return std::nullopt;
    // Any exception a method throws is caught here, so one bad request in a batch never stops the
    // others.
    try {
        return result_answer(reply_id, run_method(connection, method->get<std::string>(), message));
    } catch (const ProtocolError& e) {
        return error_answer(reply_id, e.code, e.message);
    } catch (const std::exception& e) {
        return error_answer(reply_id, INTERNAL_ERROR, "Internal error: " + printable(e.what(), SHOWN_BYTES));
    }
}

}  // namespace

// Scans bytes without parsing: it tracks whether it is inside a string and the bracket depth, and
// counts commas at depth 1, the top-level separators.
std::size_t _batch_cut(std::string_view line, std::size_t count) {
    std::size_t i = line.find_first_not_of(" \t\r");
    // Leading spaces, tabs and CRs are skipped; anything but an opening bracket is not a batch.
    if (i == std::string_view::npos || line[i] != '[') return std::string_view::npos;
    std::size_t depth = 0;
    std::size_t items = 0;
    bool in_string = false;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so a backslash-quote inside a string does not end
                // it.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{': ++depth; break;
            case ']':
            case '}':
                // A closer with nothing open means the text is not one array; the caller then
                // parses the whole line and reports a parse error.
                if (depth == 0) return std::string_view::npos;
                --depth;
                break;
            case ',':
                // For "[1,2,3]" and count 2 the commas sit at 2 and 4; the second returns 4, and
                // the caller parses "[1,2" plus "]".
                if (depth == 1 && ++items == count) return i;
                break;
            default: break;
        }
    }
    return std::string_view::npos;
}

std::optional<std::string> answer_line(Connection& connection, std::string_view line) {
    try {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
        // A batch longer than the cap is read only up to it: the rest is
        // checked for being JSON, never built.
        const std::size_t cut = _batch_cut(line, BATCH_LIMIT);
        const bool over = cut != std::string_view::npos;
        // The cut prefix alone could be valid JSON while the whole line is not, so the full line
        // is checked without building values.
        if (over && !Json::accept(line)) {
            return dump_line(error_answer(nullptr, PARSE_ERROR, "Parse error: the line is not JSON."));
        }
        const Json message = over ? parse_or_discarded(std::string(line.substr(0, cut)) + "]") : parse_or_discarded(line);
        if (message.is_discarded()) {
            return dump_line(error_answer(nullptr, PARSE_ERROR, "Parse error: the line is not JSON."));
        }
        if (!message.is_array()) {
            const auto answer = answer_message(connection, message);
            return answer ? std::optional(dump_line(*answer)) : std::nullopt;
        }
        // A batch: one answer list for the requests in it.
        if (message.empty()) return dump_line(error_answer(nullptr, INVALID_REQUEST, "Invalid Request: empty batch."));
        Json answers = Json::array();
        for (const Json& item : message) {
            if (auto answer = answer_message(connection, item)) answers.push_back(std::move(*answer));
        }
        if (over) answers.push_back(error_answer(nullptr, INVALID_REQUEST, BATCH_TOO_LONG));
        // A batch holding only notifications and responses writes no line.
        if (answers.empty()) return std::nullopt;
        return dump_line(answers);
    } catch (...) {
        return dump_line(error_answer(nullptr, INTERNAL_ERROR, "Internal error."));
    }
}

void serve(std::istream& in, std::ostream& out, const std::string& url) {
    // One Connection lives for the whole input, so the version agreed by initialize persists
    // across lines.
    Connection connection{url, ""};
    // Bytes are taken from the stream buffer one at a time, so a line is never held beyond
    // LINE_LIMIT.
    std::streambuf* source = in.rdbuf();
    std::string line;
    bool too_long = false;
    // Returns false once the output stream has failed, which ends serving.
    const auto answer = [&](std::optional<std::string> text) {
        if (!text) return true;
        out << *text << '\n';
        out.flush();
        return static_cast<bool>(out);
    };
    for (;;) {
        const int c = source->sbumpc();
        if (c == std::char_traits<char>::eof() || c == '\n') {
            bool written = true;
            if (too_long) {
                written = answer(
                    dump_line(error_answer(nullptr, PARSE_ERROR, "Parse error: the line is longer than 8 MiB.")));
            } else if (c == '\n' || !line.empty()) {
                written = answer(answer_line(connection, line));
            }
            line.clear();
            too_long = false;
            // Checked after answering, so the last line before end of input is never lost.
            if (!written || c == std::char_traits<char>::eof()) return;
            continue;
        }
        if (too_long) continue;
        // Tested before adding: a line of exactly LINE_LIMIT bytes is kept and answered; only a
        // further byte marks it too long.
        if (line.size() >= LINE_LIMIT) {
            too_long = true;
            line.clear();
            // clear alone keeps the capacity; shrinking frees the 8 MiB while the rest of the line
            // is thrown away.
            line.shrink_to_fit();
            continue;
        }
        line.push_back(static_cast<char>(c));
    }
}

}  // namespace varnel::tool_server
