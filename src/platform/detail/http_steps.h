#pragma once
// The HTTP server's steps from a request's bytes to its answer, with no
// socket and no thread of their own. The event loop (http_loop.cpp) and the
// replay for fuzzing (_answer_bytes) both go through one Dispatch, so what a
// client is answered cannot depend on which of them read the bytes.
//
// Internal to the server (http_*.cpp under platform/); nothing here keeps
// state, and every function is safe from any thread.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "platform/http_server.h"

namespace varnel::http_detail {

// A head (request line and headers) longer than this is refused with 431.
inline constexpr std::size_t HEAD_LIMIT = 16 * 1024;
// A body announced longer than this is refused with 413 before it is read.
inline constexpr long long BODY_LIMIT = 1024 * 1024;

// --- the request: parsing and framing (http_request.cpp) ----------------------

// The text without the ASCII white space at its ends, as header values are read.
[[nodiscard]] std::string_view trim_ascii_space(std::string_view text);

// {"error": message} as one line of JSON, as the service's own error bodies are.
[[nodiscard]] Answer error_answer(unsigned status, std::string_view message);
// 503: the server's memory for bodies or a lane's queue is full.
[[nodiscard]] Answer busy_answer();

// The request line and headers, with the body's length field kept apart.
struct Head {
    boost::beast::http::request<boost::beast::http::empty_body> request;
    std::optional<std::string> content_length;  // the first Content-Length value
    bool transfer_encoding = false;              // a Transfer-Encoding line was sent
    std::size_t size = 0;                        // bytes up to and including the empty line
};

enum class HeadResult { incomplete, ok, malformed, too_large };

// Looks for the end of the head in the bytes received so far and parses it
// into `head` (Beast reads the request line and headers; Content-Length and
// Transfer-Encoding are taken out first, since the body is framed by our own
// rules). `incomplete`: more bytes may still complete it.
[[nodiscard]] HeadResult parse_head(std::string_view received, Head& head);

// What follows a complete head that passed the policy: an answer at once
// (501 for a method other than GET and POST, 411 for Transfer-Encoding and for
// a POST without a Content-Length of digits alone, 413 beyond BODY_LIMIT), or
// the number of body bytes to read (0: none; GET never has one).
struct Framing {
    std::optional<Answer> answer;
    std::size_t body_length = 0;
};
[[nodiscard]] Framing frame_body(const Head& head);

// The request as a handler sees it: views into `head` and `body`, the path
// and query cut from the target, `received` now and lane 0.
[[nodiscard]] IncomingRequest incoming(const Head& head, std::string_view body);

// --- who may ask (http_policy.cpp) -------------------------------------------

// The sentence of a 403 for a request that names another host than ours
// (a rebound DNS name) or, for POST, that another site made the browser send
// (Origin, Sec-Fetch-Site); nothing when it may be served. Clients that send
// none of these headers pass.
[[nodiscard]] std::optional<std::string_view> refusal(const Head& head, std::uint16_t port);

// The 403 for a connection whose peer is not the serving user (`peer` is
// nothing when its user could not be told); nothing for the owner's own.
[[nodiscard]] std::optional<Answer> owner_refusal(std::optional<uid_t> peer, uid_t owner);

// --- the dispatch (http_dispatch.cpp) ----------------------------------------

// Where a request stands after Dispatch::head.
struct HeadStep {
    enum class Next { more, answer, body };
    Next next = Next::more;        // more: read on (or close when the client has ended)
    std::optional<Answer> answer;  // answer: send it, the handler never runs
    std::size_t body_length = 0;   // body: read this many bytes (0: none), then start
};

// After Dispatch::start: the answer when the handler ran (or may not run) on
// the loop's own thread, else the lane whose workers run it.
struct Started {
    std::size_t lane = 0;          // 0: `answer` is final; k >= 1: run on_lane on lane k
    std::optional<Answer> answer;  // nothing: close without an answer
};

// The one dispatch of a request, in the order the steps are taken: the head
// (its parsing, the policy, the body's framing), the limits the server
// holds, the choice of the lane with the handler's first run, and the run
// on a lane. Borrows the options, which outlive it.
class Dispatch {
public:
    Dispatch(const HttpServerOptions& options, std::uint16_t port) : options_(options), port_(port) {}

    // The head, once more bytes of it have arrived; a refused request is
    // answered before any of its body is read.
    [[nodiscard]] HeadStep head(std::string_view received, Head& head) const;

    // Whether a body of `length` bytes fits beside the `held` bytes other
    // requests hold; a request that does not is answered busy_answer().
    [[nodiscard]] bool body_fits(std::size_t held, std::size_t length) const;
    // Whether a lane with `waiting` requests queued takes one more; else
    // busy_answer().
    [[nodiscard]] bool lane_has_room(std::size_t waiting) const;

    // The lane of a complete request: the options' choice, where a lane that
    // does not exist means the loop's own thread (0). On 0 the handler runs
    // here; when it throws RunOnLane, the request moves to that lane, or to
    // the last lane when that one does not exist (none at all: closed
    // without an answer). Sets request.lane to the lane it goes to.
    [[nodiscard]] Started start(IncomingRequest& request) const;

    // The handler's run on a worker of request.lane (>= 1). A handler that
    // throws, RunOnLane included, closes the connection without an answer.
    [[nodiscard]] std::optional<Answer> on_lane(const IncomingRequest& request) const;

private:
    [[nodiscard]] std::size_t lanes() const { return options_.lanes.size(); }

    const HttpServerOptions& options_;
    std::uint16_t port_;
};

}  // namespace varnel::http_detail
