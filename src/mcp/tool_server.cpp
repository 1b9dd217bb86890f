#include "mcp/tool_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <chrono>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "mcp/pack.h"
#include "trade/plan.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/socket_owner.h"
#include "platform/text.h"

namespace varnel::tool_server {
namespace {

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

const char* const NOTHING_SENT =
    "Nothing was sent: no order is placed by this tool. The person reviews the proposal in the Varnel app and "
    "sends it from there if they approve it.";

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

Json tool_result(std::string text, bool is_error) {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = std::move(text);
    Json result = Json::object();
    result["content"] = Json::array({std::move(item)});
    result["isError"] = is_error;
    return result;
}

// --- the tools ---------------------------------------------------------------

const Json& pack_tool(std::string_view name) {
    for (const Json& tool : pack::TOOLS()["tools"]) {
        if (tool["name"] == name) return tool;
    }
    throw std::logic_error("The agent pack has no tool of this name.");
}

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

Json tool_entry(std::string_view name, std::string_view title, Json schema, Json annotations) {
    Json entry = Json::object();
    entry["name"] = std::string(name);
    entry["title"] = std::string(title);
    entry["description"] = pack_tool(name)["description"];
    entry["inputSchema"] = std::move(schema);
    entry["annotations"] = std::move(annotations);
    return entry;
}

// --- who listens at the app's address -------------------------------------------

// The listener at a loopback address belongs to another user of this computer.
struct ForeignListener {
    std::string sentence;
};

// The loopback addresses the URL's host names (an IP literal in 127.0.0.0/8,
// ::1, an IPv4-mapped one, or "localhost", which may be either); none for
// another host, whose listener no local lookup can name.
std::vector<sockaddr_storage> loopback_addresses(std::string_view url) {
    std::string_view rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, rest.find('/'));
    const bool tls = url.starts_with("https://");
    std::string host;
    std::string_view port_text;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return {};
        host = std::string(rest.substr(1, close - 1));
        if (close + 1 < rest.size() && rest[close + 1] == ':') port_text = rest.substr(close + 2);
    } else {
        const std::size_t colon = rest.rfind(':');
        host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
    }
    unsigned port = tls ? 443 : 80;
    if (!port_text.empty()) {
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return {};
    }
    std::vector<sockaddr_storage> out;
    const auto add_v4 = [&](in_addr address) {
        if ((ntohl(address.s_addr) >> 24) != 127) return;
        sockaddr_storage storage{};
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        v4.sin_addr = address;
        out.push_back(storage);
    };
    const auto add_v6 = [&](const in6_addr& address) {
        sockaddr_storage storage{};
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        v6.sin6_addr = address;
        out.push_back(storage);
    };
    in_addr v4{};
    in6_addr v6{};
    if (ascii_lower(host) == "localhost") {
        ::inet_pton(AF_INET, "127.0.0.1", &v4);
        add_v4(v4);
        add_v6(in6addr_loopback);
    } else if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        add_v4(v4);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) add_v6(v6);
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
            add_v4(v4);
        }
    }
    return out;
}

// Before anything is sent to a loopback address: whoever listens there must
// be this user. Throws ForeignListener when another user (or an owner that
// cannot be told) listens at one of them, std::runtime_error when nothing
// listens at any.
void require_own_listener(const std::string& url) {
    const std::vector<sockaddr_storage> addresses = loopback_addresses(url);
    if (addresses.empty()) return;
    bool listening = false;
    for (const sockaddr_storage& address : addresses) {
        const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        const socklen_t size = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
            ::close(fd);
            continue;
        }
        listening = true;
        const std::optional<uid_t> owner = server_owner(fd);
        ::close(fd);
        if (owner == ::geteuid()) continue;
        throw ForeignListener{
            (owner ? "The program listening at " + url + " belongs to another user of this computer"
                   : "Varnel could not tell which user the program listening at " + url + " belongs to") +
            ", so nothing was sent to it. Start the Varnel app yourself; without --url, varnel-mcp finds it at the "
            "address it writes in varnel.address in its folder."};
    }
    if (!listening) throw std::runtime_error("Nothing listens there");
}

// The app's answer, or the sentence that tells the model why there is none.
struct AppAnswer {
    std::optional<Json> body;  // a 200 answer's JSON
    std::string failure;       // otherwise why not
};

AppAnswer ask_app(const Connection& connection, HttpRequest request, bool get) {
    AppAnswer out;
    HttpResponse response;
    try {
        require_own_listener(connection.url);
        response = get ? http_get(std::move(request)) : http_post(request);
    } catch (const ForeignListener& refused) {
        out.failure = refused.sentence;
        return out;
    } catch (const std::exception& e) {
        std::string detail = printable(e.what(), SHOWN_BYTES);
        if (!detail.ends_with('.')) detail += '.';
        out.failure = "Varnel is not running at " + connection.url + ", or it did not answer. " + detail +
                      " Start the Varnel app on this computer (the varnel program, or varnel-serve to run it "
                      "without a window), then try again.";
        return out;
    }
    const Json body = parse_or_discarded(response.body);
    if (response.status == 200 && !body.is_discarded()) {
        out.body = body;
        return out;
    }
    if (body.is_object() && body.contains("error") && body["error"].is_string()) {
        out.failure = "Varnel answered: " + printable(body["error"].get<std::string>(), 2000);
        return out;
    }
    out.failure = "The program at " + connection.url + " answered with status " + std::to_string(response.status) +
                  " and not as Varnel does. Check that the address is the Varnel app's.";
    return out;
}

std::optional<std::string> string_argument(const Json& arguments, const char* name) {
    const auto it = arguments.find(name);
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Json read_market(const Connection& connection, const Json& arguments) {
    const auto coin = string_argument(arguments, "coin");
    const bool known = coin && std::find(plan::MARKETS.begin(), plan::MARKETS.end(), *coin) != plan::MARKETS.end();
    if (!known) return tool_result("coin must be one of BTC, ETH, SOL, HYPE.", true);
    HttpRequest request;
    request.url = connection.url + "/api/market?coin=" + *coin;
    request.timeout = std::chrono::seconds(MARKET_TIMEOUT_SECONDS);
    const AppAnswer answer = ask_app(connection, std::move(request), true);
    if (!answer.body) return tool_result(answer.failure, true);
    return tool_result("Mark price, funding (per hour) and open interest of " + *coin +
                           " on Hyperliquid's mainnet, read just now through Varnel: " + dump_line(*answer.body),
                       false);
}

Json propose_trade(const Connection& connection, const Json& arguments) {
    const auto text = string_argument(arguments, "text");
    if (!text) return tool_result("text must be the plan, as text.", true);
    Json body = Json::object();
    body["text"] = *text;
    body["origin"] = "tool";
    HttpRequest request;
    request.url = connection.url + "/api/plan";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = dump_line(body);
    request.timeout = std::chrono::seconds(PLAN_TIMEOUT_SECONDS);
    const AppAnswer answer = ask_app(connection, std::move(request), false);
    if (!answer.body) return tool_result(answer.failure + " No proposal was made and nothing was sent.", true);

    const Json& proposal = *answer.body;
    std::string words = "Varnel's proposal, now shown on the desk in the Varnel app: " + dump_line(proposal) + "\n\n";
    const auto blocked = proposal.find("blocked");
    if (blocked != proposal.end() && blocked->is_array() && !blocked->empty()) {
        words += "It cannot be sent as it stands:";
        for (const Json& reason : *blocked) {
            words += " " + (reason.is_string() ? reason.get<std::string>() : dump_line(reason));
        }
        words += "\n\n";
    }
    words += NOTHING_SENT;
    return tool_result(std::move(words), false);
}

// --- the methods ---------------------------------------------------------------

const Json& params_record(const Json& message) {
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

Json call_tool(const Connection& connection, const Json& params) {
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
        throw ProtocolError{INVALID_PARAMS, "Invalid params: tools/call needs the tool's name as text."};
    }
    static const Json NO_ARGUMENTS = Json::object();
    const auto found = params.find("arguments");
    const bool absent = found == params.end() || found->is_null();
    if (!absent && !found->is_object()) {
        throw ProtocolError{INVALID_PARAMS, "Invalid params: arguments must be an object."};
    }
    const Json& arguments = absent ? NO_ARGUMENTS : *found;
    const std::string& tool = name->get_ref<const std::string&>();
    if (tool == "read_market") return read_market(connection, arguments);
    if (tool == "propose_trade") return propose_trade(connection, arguments);
    throw ProtocolError{INVALID_PARAMS, "Unknown tool: " + printable(tool, 100) + "."};
}

Json run_method(Connection& connection, const std::string& method, const Json& message) {
    const Json& params = params_record(message);
    if (method == "initialize") return initialize(connection, params);
    if (method == "ping") return Json::object();
    if (method == "tools/list") {
        Json result = Json::object();
        result["tools"] = TOOL_LIST();
        return result;
    }
    if (method == "tools/call") return call_tool(connection, params);
    throw ProtocolError{METHOD_NOT_FOUND, "Method not found: " + printable(method, 100) + "."};
}

bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

// One message of a line: an answer, or nothing for notifications and for
// the client's own responses.
std::optional<Json> answer_message(Connection& connection, const Json& message) {
    if (!message.is_object()) return error_answer(nullptr, INVALID_REQUEST, "Invalid Request: not an object.");
    const auto id = message.find("id");
    const bool has_id = id != message.end();
    if (has_id && !valid_id(*id)) {
        return error_answer(nullptr, INVALID_REQUEST, "Invalid Request: id must be text or a whole number.");
    }
    const Json reply_id = has_id ? *id : Json(nullptr);
    const auto method = message.find("method");
    if (method == message.end()) {
        // A response to a request of ours (we send none): nothing to answer.
        if (message.contains("result") || message.contains("error")) return std::nullopt;
        return error_answer(reply_id, INVALID_REQUEST, "Invalid Request: no method.");
    }
    if (message.value("jsonrpc", Json()) != "2.0") {
        return error_answer(reply_id, INVALID_REQUEST, "Invalid Request: jsonrpc must be \"2.0\".");
    }
    if (!method->is_string()) return error_answer(reply_id, INVALID_REQUEST, "Invalid Request: method must be text.");
    // Notifications (initialized, cancelled, progress, ...) are never answered;
    // calls run one at a time, so there is nothing to cancel.
    if (!has_id) return std::nullopt;
    try {
        return result_answer(reply_id, run_method(connection, method->get<std::string>(), message));
    } catch (const ProtocolError& e) {
        return error_answer(reply_id, e.code, e.message);
    } catch (const std::exception& e) {
        return error_answer(reply_id, INTERNAL_ERROR, "Internal error: " + printable(e.what(), SHOWN_BYTES));
    }
}

}  // namespace

std::size_t _batch_cut(std::string_view line, std::size_t count) {
    std::size_t i = line.find_first_not_of(" \t\r");
    if (i == std::string_view::npos || line[i] != '[') return std::string_view::npos;
    std::size_t depth = 0;
    std::size_t items = 0;
    bool in_string = false;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        if (in_string) {
            if (c == '\\') {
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
                if (depth == 0) return std::string_view::npos;
                --depth;
                break;
            case ',':
                if (depth == 1 && ++items == count) return i;
                break;
            default: break;
        }
    }
    return std::string_view::npos;
}

std::string app_url(std::optional<std::string_view> flag, const char* env, std::optional<std::string> published) {
    std::string url;
    if (flag) {
        url = std::string(*flag);
    } else if (env && *env) {
        url = env;
    } else if (published) {
        url = std::move(*published);
    } else {
        url = std::string(DEFAULT_URL);
    }
    const auto refuse = [&url] {
        throw std::invalid_argument("The Varnel address " + printable(url, 200) + " is not of the form http://HOST:PORT.");
    };
    std::string_view rest = url;
    if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else {
        refuse();
    }
    const std::string_view authority = rest.substr(0, rest.find('/'));
    // A password would show in every message that names the address.
    if (authority.find('@') != std::string_view::npos) {
        throw std::invalid_argument(
            "The Varnel address must not hold a user name or password: give it as http://HOST:PORT.");
    }
    if (authority.empty()) refuse();
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#') refuse();
    }
    while (url.ends_with('/')) url.pop_back();
    return url;
}

std::filesystem::path command() { return executable_folder() / "varnel-mcp"; }

Json client_config(std::string_view app_address) {
    const std::string program = command().string();
    Json args = Json::array();
    if (app_address != DEFAULT_URL) args = Json::array({"--url", std::string(app_address)});
    Json server = Json::object();
    server["command"] = program;
    server["args"] = std::move(args);
    Json servers = Json::object();
    servers["varnel"] = std::move(server);
    Json config = Json::object();
    config["mcpServers"] = std::move(servers);
    Json answer = Json::object();
    answer["command"] = program;
    answer["snippet"] = dump_indented(config);
    return answer;
}

const Json& TOOL_LIST() {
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

std::optional<std::string> answer_line(Connection& connection, std::string_view line) {
    try {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
        // A batch longer than the cap is read only up to it: the rest is
        // checked for being JSON, never built.
        const std::size_t cut = _batch_cut(line, BATCH_LIMIT);
        const bool over = cut != std::string_view::npos;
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
        if (answers.empty()) return std::nullopt;
        return dump_line(answers);
    } catch (...) {
        return dump_line(error_answer(nullptr, INTERNAL_ERROR, "Internal error."));
    }
}

void serve(std::istream& in, std::ostream& out, const std::string& url) {
    Connection connection{url, ""};
    std::streambuf* source = in.rdbuf();
    std::string line;
    bool too_long = false;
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
            if (!written || c == std::char_traits<char>::eof()) return;
            continue;
        }
        if (too_long) continue;
        if (line.size() >= LINE_LIMIT) {
            too_long = true;
            line.clear();
            line.shrink_to_fit();
            continue;
        }
        line.push_back(static_cast<char>(c));
    }
}

}  // namespace varnel::tool_server
