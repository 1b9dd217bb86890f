// The route layer of the local service: which request runs what, under
// which lock, and how its result or failure is answered. The HTTP machinery
// under it (sockets, framing, limits, the checks on who is asking) lives in
// platform/http_server.
#include "service/server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "records/changes.h"
#include "trade/engine.h"
#include "records/journal.h"
#include "exchange/market.h"
#include "mcp/pack.h"
#include "trade/plan.h"
#include "platform/file_cache.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/preflight.h"
#include "records/stops.h"
#include "records/store.h"
#include "mcp/tool_server.h"
#include "watcher/watcher.h"
#include "platform/clock.h"

namespace varnel::server {

namespace {

// Nesting deeper than this is refused: the writers recurse.
constexpr int JSON_DEPTH_LIMIT = 100;
constexpr std::size_t JOURNAL_TAIL = 4000;
constexpr std::string_view BUSY = "Varnel is busy with another request; try again in a moment.";

// Where a request runs (see LaneChooser): page files and unknown GET paths
// on the HTTP layer's own thread, routes under the service lock on a lane of
// their own, every other route on a third, so that routes waiting for the
// lock never hold up those that do not need it.
constexpr std::size_t QUICK_LANE = 0;
constexpr std::size_t LOCK_LANE = 1;
constexpr std::size_t FREE_LANE = 2;
const std::vector<std::size_t> LANE_THREADS = {2, 4};

// The page files are only ever this service's own: they may run its own
// scripts and styles and talk to it alone, and no other site may frame them.
const std::vector<std::pair<std::string, std::string>> PAGE_HEADERS = {
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
     "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
};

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

const PageFile* page_file(std::string_view path) {
    for (const PageFile& page : PAGE_FILES) {
        if (path == page.path) return &page;
    }
    return nullptr;
}

Json error_body(std::string_view message) {
    Json body = Json::object();
    body["error"] = std::string(message);
    return body;
}

// How much of a request-controlled text is quoted back; a line break in it
// shows as "?", as every other unprintable byte.
constexpr std::size_t QUOTED_BYTES = 200;

// The one place where failures become what the person reads. The JSON
// library's own texts ("[json.exception.type_error.302] ...") are no
// sentences and may quote what they read: they get sentences of our own.
std::string failure_sentence(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Json::parse_error&) {
        return "Some text that should be JSON could not be read.";
    } catch (const Json::exception&) {
        return "The request or one of Varnel's files holds a value of the wrong kind.";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "The request failed.";
    }
}

// A route's failure is answered 400, unless it names a status of its own.
unsigned failure_status(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NotReady& e) {
        return e.status();
    } catch (...) {
        return 400;
    }
}

Json parse_body(std::string_view text) {
    const Json::parser_callback_t depth_check = [](int depth, Json::parse_event_t, Json&) {
        if (depth > JSON_DEPTH_LIMIT) throw std::invalid_argument("The request body is nested too deeply.");
        return true;
    };
    // The JSON reader would skip a leading byte order mark; it is not JSON.
    if (text.starts_with("\xef\xbb\xbf")) throw std::invalid_argument("The request body is not valid JSON.");
    try {
        return Json::parse(text.begin(), text.end(), depth_check);
    } catch (const Json::exception&) {
        // nlohmann's own message quotes the text, which may hold a key; a
        // number beyond the double range fails here too.
        throw std::invalid_argument("The request body is not valid JSON.");
    }
}

// Waits for the service lock until the deadline, on the monotonic clock.
// GCC 12's ThreadSanitizer does not see that kind of wait
// (pthread_mutex_clocklock) and would report every route as unlocked, so
// under it the wait runs on the wall clock instead.
#if defined(__SANITIZE_THREAD__)
#define VARNEL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VARNEL_THREAD_SANITIZER 1
#endif
#endif
bool lock_until(std::unique_lock<std::timed_mutex>& lock, std::chrono::steady_clock::time_point deadline) {
#if defined(VARNEL_THREAD_SANITIZER)
    return lock.try_lock_until(std::chrono::system_clock::now() + (deadline - std::chrono::steady_clock::now()));
#else
    return lock.try_lock_until(deadline);
#endif
}

// What every request of one service shares.
struct Shared {
    Options options;
    // "http://127.0.0.1:{port}": set once the port is bound, before the
    // first request is served.
    std::string address;
};

// The request handler: turns one complete request into its answer. Keeps no
// state of its own; safe on many threads at once.
class Handler {
public:
    explicit Handler(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

    std::optional<Answer> operator()(const IncomingRequest& request) const {
        if (request.method == "GET") return get(request);
        return post(request);
    }

    [[nodiscard]] std::size_t lane(const IncomingRequest& request) const {
        const Routes& routes = request.method == "GET" ? shared_->options.routes.get : shared_->options.routes.post;
        const auto route = routes.find(request.path);
        if (route == routes.end()) return request.method == "GET" ? QUICK_LANE : FREE_LANE;
        if (route->second.quick) return QUICK_LANE;
        return route->second.lock == Lock::service ? LOCK_LANE : FREE_LANE;
    }

private:
    // One complete answer: a record as one-line JSON, or a page file's bytes
    // as they are, with the headers that keep a page file to itself.
    static Answer _send(unsigned status, const Json& body) {
        return Answer{status, "application/json", dump_line(body), {}};
    }
    static Answer _send(unsigned status, std::string bytes, std::string_view content_type) {
        return Answer{status, std::string(content_type), std::move(bytes), PAGE_HEADERS};
    }

    // The request body as JSON: {} when there is none.
    static Json _read(std::string_view body) {
        if (body.empty()) return Json::object();
        require_utf8(body, "The request body");
        return parse_body(body);
    }

    std::optional<Answer> get(const IncomingRequest& request) const {
        const auto route = shared_->options.routes.get.find(request.path);
        if (route != shared_->options.routes.get.end()) {
            Request given;
            given.query = request.query;
            given.address = shared_->address;
            return run(route->second, given, request);
        }
        if (const PageFile* page = page_file(request.path)) {
            try {
                return _send(200, *file_cache::read(shared_->options.web / page->file), page->content_type);
            } catch (...) {
                report(request, std::current_exception());
                return std::nullopt;
            }
        }
        return _send(404, error_body("not found"));
    }

    std::optional<Answer> post(const IncomingRequest& request) const {
        Request given;
        given.query = request.query;
        given.address = shared_->address;
        try {
            given.body = _read(request.body);
        } catch (...) {
            return _send(400, error_body(failure_sentence(std::current_exception())));
        }
        const auto route = shared_->options.routes.post.find(request.path);
        if (route == shared_->options.routes.post.end()) return _send(404, error_body("not found"));
        return run(route->second, given, request);
    }

    // Runs a route, under the service lock when it takes it, and answers its
    // record or its failure. The record is written out after the lock is
    // released.
    std::optional<Answer> run(const RouteEntry& entry, const Request& given, const IncomingRequest& request) const {
        std::unique_lock<std::timed_mutex> lock;
        if (entry.lock == Lock::service) {
            lock = std::unique_lock(session::service_lock(), std::defer_lock);
            if (request.lane == QUICK_LANE) {
                // never wait on the HTTP layer's own thread: wait on the lock's lane instead
                if (!lock.try_lock()) throw RunOnLane{LOCK_LANE};
            } else if (!lock_until(lock, request.received + shared_->options.lock_wait)) {
                return _send(503, error_body(BUSY));
            }
        }
        Json result;
        std::string text;
        try {
            if (entry.text) {
                text = entry.text(given);
            } else {
                result = entry.run(given);
            }
        } catch (...) {
            if (lock) lock.unlock();
            if (entry.failure == OnFailure::close) {
                report(request, std::current_exception());
                return std::nullopt;
            }
            const std::exception_ptr failure = std::current_exception();
            return _send(failure_status(failure), error_body(failure_sentence(failure)));
        }
        if (lock) lock.unlock();
        if (entry.text) return Answer{200, "application/json", std::move(text), {}};
        return _send(200, result);
    }

    // No answer for a failed GET: one report line, and the connection closes.
    static void report(const IncomingRequest& request, const std::exception_ptr& failure) {
        const std::string line = "Varnel could not answer GET " + printable(request.path, QUOTED_BYTES, '?') + ": " +
                                 failure_sentence(failure) + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }

    std::shared_ptr<const Shared> shared_;
};

}  // namespace

std::optional<std::string> Request::param(std::string_view name) const { return query_param(query, name); }

namespace {

// A route that may change Varnel's records moves the change counter when it
// ends, failed or not: a failed send may still have written its journal entry.
Route changing(Route run) {
    return [run = std::move(run)](const Request& request) {
        struct After {
            ~After() { changes::bump(); }
        } after;
        return run(request);
    };
}

}  // namespace

const RouteTable& ROUTES() {
    static const RouteTable table = {
        .get =
            {
                {"/api/state",
                 {[](const Request&) { return _state(); }, Lock::service, OnFailure::close, true,
                  [](const Request&) { return _state_text(); }}},
                {"/api/preflight", {[](const Request&) { return _preflight(); }, Lock::none}},
                {"/api/market", {_market, Lock::none}},
                {"/api/candles", {_candles, Lock::none}},
                {"/api/last", {_last, Lock::none}},
                {"/api/mcp-snippet", {_mcp_snippet, Lock::none}},
                // Neither holds the service lock: the positions wait on the
                // exchange, and the desk's state must not wait behind them.
                // The files they read are replaced whole, never rewritten in place.
                {"/api/positions", {[](const Request&) { return _positions(); }, Lock::none}},
                {"/api/watch", {[](const Request&) { return _watch(); }, Lock::none}},
                {"/api/changes", {_changes, Lock::none, OnFailure::answer_400, true}},
                {"/api/account", {[](const Request&) { return _account(); }, Lock::service, OnFailure::answer_400, true}},
            },
        .post =
            {
                {"/api/model", {changing([](const Request& r) { return _model(r.body); })}},
                {"/api/plan", {changing([](const Request& r) { return _plan(r.body); })}},
                {"/api/send", {changing([](const Request& r) { return _send_trade(r.body); })}},
                {"/api/export", {[](const Request& r) { return _export(r.body); }}},
                {"/api/stops/remove", {changing([](const Request& r) { return _stops_remove(r.body); })}},
                {"/api/watch", {changing([](const Request& r) { return _watch_set(r.body); })}},
            },
    };
    return table;
}

std::filesystem::path WEB() { return store::ROOT() / "web"; }

namespace {

void require_record(const Json& secrets) {
    if (!secrets.is_object()) throw std::runtime_error("secrets.json does not hold a JSON object.");
}

}  // namespace

namespace {

Json _fresh_state() {
    const store::Loaded loaded = store::load();
    const Json& config = loaded.config;
    const Json& secrets = loaded.secrets;
    require_record(secrets);
    const Json model = given(config, "model") ? config["model"] : Json::object();
    if (!model.is_object()) throw std::runtime_error("The model settings in config.toml are not a table.");

    const Json address = member_of(config, "account_address");
    const bool account_set =
        given(address) && (!address.is_string() || !trim_unicode_space(address.get<std::string>()).empty());

    Json state = Json::object();
    state["name"] = "Varnel";
    state["ticker"] = "$VARNEL";
    state["network"] = member_of(config, "network");
    state["account_set"] = account_set;
    state["api_key_set"] = given(secrets, "api_wallet_key");
    Json shown = Json::object();
    for (const char* key : {"provider", "base_url", "model", "check_provider", "check_base_url", "check_model"}) {
        shown[key] = member_of(model, key);
    }
    shown["key_set"] = given(secrets, "model") || given(secrets, "xai") || given(secrets, "anthropic");
    state["model"] = std::move(shown);
    state["guardrails"] = member_of(config, "guardrails");
    state["stops"] = stops::all_stops();
    state["journal"] = journal::tail(JOURNAL_TAIL);
    return state;
}

struct StateRecord {
    Json record;
    std::string text;  // as an answer carries it
};

// Kept while the kernel reports no change in the home folder (or where one
// of its files links to), so every record still shows the files as they are now.
std::shared_ptr<const StateRecord> kept_state() {
    static file_cache::Kept<StateRecord> kept;
    const std::filesystem::path& home = store::HOME();
    return kept.get({home}, {home / "config.toml", home / "secrets.json", home / "stops.json", home / "journal.md"},
                    [] {
                        Json record = _fresh_state();
                        std::string text = dump_line(record);
                        return StateRecord{std::move(record), std::move(text)};
                    });
}

}  // namespace

Json _state() { return kept_state()->record; }

std::string _state_text() { return kept_state()->text; }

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
    const Json address = member_of(body, "account_address");
    if (!address.is_null()) {
        if (!address.is_string()) throw std::invalid_argument("The account address must be text.");
        config["account_address"] = trim_unicode_space(address.get<std::string>());
    }
    const Json network = member_of(body, "network");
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

Json _preflight() { return preflight::checklist(); }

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

Json _export(const Json& body) {
    if (!body.is_object()) throw std::invalid_argument("The export request must be a JSON object.");
    const Json folder = member_of(body, "folder");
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

constexpr int CANDLE_HOURS = 72;

// The ?coin= of a market route: one of the markets Varnel trades.
std::string market_coin(const Request& request) {
    const std::optional<std::string> coin = request.param("coin");
    if (!coin || coin->empty()) throw std::invalid_argument("Name a market with ?coin=: BTC, ETH, SOL, or HYPE.");
    if (std::find(plan::MARKETS.begin(), plan::MARKETS.end(), *coin) == plan::MARKETS.end()) {
        throw std::invalid_argument(printable(*coin, QUOTED_BYTES, '?') + " is not one of Varnel's markets: BTC, ETH, SOL, or HYPE.");
    }
    return *coin;
}

}  // namespace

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

Json _market(const Request& request) { return market::snapshot(market_coin(request), "mainnet"); }

Json _candles(const Request& request) {
    const std::string coin = market_coin(request);
    return market::hourly_candles(coin, CANDLE_HOURS, epoch_ms(), "mainnet");
}

Json _last(const Request&) { return session::last_record(); }

Json _mcp_snippet(const Request& request) { return tool_server::client_config(request.address); }

Json _positions() { return watcher::positions(); }

Json _stops_remove(const Json& body) {
    const Json id = body.is_object() ? member_of(body, "id") : Json(nullptr);
    if (!id.is_string()) throw std::invalid_argument("Name the hidden stop to remove by its id, as text.");
    stops::remove(id.get<std::string>());
    return stops::all_stops();
}

Json _watch() { return watcher::watch_record(); }

Json _account() {
    const Json config = store::load().config;
    const Json address = member_of(config, "account_address");
    Json answer = Json::object();
    answer["account"] = nullptr;
    if (address.is_string()) {
        const std::string text = trim_unicode_space(address.get<std::string>());
        // Enough to recognise it, not a copy of it.
        if (text.size() > 12) answer["account"] = text.substr(0, 6) + "\u2026" + text.substr(text.size() - 4);
        else if (!text.empty()) answer["account"] = text;
    }
    return answer;
}

Json _changes(const Request&) {
    Json answer = Json::object();
    answer["seq"] = changes::count();
    return answer;
}

Json _watch_set(const Json& body) { return watcher::set_watch(body); }

struct Service::Impl {
    HttpServer http;
    std::mutex joining;
    std::thread loop;

    Impl(std::uint16_t port, HttpServerOptions options) : http(port, std::move(options)) {}
};

namespace {

HttpServerOptions http_options(const std::shared_ptr<Shared>& shared) {
    const Handler handler(shared);
    HttpServerOptions http;
    http.handler = handler;
    http.lane = [handler](const IncomingRequest& request) { return handler.lane(request); };
    http.lanes = LANE_THREADS;
    http.limits = shared->options.limits;
    http.owner = shared->options.owner;
    return http;
}

}  // namespace

HttpServerOptions _http_options(Options options) {
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    return http_options(shared);
}

Service::Service(std::uint16_t port, Options options) {
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    impl_ = std::make_shared<Impl>(port, http_options(shared));
    // Nothing is served before run(), so every request sees the address.
    shared->address = address();
}

Service::~Service() {
    if (impl_) stop();
}

std::uint16_t Service::port() const { return impl_->http.port(); }

std::string Service::address() const { return "http://127.0.0.1:" + std::to_string(port()); }

void Service::run() {
    const std::shared_ptr<Impl> impl = impl_;  // whatever happens to this object meanwhile
    impl->http.run();
}

void Service::start() {
    impl_->loop = std::thread([impl = impl_] { impl->http.run(); });
}

void Service::keep_serving() {
    std::thread([impl = impl_] { impl->http.run(); }).detach();
    impl_.reset();
}

void Service::stop() {
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl) return;
    impl->http.stop();
    std::thread loop;
    {
        std::lock_guard lock(impl->joining);  // only one caller takes the thread to join it
        loop = std::move(impl->loop);
    }
    if (loop.joinable()) {
        if (loop.get_id() == std::this_thread::get_id()) {
            loop.detach();
        } else {
            loop.join();
        }
    }
}

HttpServerCounts Service::counts() const { return impl_->http.counts(); }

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

}  // namespace varnel::server
