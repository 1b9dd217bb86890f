#pragma once
// Which local user holds the other end of a loopback TCP connection. The
// kernel's socket diagnostics (sock_diag over netlink) answer it for one
// socket at a time; /proc/net/tcp and /proc/net/tcp6, read whole, are the
// fallback where netlink is refused.
//
// A socket that no process holds any more (time-wait, closed, orphaned) is
// reported by the kernel with user 0, the same as root's own sockets: the
// lookups for a connecting client therefore name an owner only for a live
// socket, one held by a process (it has an inode) and connected or
// half-closed by its sender.
#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

namespace varnel {

// The user owning the live socket at the other end of the connected TCP
// socket `fd` (IPv4 on our side; the other side may be an IPv6 socket
// speaking to an IPv4-mapped address); nothing when neither source knows
// it, or the socket there is not live. Thread-safe.
[[nodiscard]] std::optional<uid_t> peer_owner(int fd);

// For a client's connected TCP socket `fd` (IPv4 or IPv6): the user owning
// the socket that answers at the other end, in whatever state (a connection
// not yet accepted belongs to the listener's user); nothing when it cannot be
// told. Thread-safe.
[[nodiscard]] std::optional<uid_t> server_owner(int fd);

// Lookups over one netlink socket kept open, for a thread that makes many
// (the service's event loop): one lookup costs two system calls. Not for
// several threads at once.
class PeerOwners {
public:
    PeerOwners();
    ~PeerOwners();
    PeerOwners(const PeerOwners&) = delete;
    PeerOwners& operator=(const PeerOwners&) = delete;

    // The user owning the live socket at `peer` connected to our `local`
    // address; as peer_owner.
    [[nodiscard]] std::optional<uid_t> owner(const sockaddr_in& peer, const sockaddr_in& local);

private:
    int netlink_ = -1;
    unsigned sequence_ = 0;
};

// Whether the kernel's facts describe a live socket: held by a process
// (inode not 0) and established, or half-closed by its own side (FIN-WAIT-1,
// FIN-WAIT-2). States are the kernel's TCP state numbers.
[[nodiscard]] bool _is_live(unsigned state, unsigned long inode);

// The owner of the live TCP socket whose own address is `local` and whose
// peer is `remote`, by each source alone.
[[nodiscard]] std::optional<uid_t> _owner_by_netlink(const sockaddr_in& local, const sockaddr_in& remote);
[[nodiscard]] std::optional<uid_t> _owner_by_proc_net_tcp(const sockaddr_in& local, const sockaddr_in& remote);

}  // namespace varnel
