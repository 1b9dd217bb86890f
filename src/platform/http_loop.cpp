// The event loop: one thread accepts, reads and writes every connection
// without blocking, bounds what each may cost (places, body memory, time),
// makes the quietest give way when all places are taken, and hands complete
// requests to the one dispatch, which runs the quick handlers here and names
// the lane for the others.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/detail/http_core.h"

namespace varnel {

namespace {

void raise_to(std::atomic<std::size_t>& most, std::size_t value) {
    std::size_t seen = most.load();
    while (value > seen && !most.compare_exchange_weak(seen, value)) {
    }
}

}  // namespace

HttpServer::Core::~Core() {
    for (const Listener& listener : listeners) {
        if (listener.fd >= 0) ::close(listener.fd);
    }
    for (int fd : {epoll, wake}) {
        if (fd >= 0) ::close(fd);
    }
}

// --- body memory ---------------------------------------------------------------

bool HttpServer::Core::reserve_body(std::size_t bytes) {
    const http_detail::Dispatch steps = dispatch();
    std::size_t used = body_memory.load();
    do {
        if (!steps.body_fits(used, bytes)) return false;
    } while (!body_memory.compare_exchange_weak(used, used + bytes));
    raise_to(most_body_memory, used + bytes);
    return true;
}

void HttpServer::Core::release_body(Connection& c) {
    c.in.release();
    if (c.body_reserved > 0) body_memory -= c.body_reserved;
    c.body_reserved = 0;
}

// --- connections -----------------------------------------------------------------

void HttpServer::Core::watch(Connection& c, std::uint32_t events, bool added) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &c;
    ::epoll_ctl(epoll, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &event);
}

void HttpServer::Core::set_accepting(bool on) {
    if (accepting == on) return;
    accepting = on;
    for (Listener& listener : listeners) {
        epoll_event event{};
        event.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
        event.data.ptr = &listener;
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, listener.fd, &event);
    }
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
HttpServer::Core::Connection* HttpServer::Core::evictable() {
    Connection* oldest = nullptr;
    for (const auto& [c, _] : owned) {
        const bool unfinished = (c->stage == Stage::head || c->stage == Stage::body) && c->read_once;
        if (!unfinished && c->stage != Stage::draining) continue;
        if (oldest == nullptr || c->active < oldest->active) oldest = c;
    }
    return oldest;
}

void HttpServer::Core::accept_all(const Listener& from) {
    // A bounded round: a flood at the socket must not hold up the connections
    // already in, which the loop serves between rounds. No more are taken than
    // there are places, in case all of them are the owner's.
    constexpr std::size_t ROUND = 64;
    std::vector<int> taken;
    std::vector<SocketEnds> ends;
    while (taken.size() < ROUND) {
        const bool room = open.load() + taken.size() < options.limits.connections ||
                          (taken.empty() && evictable() != nullptr);
        if (!room) break;  // every one is busy: the rest wait at the socket
        SocketEnds end;
        end.local = from.address;
        socklen_t peer_size = sizeof end.peer;
        const int fd = ::accept4(from.fd, reinterpret_cast<sockaddr*>(&end.peer), &peer_size,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // out of descriptors or memory: leave the rest queued a moment
                set_accepting(false);
                accept_again = Clock::now() + std::chrono::milliseconds(50);
            }
            break;
        }
        taken.push_back(fd);
        ends.push_back(end);
    }
    // Asked after the round's accepts, so that where the tables must be read,
    // one read answers every connection of the round.
    const std::vector<std::optional<uid_t>> users = owners.owners(ends);
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const int fd = taken[i];
        if (const auto refusal = http_detail::owner_refusal(users[i], options.owner)) {
            refuse(fd, *refusal);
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
    if (!accepting) return;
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
            if (c.stage != Stage::head || !c.in.reserve(std::min(room, http_detail::HEAD_LIMIT + 4096))) {
                return close_connection(&c);
            }
        }
        const int n = c.in.receive(c.fd);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return close_connection(&c);
        }
        if (n == 0) c.ended = true;
        c.active = Clock::now();

        if (c.stage == Stage::head) {
            HeadStep step = dispatch().head(c.in.view(), c.head);
            switch (step.next) {
                case HeadStep::Next::more:
                    if (c.ended) return close_connection(&c);  // closed before the head ended
                    continue;
                case HeadStep::Next::answer: return answer_now(c, std::move(*step.answer));
                case HeadStep::Next::body: break;
            }
            c.body_length = step.body_length;
            if (c.body_length > 0) {
                if (!reserve_body(c.body_length)) return answer_now(c, http_detail::busy_answer());
                c.body_reserved = c.body_length;
                if (!c.in.reserve(c.head.size + c.body_length)) return answer_now(c, http_detail::busy_answer());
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
    c.request = http_detail::incoming(c.head, std::string_view(c.in.data() + c.head.size, have));
    http_detail::Started started = dispatch().start(c.request);
    c.lane = started.lane;
    if (c.lane == 0) {
        c.set_answer(std::move(started.answer));
        release_body(c);
        if (!c.answered) return close_connection(&c);
        return start_writing(c);
    }
    c.stage = Stage::handling;
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    Owned job = std::move(owned.at(&c));
    owned.erase(&c);
    Lane& lane = *lanes[c.lane - 1];
    if (!lane.started) start_workers(lane);
    if (!queue(lane, job)) {  // too many already wait for this lane: the loop answers at once
        watch(c, EPOLLIN, true);
        owned.emplace(&c, std::move(job));
        release_body(c);
        return answer_now(c, http_detail::busy_answer());
    }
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

// After the loop has ended: the rest of the answer with waits of our own, a
// short drain, and the close.
void HttpServer::Core::finish_alone(Connection& c) {
    if (c.answered) {
        c.send_rest(options.limits.send_stall, std::min(options.limits.drain_time, std::chrono::milliseconds(500)));
    }
    release_body(c);
    ::close(c.fd);
    c.fd = -1;
    --open;
}

// --- the loop ----------------------------------------------------------------------

void HttpServer::Core::loop() {
    {
        MutexLock lock(inbox_mutex);
        loop_running = true;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    for (Listener& listener : listeners) {
        event.data.ptr = &listener;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener.fd, &event);
    }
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
            const auto listener = std::find_if(listeners.begin(), listeners.end(),
                                               [what](const Listener& l) { return what == &l; });
            if (listener != listeners.end()) {
                accept_all(*listener);
            } else if (what == &wake) {
                std::uint64_t count;
                (void)::read(wake, &count, sizeof count);
                std::vector<Owned> back;
                {
                    MutexLock lock(inbox_mutex);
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
    for (Listener& listener : listeners) {
        ::close(listener.fd);
        listener.fd = -1;
    }
    std::vector<Owned> left;
    {
        MutexLock lock(inbox_mutex);
        loop_running = false;
        left.swap(inbox);
    }
    for (Owned& c : left) finish_alone(*c);
    while (!owned.empty()) close_connection(owned.begin()->first);
    end_lanes();
}

}  // namespace varnel
