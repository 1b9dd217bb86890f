#pragma once
// The HTTP client's check of who listens at a loopback address, made on the
// connection a call is about to write to, from libcurl's hook that runs after
// the connection is made and before the request is sent (http.cpp).
//
// Internal to the client (http.cpp, http_listener.cpp); nothing here keeps
// state of its own.
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"

namespace varnel::http_detail {

// Whether a connected peer is this computer: 127.0.0.0/8, ::1, an IPv4-mapped
// 127.x, or an unspecified address (0.0.0.0, ::), which the kernel connects
// to this computer.
[[nodiscard]] bool _is_loopback(const sockaddr_storage& peer);

// An address with its port as people write it: "127.0.0.1:11434",
// "[::1]:11434".
[[nodiscard]] std::string _address_text(const sockaddr_storage& address);

// The sockets one libcurl handle opened, kept with the handle from call to
// call (its kept-alive connections outlive a call), so that the socket a
// call is about to write to can be found by its two ends: libcurl 7.88 does
// not name it while a transfer runs. Used by one thread at a time, as the
// handle is.
class HandleSockets {
public:
    void opened(int fd);
    // Our socket whose own end is local_ip:local_port and whose other end is
    // peer_ip:peer_port, as libcurl writes them; -1 when none is.
    [[nodiscard]] int find(const char* local_ip, int local_port, const char* peer_ip, int peer_port) const;

private:
    std::vector<int> fds_;
};

// Why nothing may be written on the connection libcurl reports as
// peer_ip:peer_port (socket `fd`, -1 when it was not found): its other end is
// a loopback address and the kernel names another user as the owner of the
// socket there, or names no one within `patience` (a connection the listener
// has not accepted yet may have no owner for a moment). Nothing when the
// other end is this user's, or another computer.
[[nodiscard]] std::optional<HttpForeignListener> refusal(int fd, const char* peer_ip, int peer_port,
                                                         std::chrono::milliseconds patience);

}  // namespace varnel::http_detail
