#include "listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace varnel::testing {

// Copied byte for byte through a pipe by other_user, so it holds only plain values; -1 marks a
// descriptor that is not open.
struct ListenerSockets {
    int v4 = -1;
    int v6 = -1;
    std::uint16_t port = 0;
};

namespace {

using Sockets = ListenerSockets;

// [::1] at a free port, then 127.0.0.1 at the same one; a few tries, as the
// IPv4 port may be taken. Without IPv6, 127.0.0.1 alone.
Sockets open_sockets() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        Sockets s;
        s.v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s.v6 >= 0) {
            // IPV6_V6ONLY keeps the IPv6 socket off IPv4, so the IPv4 bind below at the same port
            // does not collide with it.
            const int only = 1;
            ::setsockopt(s.v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            sockaddr_in6 six{};
            six.sin6_family = AF_INET6;
            six.sin6_addr = in6addr_loopback;
            socklen_t size = sizeof six;
            if (::bind(s.v6, reinterpret_cast<sockaddr*>(&six), sizeof six) != 0 || ::listen(s.v6, 64) != 0) {
                ::close(s.v6);
                s.v6 = -1;
            } else {
                ::getsockname(s.v6, reinterpret_cast<sockaddr*>(&six), &size);
                s.port = ntohs(six.sin6_port);
            }
        }
        // If IPv6 failed, s.port is still 0, and the IPv4 socket gets a kernel-chosen port of its
        // own.
        s.v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in four{};
        four.sin_family = AF_INET;
        four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        four.sin_port = htons(s.port);
        socklen_t size = sizeof four;
        if (::bind(s.v4, reinterpret_cast<sockaddr*>(&four), sizeof four) == 0 && ::listen(s.v4, 64) == 0) {
            ::getsockname(s.v4, reinterpret_cast<sockaddr*>(&four), &size);
            s.port = ntohs(four.sin_port);
            return s;
        }
        ::close(s.v4);
        if (s.v6 >= 0) ::close(s.v6);
    }
    throw std::runtime_error("test listener: no port free on both 127.0.0.1 and [::1]");
}

// Whether `data` holds a whole request: its head and the body its
// Content-Length names.
bool whole_request(const std::string& data) {
    const auto head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
        const auto at = data.find(name);
        // Both spellings are 16 characters, so the number starts at at+16, and stoul stops at the
        // following \r.
        if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16, 20));
    }
    // For "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", head_end is 34, so 34+4+5 = 43
    // bytes are needed, which is exactly this request's size.
    return data.size() >= head_end + 4 + length;
}

// Accepts and reads until `stop` is readable (or closed), then reads what is
// still on its way and gives the number of bytes received. Never runs past
// two minutes.
long serve(const Sockets& sockets, const std::string& reply, int stop) {
    struct Peer {
        int fd;
        std::string data;
    };
    std::vector<Peer> peers;
    long total = 0;
    bool stopping = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < give_up) {
        std::vector<pollfd> fds;
        // Once stopping, the stop pipe leaves the set, as it stays readable and would otherwise
        // wake poll every time.
        if (!stopping) fds.push_back({stop, POLLIN, 0});
        for (int listener : {sockets.v4, sockets.v6}) {
            if (listener >= 0) fds.push_back({listener, POLLIN, 0});
        }
        const std::size_t first_peer = fds.size();
        for (const Peer& peer : peers) fds.push_back({peer.fd, POLLIN, 0});
        // The 100 ms waits let the two-minute limit be checked; once stopping, a zero timeout only
        // drains what is already ready, and the first empty poll ends the loop.
        const int ready = ::poll(fds.data(), fds.size(), stopping ? 0 : 100);
        if (ready <= 0) {
            if (stopping) break;
            continue;
        }
        for (std::size_t i = 0; i < first_peer; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            if (fds[i].fd == stop) {
                stopping = true;
                continue;
            }
            const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) peers.push_back({fd, ""});
        }
        std::vector<Peer> kept;
        for (std::size_t i = first_peer; i < fds.size(); ++i) {
            // The fds from first_peer on match peers in order, because they were pushed from peers
            // before any accept in this round.
            Peer& peer = peers[i - first_peer];
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[4096];
                const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ::close(peer.fd);
                    continue;
                }
                total += n;
                peer.data.append(buffer, static_cast<std::size_t>(n));
                // An empty reply never answers, so other_user's listener only reads; with a reply,
                // each whole request is answered once and its connection closed.
                if (!reply.empty() && whole_request(peer.data)) {
                    (void)::send(peer.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                    ::close(peer.fd);
                    continue;
                }
            }
            kept.push_back(std::move(peer));
        }
        // the ones accepted in this round come after those polled
        for (std::size_t i = fds.size() - first_peer; i < peers.size(); ++i) kept.push_back(std::move(peers[i]));
        peers = std::move(kept);
    }
    for (const Peer& peer : peers) ::close(peer.fd);
    return total;
}

}  // namespace

struct CountingListener::Impl {
    Sockets sockets;
    int stop_write = -1;
    int total_read = -1;  // the child's count, for another user's
    // The forked child's pid, or -1 for own(); stop() chooses its branch by this.
    pid_t child = -1;
    std::thread thread;  // this user's
    long total = 0;
    bool stopped = false;
};

CountingListener::CountingListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CountingListener::CountingListener(CountingListener&&) noexcept = default;

CountingListener CountingListener::other_user() {
    int stop[2];
    int facts[2];
    if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(facts, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(stop[1]);
        ::close(facts[0]);
        // setgid comes first, as after setuid the process could no longer change its group;
        // exiting here closes facts, so the parent's read fails.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        Sockets sockets;
        try {
            sockets = open_sockets();
        } catch (...) {
            ::_exit(3);
        }
        (void)::write(facts[1], &sockets, sizeof sockets);
        const long total = serve(sockets, "", stop[0]);
        (void)::write(facts[1], &total, sizeof total);
        ::_exit(0);
    }
    ::close(stop[0]);
    ::close(facts[1]);
    auto impl = std::make_unique<Impl>();
    impl->child = child;
    impl->stop_write = stop[1];
    impl->total_read = facts[0];
    // If the child exited before writing, the read sees end of file and this throws. The
    // descriptor numbers are the child's, so the parent uses only the port and whether v6 is open.
    if (::read(facts[0], &impl->sockets, sizeof impl->sockets) != static_cast<ssize_t>(sizeof impl->sockets)) {
        throw std::runtime_error("the listener of another user did not start");
    }
    return CountingListener(std::move(impl));
}

CountingListener CountingListener::own(std::string reply) {
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    auto impl = std::make_unique<Impl>();
    impl->sockets = open_sockets();
    impl->stop_write = stop[1];
    // Impl stays at one heap address while the unique_ptr moves, so the thread's raw pointer stays
    // valid until stop() joins it.
    Impl* state = impl.get();
    impl->thread = std::thread([state, reply = std::move(reply), stop_read = stop[0]] {
        state->total = serve(state->sockets, reply, stop_read);
        ::close(stop_read);
    });
    return CountingListener(std::move(impl));
}

std::uint16_t CountingListener::port() const { return impl_->sockets.port; }
bool CountingListener::has_v6() const { return impl_->sockets.v6 >= 0; }

long CountingListener::stop() {
    Impl& s = *impl_;
    if (s.stopped) return s.total;
    s.stopped = true;
    (void)::write(s.stop_write, "x", 1);
    if (s.child > 0) {
        long total = -1;
        if (::read(s.total_read, &total, sizeof total) == static_cast<ssize_t>(sizeof total)) s.total = total;
        else s.total = -1;
        int status = 0;
        ::waitpid(s.child, &status, 0);
        ::close(s.total_read);
    } else {
        // Joining before s.total is read orders the thread's write; only this branch closes the
        // sockets, since in the child case they are the child's.
        s.thread.join();
        for (int fd : {s.sockets.v4, s.sockets.v6}) {
            if (fd >= 0) ::close(fd);
        }
    }
    ::close(s.stop_write);
    return s.total;
}

CountingListener::~CountingListener() {
    // A moved-from listener has no impl_ and so stops nothing.
    if (impl_) stop();
}

}  // namespace varnel::testing
