// The local service. Beast parses the request line and headers and writes the
// answers; the socket work around it is ours, so that one deadline bounds the
// whole request (Asio's blocking reads ignore socket time-outs) and so that
// the body is framed by our own Content-Length rules, which are looser than
// the HTTP library's (a negative length means no body).
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "engine.h"
#include "journal.h"
#include "market.h"
#include "pack.h"
#include "plan.h"
#include "platform/files.h"
#include "platform/text.h"
#include "stops.h"
#include "store.h"
#include "tool_server.h"

namespace varnel::server {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A request must arrive whole within this time, however slowly it trickles.
constexpr auto REQUEST_DEADLINE = std::chrono::seconds(10);
constexpr std::size_t HEAD_LIMIT = 16 * 1024;
constexpr long long BODY_LIMIT = 1024 * 1024;
// Nesting deeper than this is refused: the writers recurse.
constexpr int JSON_DEPTH_LIMIT = 100;
constexpr std::size_t JOURNAL_TAIL = 4000;

struct PageFile {
    std::string_view path;
    std::string_view file;
    std::string_view content_type;
};
constexpr PageFile PAGE_FILES[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/styles.css", "styles.css", "text/css"},
    {"/app.js", "app.js", "text/javascript"},
};

// The request was not sent within the deadline, or the client went away:
// the connection is closed without an answer.
struct ClientGone {};
// Content-Length above BODY_LIMIT: answered 413 before anything is read.
struct BodyTooLarge {};

Json error_body(std::string_view message) {
    Json body = Json::object();
    body["error"] = std::string(message);
    return body;
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

// The request path: the target without its query and fragment, not decoded.
std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find_first_of("?#"));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%41" and "+" decoded; a "%" without two hex digits stays as it is.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The query of a request target: from "?" up to a "#".
Query query_of(std::string_view target) {
    Query query;
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return query;
    std::string_view rest = target.substr(mark + 1);
    rest = rest.substr(0, rest.find('#'));
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        const std::string name = percent_decoded(pair.substr(0, eq));
        const std::string value = eq == std::string_view::npos ? "" : percent_decoded(pair.substr(eq + 1));
        query.emplace(name, value);  // the first of a repeated name stays
    }
    return query;
}

// A request-controlled text made safe for one line on standard error.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

// Writes through send() so that SO_SNDTIMEO bounds a client that stops
// reading (Asio's blocking writes would wait for ever).
struct FdWriter {
    int fd;
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
        ec = {};
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
            net::const_buffer b = *it;
            if (b.size() == 0) continue;
            for (;;) {
                const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
                if (n >= 0) return static_cast<std::size_t>(n);
                if (errno == EINTR) continue;
                ec = beast::error_code(errno, beast::system_category());
                return 0;
            }
        }
        return 0;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        beast::error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
};

// Receives some bytes before the deadline; 0 at the end of the stream.
// Throws ClientGone when the deadline passes or the connection fails.
std::size_t receive(int fd, char* data, std::size_t size, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) throw ClientGone{};
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) throw ClientGone{};
        if (ready == 0) continue;  // the deadline check above ends the wait
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        throw ClientGone{};
    }
}

// What the service needs while it runs; shared with the request threads, so
// that stopping a service never pulls anything from under a request.
struct Shared {
    std::uint16_t port = 0;
    Options options;
};

// The request line and headers, with the body's length fields kept apart.
struct Head {
    http::request<http::empty_body> request;
    std::optional<std::string> content_length;  // the first Content-Length value
    std::string rest;                            // bytes after the head: the body's start
};

enum class HeadResult { ok, malformed, too_large };

// Reads up to the end of the headers and parses them. Content-Length and
// Transfer-Encoding lines are taken out before Beast sees the head: the body
// is framed by Content-Length alone, by our own rules.
HeadResult read_head(int fd, Clock::time_point deadline, Head& head) {
    std::string data;
    std::size_t end = std::string::npos;
    char chunk[4096];
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > HEAD_LIMIT) return HeadResult::too_large;
        const std::size_t n = receive(fd, chunk, sizeof chunk, deadline);
        if (n == 0) throw ClientGone{};
        data.append(chunk, n);
    }
    if (end + 4 > HEAD_LIMIT) return HeadResult::too_large;
    head.rest = data.substr(end + 4);
    std::string_view lines(data.data(), end + 2);

    std::string kept;
    bool first = true;
    while (!lines.empty()) {
        const std::size_t eol = lines.find("\r\n");
        const std::string_view line = lines.substr(0, eol);
        lines.remove_prefix(eol + 2);
        if (!first) {
            const std::size_t colon = line.find(':');
            const std::string name = ascii_lower(line.substr(0, colon));
            if (colon != std::string_view::npos && name == "content-length") {
                if (!head.content_length) head.content_length = std::string(line.substr(colon + 1));
                continue;
            }
            if (colon != std::string_view::npos && name == "transfer-encoding") continue;
        }
        first = false;
        kept.append(line);
        kept.append("\r\n");
    }
    kept.append("\r\n");

    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(HEAD_LIMIT));
    beast::error_code ec;
    parser.put(net::buffer(kept), ec);
    if (ec || !parser.is_done()) return HeadResult::malformed;
    head.request = parser.release();
    return HeadResult::ok;
}

bool is_own_host(std::string_view value, std::uint16_t port) {
    const std::string host = ascii_lower(trim_ascii(value));
    const std::string suffix = ":" + std::to_string(port);
    for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
        if (host == std::string(name) + suffix) return true;
        if (port == 80 && host == name) return true;
    }
    return false;
}

bool is_own_origin(std::string_view value, std::uint16_t port) {
    const std::string origin = ascii_lower(trim_ascii(value));
    return origin.rfind("http://", 0) == 0 && is_own_host(std::string_view(origin).substr(7), port);
}

// Web pages elsewhere may make the browser send requests here. Those that
// name another host (a rebound DNS name) or, for POST, come from another
// site are refused; clients that send none of these headers pass.
std::optional<std::string> refusal(const http::request<http::empty_body>& request, std::uint16_t port) {
    for (const auto& field : request) {
        const std::string name = ascii_lower(view(field.name_string()));
        const std::string_view value = view(field.value());
        if (name == "host" && !is_own_host(value, port)) {
            return "This request names another host than Varnel's own address and was refused.";
        }
        if (request.method() != http::verb::post) continue;
        if (name == "origin" && !is_own_origin(value, port)) {
            return "This request came from another site and was refused.";
        }
        if (name == "sec-fetch-site") {
            const std::string site = ascii_lower(trim_ascii(value));
            if (site != "same-origin" && site != "none") {
                return "This request came from another site and was refused.";
            }
        }
    }
    return std::nullopt;
}

// A Content-Length value: a whole decimal number, optionally signed, with
// white space around it. Values beyond the integer range saturate.
long long parse_length(std::string_view text) {
    text = trim_ascii(text);
    if (text.empty()) return 0;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) throw std::invalid_argument("The Content-Length header is not a whole number.");
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) value = BODY_LIMIT + 1;
    (void)end;
    return negative ? -value : value;
}

Json parse_body(const std::string& text) {
    const Json::parser_callback_t depth_check = [](int depth, Json::parse_event_t, Json&) {
        if (depth > JSON_DEPTH_LIMIT) throw std::invalid_argument("The request body is nested too deeply.");
        return true;
    };
    // The JSON reader would skip a leading byte order mark; it is not JSON.
    if (text.starts_with("\xef\xbb\xbf")) throw std::invalid_argument("The request body is not valid JSON.");
    Json value;
    try {
        value = Json::parse(text, depth_check);
    } catch (const Json::exception&) {
        // nlohmann's own message quotes the text, which may hold a key; a
        // number beyond the double range fails here too.
        throw std::invalid_argument("The request body is not valid JSON.");
    }
    return value;
}

// One connection, one request. Keeps nothing beyond the request it answers.
class Handler {
public:
    Handler(int fd, const Shared& shared) : fd_(fd), shared_(shared) {}

    void handle() {
        const auto deadline = Clock::now() + REQUEST_DEADLINE;
        try {
            switch (read_head(fd_, deadline, head_)) {
                case HeadResult::ok: break;
                case HeadResult::malformed: return _send(400, error_body("The request is not valid HTTP."));
                case HeadResult::too_large: return _send(431, error_body("The request headers are too large."));
            }
            if (auto refused = refusal(head_.request, shared_.port)) return _send(403, error_body(*refused));
            const http::verb method = head_.request.method();
            if (method == http::verb::get) return get();
            if (method == http::verb::post) return post(deadline);
            _send(501, error_body("Only GET and POST are served."));
        } catch (const ClientGone&) {
            // Too slow or gone: the connection closes without an answer.
        }
    }

private:
    // Writes one complete answer: status, Content-Type, Content-Length, body.
    void _send(unsigned status, std::string_view body, std::string_view content_type) {
        http::response<http::string_body> response;
        response.version(10);
        response.result(status);
        response.set(http::field::content_type, std::string(content_type));
        response.body() = std::string(body);
        response.prepare_payload();
        FdWriter out{fd_};
        beast::error_code ec;
        http::write(out, response, ec);
        answered_ = true;
    }
    void _send(unsigned status, const Json& body) { _send(status, dump_line(body), "application/json"); }

    // The request body as a record: {} when there is none.
    Json _read(Clock::time_point deadline) {
        const long long length = head_.content_length ? parse_length(*head_.content_length) : 0;
        if (length <= 0) return Json::object();
        if (length > BODY_LIMIT) throw BodyTooLarge{};
        std::string bytes = head_.rest.substr(0, static_cast<std::size_t>(length));
        char chunk[16384];
        while (bytes.size() < static_cast<std::size_t>(length)) {
            const std::size_t want = std::min(sizeof chunk, static_cast<std::size_t>(length) - bytes.size());
            const std::size_t n = receive(fd_, chunk, want, deadline);
            if (n == 0) break;  // the client closed early: use what came
            bytes.append(chunk, n);
        }
        require_utf8(bytes, "The request body");
        return parse_body(bytes.empty() ? std::string("{}") : bytes);
    }

    void get() {
        const std::string_view target = view(head_.request.target());
        const std::string_view path = path_of(target);
        if (const auto route = shared_.options.get_routes.find(path); route != shared_.options.get_routes.end()) {
            return api_get(route->second, target);
        }
        try {
            if (path == "/api/state") {
                Json state;
                {
                    std::lock_guard lock(session::service_lock());
                    state = _state();
                }
                return _send(200, state);
            }
            for (const PageFile& page : PAGE_FILES) {
                if (path == page.path) {
                    const std::string bytes = read_file(shared_.options.web / page.file);
                    return _send(200, bytes, page.content_type);
                }
            }
        } catch (const std::exception& e) {
            // No answer for a failed GET: one report line, and the connection closes.
            const std::string line = "Varnel could not answer GET " + printable(path) + ": " + e.what() + "\n";
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
            return;
        }
        _send(404, error_body("not found"));
    }

    // A GET route of the API: no lock, and a failure is answered 400.
    void api_get(const GetRoute& route, std::string_view target) {
        unsigned status = 200;
        Json answer;
        try {
            answer = route(GetRequest{query_of(target), "http://127.0.0.1:" + std::to_string(shared_.port)});
        } catch (const std::exception& e) {
            status = 400;
            answer = error_body(e.what());
        }
        _send(status, answer);
    }

    void post(Clock::time_point deadline) {
        Json body;
        try {
            body = _read(deadline);
        } catch (const BodyTooLarge&) {
            return _send(413, error_body("The request body is larger than 1 MiB."));
        } catch (const std::exception& e) {
            return _send(400, error_body(e.what()));
        }
        const std::string path(path_of(view(head_.request.target())));
        unsigned status = 200;
        Json answer;
        {
            std::lock_guard lock(session::service_lock());
            const auto route = shared_.options.routes.find(path);
            if (route == shared_.options.routes.end()) {
                status = 404;
                answer = error_body("not found");
            } else {
                try {
                    answer = route->second(body);
                } catch (const std::exception& e) {
                    status = 400;
                    answer = error_body(e.what());
                } catch (...) {
                    status = 400;
                    answer = error_body("The request failed.");
                }
            }
        }
        _send(status, answer);
    }

public:
    [[nodiscard]] bool answered() const { return answered_; }

private:
    int fd_;
    const Shared& shared_;
    Head head_;
    bool answered_ = false;
};

// After an answer, the unread rest of the request is drained briefly before
// closing, so the client reads the answer instead of a connection reset.
void close_gently(int fd, bool answered) {
    if (answered) {
        ::shutdown(fd, SHUT_WR);
        const auto until = Clock::now() + std::chrono::seconds(2);
        char sink[4096];
        try {
            while (receive(fd, sink, sizeof sink, until) > 0) {
            }
        } catch (const ClientGone&) {
        }
    }
    ::close(fd);
}

void handle_connection(const std::shared_ptr<const Shared>& shared, int fd) {
    timeval send_limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    Handler handler(fd, *shared);
    try {
        handler.handle();
    } catch (...) {
        // A failure outside the routes (out of memory, a broken socket)
        // ends this connection only.
    }
    close_gently(fd, handler.answered());
}

// Returns the listening socket, or -1 when the port cannot be bound.
int listen_on(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t bound_port(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

}  // namespace

const RouteTable& ROUTES() {
    static const RouteTable table = {
        {"/api/model", _model},
        {"/api/plan", _plan},
        {"/api/export", _export},
    };
    return table;
}

const GetRouteTable& GET_ROUTES() {
    static const GetRouteTable table = {
        {"/api/market", _market},
        {"/api/candles", _candles},
        {"/api/last", _last},
        {"/api/mcp-snippet", _mcp_snippet},
    };
    return table;
}

std::filesystem::path WEB() { return store::ROOT() / "web"; }

namespace {

Json member_or_null(const Json& record, const char* key) {
    const auto it = record.find(key);
    return it == record.end() ? Json(nullptr) : *it;
}

void require_record(const Json& secrets) {
    if (!secrets.is_object()) throw std::runtime_error("secrets.json does not hold a JSON object.");
}

}  // namespace

Json _state() {
    const store::Loaded loaded = store::load();
    const Json& config = loaded.config;
    const Json& secrets = loaded.secrets;
    require_record(secrets);
    const Json model = given(config, "model") ? config["model"] : Json::object();
    if (!model.is_object()) throw std::runtime_error("The model settings in config.toml are not a table.");

    const Json address = member_or_null(config, "account_address");
    const bool account_set =
        given(address) && (!address.is_string() || !trim_unicode_space(address.get<std::string>()).empty());

    Json state = Json::object();
    state["name"] = "Varnel";
    state["ticker"] = "$VARNEL";
    state["network"] = member_or_null(config, "network");
    state["account_set"] = account_set;
    state["api_key_set"] = given(secrets, "api_wallet_key");
    Json shown = Json::object();
    for (const char* key : {"provider", "base_url", "model", "check_provider", "check_base_url", "check_model"}) {
        shown[key] = member_or_null(model, key);
    }
    shown["key_set"] = given(secrets, "model") || given(secrets, "xai") || given(secrets, "anthropic");
    state["model"] = std::move(shown);
    state["guardrails"] = member_or_null(config, "guardrails");
    state["stops"] = stops::all_stops();
    state["journal"] = last_code_points(journal::read(), JOURNAL_TAIL);
    return state;
}

Json _model(const Json& body) {
    if (!body.is_object()) throw std::invalid_argument("The settings must be a JSON object.");
    store::Loaded loaded = store::load();
    Json& config = loaded.config;
    Json& secrets = loaded.secrets;
    require_record(secrets);

    if (!config.contains("model") || config["model"].is_null()) config["model"] = Json::object();
    Json& model = config["model"];
    if (!model.is_object()) throw std::runtime_error("The model settings in config.toml are not a table.");
    for (const char* key : {"provider", "base_url", "model", "check_provider", "check_base_url", "check_model"}) {
        if (body.contains(key)) model[key] = body[key];
    }
    const Json address = member_or_null(body, "account_address");
    if (!address.is_null()) {
        if (!address.is_string()) throw std::invalid_argument("The account address must be text.");
        config["account_address"] = trim_unicode_space(address.get<std::string>());
    }
    const Json network = member_or_null(body, "network");
    if (network == "testnet" || network == "mainnet") config["network"] = network;
    store::save_config(config);

    bool keys_given = false;
    for (const auto& [field, entry] : {std::pair{"model_key", "model"},
                                       std::pair{"api_wallet_key", "api_wallet_key"},
                                       std::pair{"check_key", "check"}}) {
        if (given(body, field)) {
            secrets[entry] = body[field];
            keys_given = true;
        }
    }
    if (keys_given) store::save_secrets(secrets);
    return _state();
}

Json _plan(const Json& body) {
    if (!body.is_object()) throw std::invalid_argument("The plan request must be a JSON object.");
    const Json text = member_or_null(body, "text");
    if (given(text) && !text.is_string()) throw std::invalid_argument("The plan must be text.");
    const bool auto_mode = given(body, "auto");
    const session::Origin origin = member_or_null(body, "origin") == "tool" ? session::Origin::tool
                                                                            : session::Origin::page;
    Json proposal = engine::propose(given(text) ? text.get<std::string>() : std::string(), auto_mode);
    session::replace_last(proposal, origin);
    return proposal;
}

Json _export(const Json& body) {
    if (!body.is_object()) throw std::invalid_argument("The export request must be a JSON object.");
    const Json folder = member_or_null(body, "folder");
    if (given(folder) && !folder.is_string()) {
        std::string value = dump_line(folder);
        if (value.size() > 60) value = value.substr(0, 60) + "...";
        throw std::invalid_argument("The folder must be text, not " + value + ".");
    }
    const std::string chosen = given(folder) ? folder.get<std::string>() : pack::default_folder().string();
    Json answer = Json::object();
    answer["path"] = pack::export_pack(chosen).string();
    return answer;
}

namespace {

// The ?coin= of a market route: one of the markets Varnel trades.
std::string market_coin(const GetRequest& request) {
    const auto coin = request.query.find("coin");
    if (coin == request.query.end() || coin->second.empty()) {
        throw std::invalid_argument("Name a market with ?coin=: BTC, ETH, SOL, or HYPE.");
    }
    if (std::find(plan::MARKETS.begin(), plan::MARKETS.end(), coin->second) == plan::MARKETS.end()) {
        throw std::invalid_argument(printable(coin->second) + " is not one of Varnel's markets: BTC, ETH, SOL, or HYPE.");
    }
    return coin->second;
}

constexpr int CANDLE_HOURS = 72;

}  // namespace

Json _market(const GetRequest& request) { return market::snapshot(market_coin(request), "mainnet"); }

Json _candles(const GetRequest& request) {
    const std::string coin = market_coin(request);
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return market::hourly_candles(coin, CANDLE_HOURS, now_ms, "mainnet");
}

Json _last(const GetRequest&) { return session::last_record(); }

Json _mcp_snippet(const GetRequest& request) { return tool_server::client_config(request.address); }

struct Service::Impl {
    std::shared_ptr<const Shared> shared;
    int fd = -1;
    std::atomic<bool> stopping{false};
    std::thread loop;

    ~Impl() {
        if (fd >= 0) ::close(fd);
    }

    void accept_loop() {
        while (!stopping.load()) {
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (stopping.load()) return;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                continue;
            }
            try {
                std::thread(handle_connection, shared, client).detach();
            } catch (const std::system_error&) {
                ::close(client);  // no thread to spare: the client may retry
            }
        }
    }
};

Service::Service(std::uint16_t port, Options options) : impl_(std::make_shared<Impl>()) {
    impl_->fd = listen_on(port);
    if (impl_->fd < 0) {
        throw std::runtime_error("Varnel cannot listen on 127.0.0.1:" + std::to_string(port) + ".");
    }
    auto shared = std::make_shared<Shared>();
    shared->port = bound_port(impl_->fd);
    shared->options = std::move(options);
    impl_->shared = std::move(shared);
}

Service::~Service() {
    if (impl_) stop();
}

std::uint16_t Service::port() const { return impl_->shared->port; }

std::string Service::address() const { return "http://127.0.0.1:" + std::to_string(port()); }

void Service::run() { impl_->accept_loop(); }

void Service::start() {
    impl_->loop = std::thread([impl = impl_] { impl->accept_loop(); });
}

void Service::keep_serving() {
    std::thread([impl = impl_] { impl->accept_loop(); }).detach();
    impl_.reset();
}

void Service::stop() {
    if (!impl_) return;
    impl_->stopping.store(true);
    ::shutdown(impl_->fd, SHUT_RDWR);  // wakes a blocked accept()
    if (impl_->loop.joinable() && impl_->loop.get_id() != std::this_thread::get_id()) impl_->loop.join();
}

std::string background(int port) {
    // Worked out once, so that only a failure to bind moves on to the next port.
    const Options options;
    for (int candidate = port; candidate <= port + 19; ++candidate) {
        if (candidate < 0 || candidate > 65535) continue;
        try {
            Service service(static_cast<std::uint16_t>(candidate), options);
            std::string address = service.address();
            service.keep_serving();
            return address;
        } catch (const std::runtime_error&) {
        }
    }
    throw std::runtime_error("No free local port for Varnel");
}

void serve(int port) {
    if (port < 0 || port > 65535) throw std::invalid_argument("A port is a number from 0 to 65535.");
    Service service(static_cast<std::uint16_t>(port));
    const std::string line = "Varnel is at " + service.address() + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    service.run();
}

}  // namespace varnel::server
