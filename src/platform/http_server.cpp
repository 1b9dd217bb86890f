// The server object: binds the listening sockets and runs the loop
// (http_loop.cpp) with its lanes (http_lanes.cpp) on what it shares with them,
// so that the object may go while they still run.
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/detail/http_core.h"

namespace varnel {

namespace {

// A listening socket with address reuse at this address, or -1 with errno set.
int listen_at(const sockaddr* address, socklen_t size) {
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int on = 1;
    const bool v6_only = address->sa_family != AF_INET6 ||
                         ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0;
    if (!v6_only || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 || ::bind(fd, address, size) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        const int failure = errno;
        ::close(fd);
        errno = failure;
        return -1;
    }
    return fd;
}

std::string cannot_listen(const std::string& host, std::uint16_t port) {
    return "Varnel cannot listen on " + host + ":" + std::to_string(port) + ".";
}

}  // namespace

HttpServer::HttpServer(std::uint16_t port, HttpServerOptions options) : core_(std::make_shared<Core>()) {
    core_->options = std::move(options);
    // Port 0 asks the kernel for a free port at 127.0.0.1, which may be taken
    // at [::1]: then another is asked for, a few times.
    const int tries = port == 0 ? 16 : 1;
    for (int attempt = 0; attempt < tries && core_->listeners.empty(); ++attempt) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd4 = listen_at(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
        if (fd4 < 0) throw std::runtime_error(cannot_listen("127.0.0.1", port));
        socklen_t size = sizeof v4;
        ::getsockname(fd4, reinterpret_cast<sockaddr*>(&v4), &size);
        const std::uint16_t bound = ntohs(v4.sin_port);

        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = v4.sin_port;
        v6.sin6_addr = in6addr_loopback;
        const int fd6 = listen_at(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
        // A computer without IPv6, or without ::1, has no such place for
        // anyone to take; anything else leaves the port to the next one.
        const bool no_ipv6 = fd6 < 0 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL);
        if (fd6 < 0 && !no_ipv6) {
            const int failure = errno;
            ::close(fd4);
            if (port == 0 && failure == EADDRINUSE) continue;
            throw std::runtime_error(cannot_listen("[::1]", bound));
        }
        Core::Listener first;
        first.fd = fd4;
        std::memcpy(&first.address, &v4, sizeof v4);
        core_->listeners.push_back(first);
        if (fd6 >= 0) {
            Core::Listener second;
            second.fd = fd6;
            std::memcpy(&second.address, &v6, sizeof v6);
            core_->listeners.push_back(second);
        }
        core_->port = bound;
    }
    if (core_->listeners.empty()) throw std::runtime_error(cannot_listen("[::1]", port));
    core_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    core_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core_->epoll < 0 || core_->wake < 0) throw std::runtime_error(cannot_listen("127.0.0.1", port));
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

}  // namespace varnel
