// The route layer of the local service: which request runs what, under
// which lock, and how its result or failure is answered. The HTTP machinery
// under it (sockets, framing, limits, the checks on who is asking) lives in
// platform/http_server.
#include "service/dispatch.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/file_cache.h"
#include "platform/text.h"
#include "platform/thread_safety.h"
#include "service/pages.h"
#include "service/routes.h"
#include "trade/session.h"

namespace varnel::server {
namespace {

// Nesting deeper than this is refused: the writers recurse.
constexpr int JSON_DEPTH_LIMIT = 100;
constexpr std::string_view BUSY = "Varnel is busy with another request; try again in a moment.";

// Where a request runs (see LaneChooser): page files and unknown GET paths
// on the HTTP layer's own thread, routes under the desk lock on a lane of
// their own, every other route on a third, so that routes waiting for the
// lock never hold up those that do not need it.
constexpr std::size_t QUICK_LANE = 0;
constexpr std::size_t LOCK_LANE = 1;
constexpr std::size_t FREE_LANE = 2;
const std::vector<std::size_t> LANE_THREADS = {2, 4};

Json error_body(std::string_view message) {
    Json body = Json::object();
    body["error"] = std::string(message);
    return body;
}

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

// Waits for the desk lock until the deadline, on the monotonic clock.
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
bool lock_until(TimedMutex& lock, std::chrono::steady_clock::time_point deadline) TRY_ACQUIRE(true, lock) {
#if defined(VARNEL_THREAD_SANITIZER)
    return lock.try_lock_until(std::chrono::system_clock::now() + (deadline - std::chrono::steady_clock::now()));
#else
    return lock.try_lock_until(deadline);
#endif
}

// What a route did: its record (or its text), or its failure.
struct Outcome {
    Json result;
    std::string text;
    std::exception_ptr failure;
};

Outcome attempt(const RouteEntry& entry, const Request& given) {
    Outcome outcome;
    try {
        if (entry.text) {
            outcome.text = entry.text(given);
        } else {
            outcome.result = entry.run(given);
        }
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    return outcome;
}

// A route of Lock::service: its function requires the desk lock held
// (REQUIRES on the table's lambda), which the call through the table cannot
// show the analysis, so this call says it.
Outcome attempt_locked(const RouteEntry& entry, const Request& given) REQUIRES(session::desk_lock()) {
    return attempt(entry, given);
}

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
        return Answer{status, std::string(content_type), std::move(bytes), PAGE_HEADERS()};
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

    // Runs a route, under the desk lock when it takes it, and answers its
    // record or its failure.
    std::optional<Answer> run(const RouteEntry& entry, const Request& given, const IncomingRequest& request) const {
        if (entry.lock == Lock::none) return answer(entry, attempt(entry, given), request);
        if (request.lane == QUICK_LANE) {
            // never wait on the HTTP layer's own thread: wait on the lock's lane instead
            if (!session::desk_lock().try_lock()) throw RunOnLane{LOCK_LANE};
        } else if (!lock_until(session::desk_lock(), request.received + shared_->options.lock_wait)) {
            return _send(503, error_body(BUSY));
        }
        Outcome outcome;
        {
            const session::DeskLockHold held(std::adopt_lock);
            outcome = attempt_locked(entry, given);
        }
        // The record is written out, and a failure reported, after the lock is released.
        return answer(entry, std::move(outcome), request);
    }

    std::optional<Answer> answer(const RouteEntry& entry, Outcome outcome, const IncomingRequest& request) const {
        if (outcome.failure) {
            if (entry.failure == OnFailure::close) {
                report(request, outcome.failure);
                return std::nullopt;
            }
            return _send(failure_status(outcome.failure), error_body(failure_sentence(outcome.failure)));
        }
        if (entry.text) return Answer{200, "application/json", std::move(outcome.text), {}};
        return _send(200, outcome.result);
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

HttpServerOptions dispatch_options(const std::shared_ptr<Shared>& shared) {
    const Handler handler(shared);
    HttpServerOptions http;
    http.handler = handler;
    http.lane = [handler](const IncomingRequest& request) { return handler.lane(request); };
    http.lanes = LANE_THREADS;
    http.limits = shared->options.limits;
    http.owner = shared->options.owner;
    return http;
}

HttpServerOptions _http_options(Options options) {
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    return dispatch_options(shared);
}

}  // namespace varnel::server
