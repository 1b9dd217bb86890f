#pragma once
// The local HTTP server under the service: listening on 127.0.0.1 and [::1]
// at one port, one request per connection, HTTP/1.0 answers, then close. It
// frames requests (request line and headers through Boost.Beast's parser, the
// body by our own Content-Length rules), bounds what a client may cost
// (connections, body memory, time), refuses what another local user or
// another web site sends, and hands each complete request to a handler that
// turns it into an answer. It knows nothing of routes; nothing is logged.
//
// Threads: one thread runs the event loop (accepting, reading, writing and
// the quick handlers): the thread that calls run(), named by whoever starts
// it. The other handlers run on fixed pools of worker threads, one pool per
// lane, so that a slow request of one lane never holds up another lane. A
// lane's threads are named "http-lane{k}"; they start with its first request
// and end once the loop has ended and their queue is empty. No thread is
// made per connection.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel {

// One complete request as a handler sees it. The views stay valid while the
// handler runs.
struct IncomingRequest {
    std::string_view method;  // "GET" or "POST": other methods never reach a handler
    std::string_view target;  // as sent
    std::string_view path;    // the target up to "?" or "#", not decoded
    std::string_view query;   // after "?" up to "#", not decoded; "" when none
    // POST: the body bytes as they came (fewer than announced when the client
    // closed early; empty for a length of 0). A POST without a valid length
    // never reaches a handler (411).
    // GET: always empty, never read.
    std::string_view body;
    // When the request had arrived whole: handlers that wait measure from here.
    std::chrono::steady_clock::time_point received;
    // The lane the handler runs on now (see LaneChooser).
    std::size_t lane = 0;
};

// Thrown by a handler running on the event loop's own thread (lane 0) that
// finds it would have to wait there: the request goes to lane `lane` (the
// last lane when there is no such lane; with no lanes at all the connection
// closes without an answer), where the handler runs again. Thrown on a lane,
// it closes the connection without an answer.
struct RunOnLane {
    std::size_t lane;
};

// One answer: sent as the status line, Content-Type, Content-Length, the
// extra headers in their order, and the body.
struct Answer {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The answer to a request, or nothing: the connection is then closed without
// an answer. May throw: the connection is then closed without an answer too.
using RequestHandler = std::function<std::optional<Answer>(const IncomingRequest&)>;

// Where a request's handler runs: 0 on the event loop's own thread (only for
// handlers that never block, such as reading a page file), k >= 1 on the
// worker pool of lane k (HttpServerOptions::lanes[k - 1] threads). A lane
// beyond the last means 0.
using LaneChooser = std::function<std::size_t(const IncomingRequest&)>;

struct HttpServerLimits {
    // Connections open at once. When all are taken and another is waiting,
    // the one quiet longest of those that have been read and have not sent a
    // whole request (head or body), or are only being drained, is closed to
    // make room; when none of them may go, the rest wait at the socket,
    // queued by the kernel. A connection is read as soon as it is accepted.
    // Other users' connections are answered and closed at once and never
    // take a place.
    std::size_t connections = 256;
    // Bytes of request bodies held at once. A request whose announced body
    // does not fit is answered 503 before its body is read.
    std::size_t body_memory = 16u << 20;
    // Requests waiting for a lane's workers. Beyond it a request is answered
    // 503 at once rather than queued behind them.
    std::size_t lane_queue = 64;
    // A request must arrive whole within this time, however slowly it
    // trickles; else the connection closes without an answer.
    std::chrono::milliseconds request_time{10000};
    // A body must arrive whole within this time from the end of its head.
    std::chrono::milliseconds body_time{5000};
    // An answer is dropped when the client takes no byte of it for this long.
    std::chrono::milliseconds send_stall{10000};
    // After an answer, the unread rest of the request is read and dropped for
    // at most this long, so that the client reads the answer rather than a
    // connection reset.
    std::chrono::milliseconds drain_time{2000};
};

struct HttpServerOptions {
    RequestHandler handler;
    LaneChooser lane = [](const IncomingRequest&) -> std::size_t { return 1; };
    std::vector<std::size_t> lanes = {4};  // worker threads of lanes 1, 2, ...
    HttpServerLimits limits;
    // The user whose connections are served; other users' connections are
    // answered 403. The running process's user unless a test says otherwise.
    uid_t owner = ::getuid();
};

// Counters for tests and figures; safe to read from any thread.
struct HttpServerCounts {
    std::size_t open_connections = 0;
    std::size_t most_connections = 0;  // the highest open_connections so far
    std::size_t body_memory = 0;       // body bytes held now
    std::size_t most_body_memory = 0;  // the highest body_memory so far
    std::size_t worker_threads = 0;    // started so far (never more than the lanes' sum)
    std::size_t refused_connections = 0;  // other users' (or unknown) connections answered 403
};

// One listening server. The object may be destroyed while the loop still runs
// on a thread of its own (run_detached); what the loop and the workers need
// is shared with them.
class HttpServer {
public:
    // Listens on 127.0.0.1:port and [::1]:port with address reuse (port 0: any
    // port free at both); a computer without IPv6 or without ::1 is listened
    // to at 127.0.0.1 alone. Throws std::runtime_error("Varnel cannot listen
    // on 127.0.0.1:{port}.") or ("... on [::1]:{port}.") when either address
    // cannot be bound: a place at "localhost" is never left for another user.
    HttpServer(std::uint16_t port, HttpServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;

    // Runs the event loop on the calling thread until stop(). A lane's worker
    // threads start with its first request.
    void run();
    // Ends the event loop soon after; safe from any thread, any number of
    // times. Connections still being read are closed without an answer;
    // requests already handed to a worker finish and are answered there.
    void stop();

    [[nodiscard]] HttpServerCounts counts() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// The answer the server gives to these request bytes from a client of the
// owning user that then closes its sending side, while no other request holds
// memory or waits for a lane, with the handler run on the calling thread (on
// the lane the loop would choose): the exact bytes sent, or nothing when the
// connection would close without an answer. The same dispatch as the loop's;
// for fuzzing the request reader, no socket is used.
[[nodiscard]] std::optional<std::string> _answer_bytes(std::string_view request, std::uint16_t port,
                                                      const HttpServerOptions& options);

// The value of the first parameter `name` in a query text ("coin=BTC&x=1"),
// percent-decoded with "+" as a space; nothing when the query lacks it. The
// value may be any bytes: the caller checks it.
[[nodiscard]] std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The exact bytes of an answer's status line and headers, up to and including
// the empty line.
[[nodiscard]] std::string _answer_head(const Answer& answer);

}  // namespace varnel
