#pragma once
// Which local user holds the other end of a loopback TCP connection. The
// kernel's socket diagnostics (sock_diag over netlink) answer it for one
// socket at a time; /proc/net/tcp, read whole, is the fallback where netlink
// is refused.
#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

namespace varnel {

// The user owning the socket at the other end of the connected TCP socket
// `fd` (IPv4); nothing when neither source knows it (the peer has gone, or
// both are refused). Thread-safe.
[[nodiscard]] std::optional<uid_t> peer_owner(int fd);

// Lookups over one netlink socket kept open, for a thread that makes many
// (the service's event loop): one lookup costs two system calls. Not for
// several threads at once.
class PeerOwners {
public:
    PeerOwners();
    ~PeerOwners();
    PeerOwners(const PeerOwners&) = delete;
    PeerOwners& operator=(const PeerOwners&) = delete;

    // The user owning the socket at `peer` connected to our `local` address;
    // as peer_owner.
    [[nodiscard]] std::optional<uid_t> owner(const sockaddr_in& peer, const sockaddr_in& local);

private:
    int netlink_ = -1;
    unsigned sequence_ = 0;
};

// The owner of the TCP socket whose own address is `local` and whose peer is
// `remote`, by each source alone.
[[nodiscard]] std::optional<uid_t> _owner_by_netlink(const sockaddr_in& local, const sockaddr_in& remote);
[[nodiscard]] std::optional<uid_t> _owner_by_proc_net_tcp(const sockaddr_in& local, const sockaddr_in& remote);

}  // namespace varnel
