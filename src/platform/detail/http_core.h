#pragma once
// The HTTP server's running parts: a connection's buffers and state
// (http_connection.cpp), the event loop that owns the connections
// (http_loop.cpp) and the worker lanes that run the slower handlers
// (http_lanes.cpp). Internal to the server.
//
// Who touches what: a connection belongs to one thread at a time, the loop's
// or, while its handler runs, one worker's, and moves between them whole
// through a lane's queue and the loop's inbox, each under its own lock. The
// loop's own tables are touched by the loop's thread alone; the counters are
// atomic, for counts() from any thread.
#include <sys/types.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/detail/http_steps.h"
#include "platform/http_server.h"
#include "platform/socket_owner.h"
#include "platform/thread_safety.h"

namespace varnel::http_detail {

using Clock = std::chrono::steady_clock;

// The request's bytes: the head, then the body right behind it. Buffers of a
// body's size are mapped from the kernel, so that their memory goes back as
// soon as the request ends.
class InBuffer {
public:
    InBuffer() = default;
    InBuffer(const InBuffer&) = delete;
    InBuffer& operator=(const InBuffer&) = delete;
    ~InBuffer() { release(); }

    [[nodiscard]] char* data() { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::size_t capacity() const { return capacity_; }
    [[nodiscard]] std::string_view view() const { return {data_, size_}; }

    // Room for `capacity` bytes in all, what is held kept; false when no
    // memory is to be had (what is held is then kept as it was).
    [[nodiscard]] bool reserve(std::size_t capacity);
    // Reads what the socket has into the room left: the bytes read (0: the
    // peer closed its sending side), or -1 with errno set.
    int receive(int fd);
    void release();

private:
    static constexpr std::size_t MAP_FROM = 64 * 1024;
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    bool mapped_ = false;
};

enum class Stage { head, body, handling, writing, draining };
enum class Sent { all, partly, failed };

struct Connection {
    int fd = -1;
    Stage stage = Stage::head;
    Clock::time_point deadline;  // of the stage: the request, a stalled answer, the drain
    Clock::time_point active;    // the last byte received, or the accept
    InBuffer in;
    bool ended = false;      // the client closed its sending side
    bool read_once = false;  // read at least once: it had its chance before it may be made to give way
    Head head;
    std::size_t body_length = 0;
    std::size_t body_reserved = 0;  // counted in the server's body memory
    IncomingRequest request;
    std::size_t lane = 0;
    bool answered = false;  // false after handling: close without an answer
    std::string out_head;
    std::string out_body;
    std::size_t out_sent = 0;

    // Keeps the answer's framed head and its body to send; nothing: the
    // connection is to close without an answer.
    void set_answer(std::optional<Answer> answer);
    // Sends what is left of the answer without blocking.
    [[nodiscard]] Sent send_some();
    // Sends the rest of the answer with waits of its own (giving up after
    // `stall` without progress), ends the sending side and reads what the
    // client still sends for up to `drain`, so that it reads the answer rather
    // than a reset. Blocks: for a connection the loop can no longer take back.
    void send_rest(std::chrono::milliseconds stall, std::chrono::milliseconds drain);
};

using Owned = std::unique_ptr<Connection>;

// One lane: a fixed pool of worker threads and the requests waiting for them.
struct Lane {
    std::size_t number = 0;   // 1, 2, ...: as the LaneChooser names it
    std::size_t threads = 0;  // its pool's size
    bool started = false;     // its threads start with its first request; only the loop looks
    Mutex mutex;
    std::condition_variable ready;  // a job has come, or the loop has ended
    std::deque<Owned> jobs GUARDED_BY(mutex);
};

}  // namespace varnel::http_detail

namespace varnel {

struct HttpServer::Core {
    using Clock = http_detail::Clock;
    using Connection = http_detail::Connection;
    using Owned = http_detail::Owned;
    using Lane = http_detail::Lane;
    using Stage = http_detail::Stage;
    using Sent = http_detail::Sent;
    using HeadStep = http_detail::HeadStep;

    // One listening socket: its descriptor and address.
    struct Listener {
        int fd = -1;
        sockaddr_storage address{};
    };

    HttpServerOptions options;
    std::uint16_t port = 0;
    // 127.0.0.1 and, where this computer has it, [::1], at the same port: a
    // browser sent to "localhost" may try either, and a place left free there
    // could be taken by another user. Made before the loop, never resized.
    std::vector<Listener> listeners;
    int epoll = -1;
    int wake = -1;  // an eventfd: workers hand connections back, stop() ends the loop
    std::atomic<bool> stopping{false};
    std::once_flag lanes_made;
    std::vector<std::unique_ptr<Lane>> lanes;  // made once before the loop starts, never changed after
    std::weak_ptr<Core> self;                  // what the workers hold on to

    // Connections handed back by workers, for the loop to write or drain.
    Mutex inbox_mutex;
    std::vector<Owned> inbox GUARDED_BY(inbox_mutex);
    bool loop_running GUARDED_BY(inbox_mutex) = false;

    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> most_open{0};
    std::atomic<std::size_t> body_memory{0};
    std::atomic<std::size_t> most_body_memory{0};
    std::atomic<std::size_t> workers{0};
    std::atomic<std::size_t> refused{0};

    // Owned by the loop's thread alone.
    std::unordered_map<Connection*, Owned> owned;
    PeerOwners owners;
    bool accepting = true;
    Clock::time_point accept_again{};  // after running out of descriptors
    char scratch[16384];

    ~Core();

    [[nodiscard]] http_detail::Dispatch dispatch() const { return {options, port}; }

    // --- body memory (http_loop.cpp; release_body from any thread that owns the connection) ---

    [[nodiscard]] bool reserve_body(std::size_t bytes);
    void release_body(Connection& c);

    // --- the loop (http_loop.cpp) ---

    void loop() EXCLUDES(inbox_mutex);
    // Accepts a round of connections at one listener, asks who owns them all
    // at once, refuses other users' and takes the owner's in.
    void accept_all(const Listener& from);
    Connection* evictable();
    void on_event(Connection* c, std::uint32_t events);
    void read_request(Connection& c);
    void complete(Connection& c);
    void answer_now(Connection& c, Answer answer);
    void start_writing(Connection& c);
    void start_draining(Connection& c);
    void drain(Connection& c);
    void resume(Owned c);
    void close_connection(Connection* c);
    void refuse(int fd, const Answer& answer);
    void sweep(Clock::time_point now);
    void watch(Connection& c, std::uint32_t events, bool added);
    void set_accepting(bool on);
    // A connection the loop can no longer take back: finished on the calling thread.
    void finish_alone(Connection& c);

    // --- the workers (http_lanes.cpp) ---

    void make_lanes();
    void start_workers(Lane& lane);
    // Queues a request for its lane's workers; false when the lane's queue is full.
    [[nodiscard]] bool queue(Lane& lane, Owned& job) EXCLUDES(lane.mutex);
    static void work(const std::shared_ptr<Core>& self, Lane& lane);
    void hand_back(Owned c) EXCLUDES(inbox_mutex);
    // Sends every lane's workers home once their queues are empty.
    void end_lanes();
};

}  // namespace varnel
