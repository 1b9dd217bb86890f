#pragma once
// Which local user holds the other end of a loopback TCP connection, IPv4 or
// IPv6. The kernel's socket diagnostics (sock_diag over netlink) answer it for
// one socket at a time, at the same cost however many sockets exist; the
// tables /proc/net/tcp and /proc/net/tcp6, read whole, are the fallback only
// where netlink itself is refused.
//
// A socket that no process holds (time-wait, closed, orphaned, or a
// connection not yet accepted) has no inode, and the kernel reports it with
// user 0, the same as root's own sockets (kernels before 2025 do so even for
// a connection waiting in a listener's queue): a socket without an inode is
// nobody's. A socket the kernel says does not exist (a client that reset its
// connection) is nobody's too; that answer is final and no table is read.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace varnel {

// The user owning the live socket at the other end of the connected TCP
// socket `fd` (IPv4 or IPv6; the other side may be an IPv6 socket speaking to
// an IPv4-mapped address); nothing when it cannot be told, or the socket
// there is not live. Thread-safe.
[[nodiscard]] std::optional<uid_t> peer_owner(int fd);

// For a client's connected TCP socket `fd` (IPv4 or IPv6): the user owning
// the socket that answers at the other end. Once accepted, that is the
// accepted socket's user; before, the user of the listening socket at that
// address and port (a connection in a listener's queue has no user of its
// own). Nothing when it cannot be told. Thread-safe.
[[nodiscard]] std::optional<uid_t> server_owner(int fd);

// One accepted connection: the client's address and our own.
struct SocketEnds {
    sockaddr_storage peer{};
    sockaddr_storage local{};
};

// Lookups over one netlink socket kept open, for a thread that makes many
// (the service's event loop): one lookup costs two system calls. Where the
// kernel refuses socket diagnostics, a batch is answered from one read of the
// tables, so that their cost is paid once for every connection accepted
// before it, never once per connection. Not for several threads at once.
class PeerOwners {
public:
    PeerOwners();
    ~PeerOwners();
    PeerOwners(const PeerOwners&) = delete;
    PeerOwners& operator=(const PeerOwners&) = delete;

    // The user owning the live socket at each connection's peer, in order; as
    // peer_owner.
    [[nodiscard]] std::vector<std::optional<uid_t>> owners(const std::vector<SocketEnds>& connections);
    // One connection: the user owning the live socket at `peer` connected to
    // our `local` address.
    [[nodiscard]] std::optional<uid_t> owner(const sockaddr_in& peer, const sockaddr_in& local);
    [[nodiscard]] std::optional<uid_t> owner(const sockaddr_in6& peer, const sockaddr_in6& local);

    // Whether lookups go to the tables (netlink was refused), and how often
    // they were read; for tests.
    [[nodiscard]] bool _reading_tables() const { return netlink_ < 0; }
    [[nodiscard]] std::size_t _table_reads() const { return table_reads_; }
    // Makes this object act as where netlink is refused; for tests.
    void _refuse_netlink();

private:
    int netlink_ = -1;
    bool answers_ = false;  // netlink has answered for TCP: "no such socket" is then final
    unsigned sequence_ = 0;
    std::size_t table_reads_ = 0;
};

// What the kernel says of one socket. States are the kernel's TCP state
// numbers.
struct SocketFacts {
    uid_t uid = 0;
    unsigned state = 0;
    unsigned long inode = 0;
};

// Whether the kernel's facts describe a live socket: held by a process
// (inode not 0) and established, or half-closed by its own side (FIN-WAIT-1,
// FIN-WAIT-2).
[[nodiscard]] bool _is_live(unsigned state, unsigned long inode);

// The user a client may take as the one answering it, from the facts of the
// socket at the other end of its connection (nothing: the kernel does not
// know it) and of the listening socket at that address and port: the
// accepted socket's user when a process holds it; for a connection not yet
// accepted, the listener's user when a process holds the listener; else
// nothing.
[[nodiscard]] std::optional<uid_t> _answering_owner(const std::optional<SocketFacts>& peer,
                                                    const std::optional<SocketFacts>& listener);

// The owner of the live TCP socket whose own address is `local` and whose
// peer is `remote`, by each source alone.
[[nodiscard]] std::optional<uid_t> _owner_by_netlink(const sockaddr_in& local, const sockaddr_in& remote);
[[nodiscard]] std::optional<uid_t> _owner_by_proc_net_tcp(const sockaddr_in& local, const sockaddr_in& remote);

}  // namespace varnel
