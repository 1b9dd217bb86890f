// Beast parses the request line and headers; the socket work around it is
// ours, so that one deadline bounds the whole request and so that the body is
// framed by our own Content-Length rules, which are looser than the HTTP
// library's (a negative length means no body).
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/json_text.h"
#include "platform/socket_owner.h"
#include "platform/text.h"

namespace varnel {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t HEAD_LIMIT = 16 * 1024;
constexpr long long BODY_LIMIT = 1024 * 1024;
constexpr std::string_view BUSY = "Varnel is busy with other requests; try again in a moment.";
constexpr std::string_view OTHER_USER = "This connection comes from another user of this computer and was refused.";
constexpr std::string_view LENGTH_REQUIRED =
    "Varnel reads a request body only when Content-Length gives its length; send it without Transfer-Encoding.";
constexpr std::string_view UNKNOWN_USER =
    "Varnel could not tell which user this connection comes from and refused it.";

Answer error_answer(unsigned status, std::string_view message) {
    Json body = Json::object();
    body["error"] = std::string(message);
    return Answer{status, "application/json", dump_line(body), {}};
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

// --- reading a request: pure steps over the bytes received so far -----------

// The request line and headers, with the body's length field kept apart.
struct Head {
    http::request<http::empty_body> request;
    std::optional<std::string> content_length;  // the first Content-Length value
    bool transfer_encoding = false;              // a Transfer-Encoding line was sent
    std::size_t size = 0;                        // bytes up to and including the empty line
};

enum class HeadResult { incomplete, ok, malformed, too_large };

// Looks for the end of the headers in what has arrived and parses them.
// Content-Length and Transfer-Encoding lines are taken out before Beast sees
// the head: the body is framed by Content-Length alone, by our own rules.
HeadResult parse_head(std::string_view data, Head& head) {
    const std::size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) return data.size() > HEAD_LIMIT ? HeadResult::too_large : HeadResult::incomplete;
    if (end + 4 > HEAD_LIMIT) return HeadResult::too_large;
    head.size = end + 4;
    std::string_view lines = data.substr(0, end + 2);

    std::string kept;
    kept.reserve(end + 4);
    bool first = true;
    while (!lines.empty()) {
        const std::size_t eol = lines.find("\r\n");
        const std::string_view line = lines.substr(0, eol);
        lines.remove_prefix(eol + 2);
        if (!first) {
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                const std::string name = ascii_lower(line.substr(0, colon));
                if (name == "content-length") {
                    if (!head.content_length) head.content_length = std::string(line.substr(colon + 1));
                    continue;
                }
                if (name == "transfer-encoding") {
                    head.transfer_encoding = true;
                    continue;
                }
            }
        }
        first = false;
        kept.append(line);
        kept.append("\r\n");
    }
    kept.append("\r\n");

    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(HEAD_LIMIT));
    beast::error_code ec;
    parser.put(boost::asio::buffer(kept), ec);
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
std::optional<std::string_view> refusal(const http::request<http::empty_body>& request, std::uint16_t port) {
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
// white space around it; nothing when it is not one. Values beyond the
// integer range saturate.
std::optional<long long> parse_length(std::string_view text) {
    text = trim_ascii(text);
    if (text.empty()) return 0;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) return std::nullopt;
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) value = BODY_LIMIT + 1;
    (void)end;
    return negative ? -value : value;
}

// What follows a complete head: an answer at once, or the request with a
// body of `length` bytes still to read (0: none).
struct AfterHead {
    std::optional<Answer> answer;
    std::size_t length = 0;
};

AfterHead after_head(const Head& head, std::uint16_t port) {
    if (auto refused = refusal(head.request, port)) return {error_answer(403, *refused)};
    const http::verb method = head.request.method();
    if (method == http::verb::get) return {};
    if (method != http::verb::post) return {error_answer(501, "Only GET and POST are served.")};
    // A body in chunks is never read: a route must not run on a body it did not see.
    if (head.transfer_encoding) return {error_answer(411, LENGTH_REQUIRED)};
    const std::optional<long long> length = head.content_length ? parse_length(*head.content_length) : 0;
    if (!length) return {error_answer(400, "The Content-Length header is not a whole number.")};
    if (*length <= 0) return {};
    if (*length > BODY_LIMIT) return {error_answer(413, "The request body is larger than 1 MiB.")};
    return {std::nullopt, static_cast<std::size_t>(*length)};
}

IncomingRequest incoming(const Head& head, std::string_view body) {
    IncomingRequest request;
    request.method = view(head.request.method_string());
    request.target = view(head.request.target());
    const std::size_t cut = request.target.find_first_of("?#");
    request.path = request.target.substr(0, cut);
    if (cut != std::string_view::npos && request.target[cut] == '?') {
        const std::string_view rest = request.target.substr(cut + 1);
        request.query = rest.substr(0, rest.find('#'));
    }
    request.body = body;
    request.received = Clock::now();
    return request;
}

std::optional<Answer> run_handler(const RequestHandler& handler, const IncomingRequest& request) {
    try {
        return handler(request);
    } catch (const RunOnLane&) {
        if (request.lane == 0) throw;
        return std::nullopt;  // only the loop's own thread may hand a request on
    } catch (...) {
        return std::nullopt;  // the handler's own failure: the connection closes without an answer
    }
}

// --- buffers ------------------------------------------------------------------

// The request's bytes: the head, then the body right behind it. Buffers of
// a body's size are mapped from the kernel, so that their memory goes back
// as soon as the request ends.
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
    void added(std::size_t n) { size_ += n; }

    // Room for `capacity` bytes in all; false when no memory is to be had.
    bool reserve(std::size_t capacity) {
        if (capacity <= capacity_) return true;
        const bool map = capacity >= MAP_FROM;
        char* fresh = nullptr;
        if (map) {
            void* pages = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (pages == MAP_FAILED) return false;
            fresh = static_cast<char*>(pages);
        } else {
            fresh = new (std::nothrow) char[capacity];
            if (fresh == nullptr) return false;
        }
        if (size_ > 0) std::memcpy(fresh, data_, size_);
        const std::size_t size = size_;
        release();
        data_ = fresh;
        capacity_ = capacity;
        mapped_ = map;
        size_ = size;
        return true;
    }

    void release() {
        if (data_ != nullptr) {
            if (mapped_) {
                ::munmap(data_, capacity_);
            } else {
                delete[] data_;
            }
        }
        data_ = nullptr;
        capacity_ = size_ = 0;
        mapped_ = false;
    }

private:
    static constexpr std::size_t MAP_FROM = 64 * 1024;
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    bool mapped_ = false;
};

int receive_some(int fd, InBuffer& in) {
    for (;;) {
        const ssize_t n = ::recv(fd, in.data() + in.size(), in.capacity() - in.size(), 0);
        if (n >= 0) {
            in.added(static_cast<std::size_t>(n));
            return static_cast<int>(n);
        }
        if (errno != EINTR) return -1;
    }
}

void raise_to(std::atomic<std::size_t>& most, std::size_t value) {
    std::size_t seen = most.load();
    while (value > seen && !most.compare_exchange_weak(seen, value)) {
    }
}

}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    auto decode = [](std::string_view text) {
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            int high = -1;
            int low = -1;
            if (c == '%' && i + 2 < text.size()) {
                auto hex = [](char h) {
                    if (h >= '0' && h <= '9') return h - '0';
                    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                    return -1;
                };
                high = hex(text[i + 1]);
                low = hex(text[i + 2]);
            }
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
            } else {
                out += c == '+' ? ' ' : c;
            }
        }
        return out;
    };
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        const std::size_t eq = pair.find('=');
        if (decode(pair.substr(0, eq)) != name) continue;
        return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

std::string _answer_head(const Answer& answer) {
    const auto reason = view(http::obsolete_reason(static_cast<http::status>(answer.status)));
    std::string head;
    head.reserve(96 + answer.content_type.size());
    head.append("HTTP/1.0 ").append(std::to_string(answer.status)).append(" ").append(reason).append("\r\n");
    head.append("Content-Type: ").append(answer.content_type).append("\r\n");
    head.append("Content-Length: ").append(std::to_string(answer.body.size())).append("\r\n");
    for (const auto& [name, value] : answer.headers) head.append(name).append(": ").append(value).append("\r\n");
    head.append("\r\n");
    return head;
}

// --- one connection -----------------------------------------------------------

namespace {

enum class Stage { head, body, handling, writing, draining };
enum class Sent { all, partly, failed };

struct Connection {
    int fd = -1;
    Stage stage = Stage::head;
    Clock::time_point deadline;  // of the stage: the request, a stalled answer, the drain
    Clock::time_point active;    // the last byte received, or the accept
    InBuffer in;
    bool ended = false;  // the client closed its sending side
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

    void set_answer(std::optional<Answer> answer) {
        answered = answer.has_value();
        if (!answered) return;
        out_head = _answer_head(*answer);
        out_body = std::move(answer->body);
        out_sent = 0;
    }

    // Sends what is left of the answer without blocking.
    Sent send_some() {
        const std::size_t total = out_head.size() + out_body.size();
        while (out_sent < total) {
            iovec parts[2];
            int count = 0;
            if (out_sent < out_head.size()) {
                parts[count++] = {out_head.data() + out_sent, out_head.size() - out_sent};
                parts[count++] = {out_body.data(), out_body.size()};
            } else {
                parts[count++] = {out_body.data() + (out_sent - out_head.size()), total - out_sent};
            }
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<std::size_t>(count);
            const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
            if (n >= 0) {
                out_sent += static_cast<std::size_t>(n);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return Sent::partly;
            } else if (errno != EINTR) {
                return Sent::failed;
            }
        }
        return Sent::all;
    }
};

using Owned = std::unique_ptr<Connection>;

struct Lane {
    std::size_t threads = 0;
    bool started = false;  // its threads start with its first request; only the loop looks
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Owned> jobs;
};

}  // namespace

struct HttpServer::Core {
    HttpServerOptions options;
    std::uint16_t port = 0;
    int listener = -1;
    int epoll = -1;
    int wake = -1;  // an eventfd: workers hand connections back, stop() ends the loop
    std::atomic<bool> stopping{false};
    std::once_flag lanes_made;
    std::vector<std::unique_ptr<Lane>> lanes;
    std::weak_ptr<Core> self;  // what the workers hold on to

    // Connections handed back by workers, for the loop to write or drain.
    std::mutex inbox_mutex;
    std::vector<Owned> inbox;
    bool loop_running = false;

    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> most_open{0};
    std::atomic<std::size_t> body_memory{0};
    std::atomic<std::size_t> most_body_memory{0};
    std::atomic<std::size_t> workers{0};
    std::atomic<std::size_t> refused{0};

    // Owned by the loop's thread alone.
    std::unordered_map<Connection*, Owned> owned;
    sockaddr_in address{};  // where we listen: every connection's own address
    PeerOwners owners;
    bool accepting = true;
    Clock::time_point accept_again{};  // after running out of descriptors
    char scratch[16384];

    ~Core() {
        for (int fd : {listener, epoll, wake}) {
            if (fd >= 0) ::close(fd);
        }
    }

    // --- body memory ---

    bool reserve_body(std::size_t bytes) {
        std::size_t used = body_memory.load();
        do {
            if (used + bytes > options.limits.body_memory) return false;
        } while (!body_memory.compare_exchange_weak(used, used + bytes));
        raise_to(most_body_memory, used + bytes);
        return true;
    }

    void release_body(Connection& c) {
        c.in.release();
        if (c.body_reserved > 0) body_memory -= c.body_reserved;
        c.body_reserved = 0;
    }

    // --- the loop ---

    void loop();
    void accept_all();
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

    // --- the workers ---

    void make_lanes();
    void start_workers(Lane& lane);
    static void work(const std::shared_ptr<Core>& self, Lane& lane);
    void hand_back(Owned c);
    void finish_alone(Connection& c);
};

void HttpServer::Core::watch(Connection& c, std::uint32_t events, bool added) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &c;
    ::epoll_ctl(epoll, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &event);
}

void HttpServer::Core::set_accepting(bool on) {
    if (accepting == on) return;
    accepting = on;
    epoll_event event{};
    event.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    event.data.ptr = nullptr;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, listener, &event);
}

void HttpServer::Core::close_connection(Connection* c) {
    release_body(*c);
    ::close(c->fd);  // also takes it out of the epoll set
    owned.erase(c);
    --open;
}

// Another user's connection: the answer goes out in one try, what has
// arrived of the request is read so that the close is not a reset, and the
// connection closes at once. It never takes one of the owner's places.
void HttpServer::Core::refuse(int fd, const Answer& answer) {
    const std::string bytes = _answer_head(answer) + answer.body;
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    for (int i = 0; i < 64 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
    ++refused;
}

// A connection that may be closed to make room when all are taken: one that
// has been read at least once and has not sent a whole request (idle, or
// trickling its head or its body), or one whose answer is out and whose rest
// is being drained. The one quiet longest goes.
Connection* HttpServer::Core::evictable() {
    Connection* oldest = nullptr;
    for (const auto& [c, _] : owned) {
        const bool unfinished = (c->stage == Stage::head || c->stage == Stage::body) && c->read_once;
        if (!unfinished && c->stage != Stage::draining) continue;
        if (oldest == nullptr || c->active < oldest->active) oldest = c;
    }
    return oldest;
}

void HttpServer::Core::accept_all() {
    // A bounded round: a flood at the socket must not hold up the connections
    // already in, which the loop serves between rounds.
    constexpr int ROUND = 64;
    for (int taken = 0; taken < ROUND; ++taken) {
        // every one is busy: the rest wait at the socket
        if (open.load() >= options.limits.connections && evictable() == nullptr) break;
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        const int fd =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // out of descriptors or memory: leave the rest queued a moment
                set_accepting(false);
                accept_again = Clock::now() + std::chrono::milliseconds(50);
            }
            return;
        }
        const std::optional<uid_t> owner = owners.owner(peer, address);
        if (owner != options.owner) {
            refuse(fd, error_answer(403, owner ? OTHER_USER : UNKNOWN_USER));
            continue;
        }
        // Only the owner's connection takes a place, and only now may another give way to it.
        if (open.load() >= options.limits.connections) {
            if (Connection* idle = evictable()) close_connection(idle);
        }
        auto connection = std::make_unique<Connection>();
        Connection* c = connection.get();
        c->fd = fd;
        c->active = Clock::now();
        c->deadline = c->active + options.limits.request_time;
        owned.emplace(c, std::move(connection));
        raise_to(most_open, ++open);
        watch(*c, EPOLLIN, true);
        // Read at once: what has arrived is taken before any later arrival
        // could make this connection give way.
        read_request(*c);
    }
    if (open.load() < options.limits.connections || evictable() != nullptr) return;  // more in the next round
    set_accepting(false);  // until a connection closes or becomes one that may go
}

void HttpServer::Core::on_event(Connection* c, std::uint32_t events) {
    if (owned.find(c) == owned.end()) return;  // closed earlier in this round
    switch (c->stage) {
        case Stage::head:
        case Stage::body: return read_request(*c);
        case Stage::writing: {
            const Sent sent = c->send_some();
            if (sent == Sent::failed) return close_connection(c);
            if (sent == Sent::all) return start_draining(*c);
            c->deadline = Clock::now() + options.limits.send_stall;
            return;
        }
        case Stage::draining: return drain(*c);
        case Stage::handling: (void)events; return;
    }
}

void HttpServer::Core::read_request(Connection& c) {
    c.read_once = true;
    for (;;) {
        if (c.in.size() == c.in.capacity()) {
            // the head grows in steps up to a little over its limit; the body
            // has its whole room from the start
            const std::size_t room = c.in.capacity() == 0 ? 4096 : c.in.capacity() * 2;
            if (c.stage != Stage::head || !c.in.reserve(std::min(room, HEAD_LIMIT + 4096))) {
                return close_connection(&c);
            }
        }
        const int n = receive_some(c.fd, c.in);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return close_connection(&c);
        }
        if (n == 0) c.ended = true;
        c.active = Clock::now();

        if (c.stage == Stage::head) {
            switch (parse_head(c.in.view(), c.head)) {
                case HeadResult::incomplete:
                    if (c.ended) return close_connection(&c);  // closed before the head ended
                    continue;
                case HeadResult::malformed: return answer_now(c, error_answer(400, "The request is not valid HTTP."));
                case HeadResult::too_large:
                    return answer_now(c, error_answer(431, "The request headers are too large."));
                case HeadResult::ok: break;
            }
            AfterHead next = after_head(c.head, port);
            if (next.answer) return answer_now(c, std::move(*next.answer));
            c.body_length = next.length;
            if (c.body_length > 0) {
                if (!reserve_body(c.body_length)) return answer_now(c, error_answer(503, BUSY));
                c.body_reserved = c.body_length;
                if (!c.in.reserve(c.head.size + c.body_length)) return answer_now(c, error_answer(503, BUSY));
                c.deadline = std::min(c.deadline, Clock::now() + options.limits.body_time);
            }
            c.stage = Stage::body;
        }
        if (c.stage == Stage::body) {
            if (c.in.size() - c.head.size >= c.body_length || c.ended) return complete(c);
        }
        if (c.ended) return close_connection(&c);
    }
}

void HttpServer::Core::complete(Connection& c) {
    const std::size_t have = std::min(c.in.size() - c.head.size, c.body_length);
    c.request = incoming(c.head, std::string_view(c.in.data() + c.head.size, have));
    c.lane = options.lane(c.request);
    if (c.lane > lanes.size()) c.lane = 0;
    if (c.lane == 0) {
        std::optional<Answer> answer;
        try {
            answer = options.handler(c.request);
        } catch (const RunOnLane& later) {
            c.lane = later.lane >= 1 && later.lane <= lanes.size() ? later.lane : lanes.size();
        } catch (...) {
            answer = std::nullopt;  // the handler's own failure: the connection closes without an answer
        }
        if (c.lane == 0) {
            c.set_answer(std::move(answer));
            release_body(c);
            if (!c.answered) return close_connection(&c);
            return start_writing(c);
        }
    }
    c.request.lane = c.lane;
    c.stage = Stage::handling;
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    Owned job = std::move(owned.at(&c));
    owned.erase(&c);
    Lane& lane = *lanes[c.lane - 1];
    if (!lane.started) start_workers(lane);
    {
        std::lock_guard lock(lane.mutex);
        if (lane.jobs.size() < options.limits.lane_queue) {
            lane.jobs.push_back(std::move(job));
            job = nullptr;
        }
    }
    if (job) {  // too many already wait for this lane: the loop answers at once
        watch(c, EPOLLIN, true);
        owned.emplace(&c, std::move(job));
        release_body(c);
        return answer_now(c, error_answer(503, BUSY));
    }
    lane.ready.notify_one();
}

void HttpServer::Core::answer_now(Connection& c, Answer answer) {
    c.set_answer(std::move(answer));
    start_writing(c);
}

void HttpServer::Core::start_writing(Connection& c) {
    c.stage = Stage::writing;
    const Sent sent = c.send_some();
    if (sent == Sent::failed) return close_connection(&c);
    if (sent == Sent::all) return start_draining(c);
    c.deadline = Clock::now() + options.limits.send_stall;
    watch(c, EPOLLOUT, false);
}

void HttpServer::Core::start_draining(Connection& c) {
    release_body(c);
    c.out_head.clear();
    c.out_head.shrink_to_fit();
    c.out_body.clear();
    c.out_body.shrink_to_fit();
    ::shutdown(c.fd, SHUT_WR);
    c.stage = Stage::draining;
    c.active = Clock::now();
    c.deadline = c.active + options.limits.drain_time;
    watch(c, EPOLLIN, false);  // the client reads the answer first, then closes: wait for that
}

void HttpServer::Core::drain(Connection& c) {
    for (;;) {
        const ssize_t n = ::recv(c.fd, scratch, sizeof scratch, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        return close_connection(&c);  // the client closed, or the connection failed
    }
}

// A connection back from a worker: closed, written or still being written.
void HttpServer::Core::resume(Owned owned_connection) {
    Connection* c = owned_connection.get();
    owned.emplace(c, std::move(owned_connection));
    if (!c->answered) return close_connection(c);
    const std::size_t total = c->out_head.size() + c->out_body.size();
    if (c->out_sent >= total) {
        watch(*c, EPOLLIN, true);
        return start_draining(*c);
    }
    c->stage = Stage::writing;
    c->deadline = Clock::now() + options.limits.send_stall;
    watch(*c, EPOLLOUT, true);
}

void HttpServer::Core::sweep(Clock::time_point now) {
    std::vector<Connection*> late;
    for (const auto& [c, _] : owned) {
        if (c->stage != Stage::handling && now >= c->deadline) late.push_back(c);
    }
    for (Connection* c : late) close_connection(c);
    if (!accepting && now >= accept_again && (open.load() < options.limits.connections || evictable() != nullptr)) {
        set_accepting(true);
    }
}

void HttpServer::Core::loop() {
    {
        std::lock_guard lock(inbox_mutex);
        loop_running = true;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // the listener
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    event.data.ptr = &wake;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
    accepting = true;

    constexpr auto SWEEP_EVERY = std::chrono::milliseconds(100);
    auto next_sweep = Clock::now() + SWEEP_EVERY;
    epoll_event events[64];
    while (!stopping.load()) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - Clock::now());
        const int n = ::epoll_wait(epoll, events, 64, static_cast<int>(std::max<long long>(0, wait.count()) + 1));
        for (int i = 0; i < n; ++i) {
            void* what = events[i].data.ptr;
            if (what == nullptr) {
                accept_all();
            } else if (what == &wake) {
                std::uint64_t count;
                (void)::read(wake, &count, sizeof count);
                std::vector<Owned> back;
                {
                    std::lock_guard lock(inbox_mutex);
                    back.swap(inbox);
                }
                for (Owned& c : back) resume(std::move(c));
            } else {
                on_event(static_cast<Connection*>(what), events[i].events);
            }
        }
        const auto now = Clock::now();
        if (now >= next_sweep) {
            sweep(now);
            next_sweep = now + SWEEP_EVERY;
        }
        if (accepting == false && open.load() < options.limits.connections && now >= accept_again) {
            set_accepting(true);
        }
    }

    // Stopped: no more connections; those still being read or written here close.
    ::close(listener);
    listener = -1;
    std::vector<Owned> left;
    {
        std::lock_guard lock(inbox_mutex);
        loop_running = false;
        left.swap(inbox);
    }
    for (Owned& c : left) finish_alone(*c);
    while (!owned.empty()) close_connection(owned.begin()->first);
    for (auto& lane : lanes) {
        std::lock_guard lock(lane->mutex);
        lane->ready.notify_all();
    }
}

// --- workers ----------------------------------------------------------------

void HttpServer::Core::make_lanes() {
    for (std::size_t size : options.lanes) {
        lanes.push_back(std::make_unique<Lane>());
        lanes.back()->threads = size;
    }
}

void HttpServer::Core::start_workers(Lane& lane) {
    const std::shared_ptr<Core> core = self.lock();
    for (std::size_t i = 0; i < lane.threads; ++i) {
        try {
            std::thread([core, &lane] { work(core, lane); }).detach();
            ++workers;
            lane.started = true;
        } catch (const std::system_error&) {
            break;  // no thread to spare: the lane makes do with those it has, or tries again next time
        }
    }
}

void HttpServer::Core::work(const std::shared_ptr<Core>& self, Lane& lane) {
    for (;;) {
        Owned c;
        {
            std::unique_lock lock(lane.mutex);
            lane.ready.wait(lock, [&] { return !lane.jobs.empty() || self->stopping.load(); });
            if (lane.jobs.empty()) return;
            c = std::move(lane.jobs.front());
            lane.jobs.pop_front();
        }
        c->set_answer(run_handler(self->options.handler, c->request));
        self->release_body(*c);
        if (c->answered && c->send_some() == Sent::failed) c->answered = false;
        self->hand_back(std::move(c));
    }
}

void HttpServer::Core::hand_back(Owned c) {
    {
        std::lock_guard lock(inbox_mutex);
        if (loop_running) {
            inbox.push_back(std::move(c));
            const std::uint64_t one = 1;
            (void)::write(wake, &one, sizeof one);
            return;
        }
    }
    finish_alone(*c);
}

// After the loop has ended: the rest of the answer with waits of our own, a
// short drain, and the close.
void HttpServer::Core::finish_alone(Connection& c) {
    if (c.answered) {
        while (c.send_some() == Sent::partly) {
            pollfd p{c.fd, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(options.limits.send_stall.count())) <= 0) break;
        }
        ::shutdown(c.fd, SHUT_WR);
        char sink[4096];
        const auto until = Clock::now() + std::min(options.limits.drain_time, std::chrono::milliseconds(500));
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{c.fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            if (::recv(c.fd, sink, sizeof sink, 0) <= 0) break;
        }
    }
    release_body(c);
    ::close(c.fd);
    c.fd = -1;
    --open;
}

// --- the server object ---------------------------------------------------------

HttpServer::HttpServer(std::uint16_t port, HttpServerOptions options) : core_(std::make_shared<Core>()) {
    core_->options = std::move(options);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("Varnel cannot listen on 127.0.0.1:" + std::to_string(port) + ".");
    }
    core_->listener = fd;
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    core_->address = address;
    core_->port = ntohs(address.sin_port);
    core_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    core_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core_->epoll < 0 || core_->wake < 0) throw std::runtime_error("Varnel cannot listen on 127.0.0.1:" +
                                                                      std::to_string(port) + ".");
}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const { return core_->port; }

void HttpServer::run() {
    const std::shared_ptr<Core> core = core_;  // the loop holds what it uses, whatever happens to this object
    if (core->stopping.load()) return;
    core->self = core;
    std::call_once(core->lanes_made, [&] { core->make_lanes(); });
    core->loop();
}

void HttpServer::stop() {
    core_->stopping.store(true);
    const std::uint64_t one = 1;
    (void)::write(core_->wake, &one, sizeof one);  // the loop wakes, ends and sends the workers home
}

HttpServerCounts HttpServer::counts() const {
    return {core_->open.load(),        core_->most_open.load(), core_->body_memory.load(),
            core_->most_body_memory.load(), core_->workers.load(),   core_->refused.load()};
}

// --- the same steps over a byte string, for fuzzing -----------------------------

std::optional<std::string> _answer_bytes(std::string_view bytes, std::uint16_t port,
                                        const HttpServerOptions& options) {
    auto as_text = [](const Answer& answer) { return _answer_head(answer) + answer.body; };
    Head head;
    switch (parse_head(bytes, head)) {
        case HeadResult::incomplete: return std::nullopt;  // closed before the head ended
        case HeadResult::malformed: return as_text(error_answer(400, "The request is not valid HTTP."));
        case HeadResult::too_large: return as_text(error_answer(431, "The request headers are too large."));
        case HeadResult::ok: break;
    }
    const AfterHead next = after_head(head, port);
    if (next.answer) return as_text(*next.answer);
    if (next.length > options.limits.body_memory) return as_text(error_answer(503, BUSY));
    const std::string_view body = bytes.substr(head.size, next.length);
    IncomingRequest request = incoming(head, body);
    request.lane = options.lane(request);
    std::optional<Answer> answer;
    try {
        answer = run_handler(options.handler, request);
    } catch (const RunOnLane& later) {
        request.lane = later.lane;
        answer = run_handler(options.handler, request);
    }
    if (!answer) return std::nullopt;
    return as_text(*answer);
}

}  // namespace varnel
