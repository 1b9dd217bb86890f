#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace varnel {
namespace {

// Closes the descriptor when the lookup ends, however it ends.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// "0100007F:1F90" as /proc/net/tcp writes 127.0.0.1:8080: the address as the
// hexadecimal of its 32 bits in memory order, the port in host order.
std::string proc_text(const sockaddr_in& address) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(address.sin_port)));
    return text;
}

int open_netlink() {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    timeval limit{1, 0};  // the kernel answers at once; never wait for ever
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// One exact lookup (not a dump) of the socket with these addresses; answers
// to earlier questions that come late are passed over by their number.
std::optional<uid_t> ask_netlink(int netlink, unsigned sequence, const sockaddr_in& local,
                                 const sockaddr_in& remote) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = local.sin_port;
    message.request.id.idiag_dport = remote.sin_port;
    message.request.id.idiag_src[0] = local.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(netlink, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        auto length = static_cast<unsigned>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_seq != sequence) continue;  // a late answer to an earlier question
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error: no such socket
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            if (found->id.idiag_sport != local.sin_port || found->id.idiag_dport != remote.sin_port ||
                found->id.idiag_src[0] != local.sin_addr.s_addr ||
                found->id.idiag_dst[0] != remote.sin_addr.s_addr) {
                return std::nullopt;
            }
            return static_cast<uid_t>(found->idiag_uid);
        }
    }
}

}  // namespace

std::optional<uid_t> _owner_by_netlink(const sockaddr_in& local, const sockaddr_in& remote) {
    const Descriptor netlink{open_netlink()};
    if (netlink.fd < 0) return std::nullopt;
    return ask_netlink(netlink.fd, 1, local, remote);
}

PeerOwners::PeerOwners() : netlink_(open_netlink()) {}

PeerOwners::~PeerOwners() {
    if (netlink_ >= 0) ::close(netlink_);
}

std::optional<uid_t> PeerOwners::owner(const sockaddr_in& peer, const sockaddr_in& local) {
    if (netlink_ >= 0) {
        if (auto found = ask_netlink(netlink_, ++sequence_, peer, local)) return found;
    }
    return _owner_by_proc_net_tcp(peer, local);
}

std::optional<uid_t> _owner_by_proc_net_tcp(const sockaddr_in& local, const sockaddr_in& remote) {
    std::FILE* table = std::fopen("/proc/net/tcp", "re");
    if (table == nullptr) return std::nullopt;
    const std::string want_local = proc_text(local);
    const std::string want_remote = proc_text(remote);
    std::optional<uid_t> owner;
    char line[512];
    // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
    while (std::fgets(line, sizeof line, table) != nullptr) {
        char own[64];
        char other[64];
        unsigned long uid = 0;
        if (std::sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %lu", own, other, &uid) != 3) continue;
        if (want_local == own && want_remote == other) {
            owner = static_cast<uid_t>(uid);
            break;
        }
    }
    std::fclose(table);
    return owner;
}

std::optional<uid_t> peer_owner(int fd) {
    sockaddr_in ours{};
    sockaddr_in theirs{};
    socklen_t size = sizeof ours;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &size) != 0 || ours.sin_family != AF_INET) {
        return std::nullopt;
    }
    size = sizeof theirs;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &size) != 0 || theirs.sin_family != AF_INET) {
        return std::nullopt;
    }
    // The peer's socket has the addresses the other way round.
    if (auto owner = _owner_by_netlink(theirs, ours)) return owner;
    return _owner_by_proc_net_tcp(theirs, ours);
}

}  // namespace varnel
