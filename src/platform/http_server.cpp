// The server object: binds the listening socket and runs the loop
// (http_loop.cpp) with its lanes (http_lanes.cpp) on what it shares with them,
// so that the object may go while they still run.
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "platform/detail/http_core.h"

namespace varnel {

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

}  // namespace varnel
