#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// One end of a TCP connection, in the kernel's diagnostics form: the address
// as four 32-bit words in memory order (IPv4 in the first), the port in
// network order.
struct Endpoint {
    int family = AF_INET;
    std::array<std::uint32_t, 4> words{};
    std::uint16_t port = 0;

    // The same end as IPv6 sees it: an IPv4 address as ::ffff:a.b.c.d.
    [[nodiscard]] std::array<std::uint32_t, 4> as_v6() const {
        if (family == AF_INET6) return words;
        return {0, 0, htonl(0xffffu), words[0]};
    }
    [[nodiscard]] bool same(const Endpoint& other) const {
        return port == other.port && as_v6() == other.as_v6();
    }
};

Endpoint endpoint(const sockaddr_in& address) {
    Endpoint e;
    e.words[0] = address.sin_addr.s_addr;
    e.port = address.sin_port;
    return e;
}

Endpoint endpoint(const sockaddr_in6& address) {
    Endpoint e;
    e.family = AF_INET6;
    std::memcpy(e.words.data(), &address.sin6_addr, sizeof address.sin6_addr);
    e.port = address.sin6_port;
    return e;
}

// What the kernel says of one socket.
struct Facts {
    uid_t uid = 0;
    unsigned state = 0;
    unsigned long inode = 0;
};

int open_netlink() {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    timeval limit{1, 0};  // the kernel answers at once; never wait for ever
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// One exact lookup (not a dump) of the socket with these addresses; answers
// to earlier questions that come late are passed over by their number. An
// IPv4 question also finds an IPv6 socket that speaks to a mapped address.
std::optional<Facts> ask_netlink(int netlink, unsigned sequence, const Endpoint& local, const Endpoint& remote) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = static_cast<std::uint8_t>(local.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = local.port;
    message.request.id.idiag_dport = remote.port;
    std::memcpy(message.request.id.idiag_src, local.words.data(), sizeof message.request.id.idiag_src);
    std::memcpy(message.request.id.idiag_dst, remote.words.data(), sizeof message.request.id.idiag_dst);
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
            Endpoint own;
            Endpoint other;
            own.family = other.family = found->idiag_family;
            std::memcpy(own.words.data(), found->id.idiag_src, sizeof found->id.idiag_src);
            std::memcpy(other.words.data(), found->id.idiag_dst, sizeof found->id.idiag_dst);
            own.port = found->id.idiag_sport;
            other.port = found->id.idiag_dport;
            if (!own.same(local) || !other.same(remote)) return std::nullopt;
            return Facts{static_cast<uid_t>(found->idiag_uid), found->idiag_state, found->idiag_inode};
        }
    }
}

// The address words and port of "0100007F:1F90" (tcp) or 32 hexadecimal
// digits and a port (tcp6), as /proc/net writes each word of the address in
// memory order and the port in host order.
std::optional<Endpoint> parse_proc_endpoint(const char* text, int family) {
    const std::size_t digits = family == AF_INET ? 8 : 32;
    if (std::strlen(text) != digits + 5 || text[digits] != ':') return std::nullopt;
    Endpoint e;
    e.family = family;
    for (std::size_t i = 0; i < digits / 8; ++i) {
        char word[9];
        std::memcpy(word, text + i * 8, 8);
        word[8] = '\0';
        e.words[i] = static_cast<std::uint32_t>(std::strtoul(word, nullptr, 16));
    }
    e.port = htons(static_cast<std::uint16_t>(std::strtoul(text + digits + 1, nullptr, 16)));
    return e;
}

std::optional<Facts> ask_proc_file(const char* file, int family, const Endpoint& local, const Endpoint& remote) {
    std::FILE* table = std::fopen(file, "re");
    if (table == nullptr) return std::nullopt;
    std::optional<Facts> facts;
    char line[512];
    // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode ..."
    while (std::fgets(line, sizeof line, table) != nullptr) {
        char own[64];
        char other[64];
        unsigned state = 0;
        unsigned long uid = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, " %*s %63s %63s %x %*s %*s %*s %lu %*s %lu", own, other, &state, &uid, &inode) != 5) {
            continue;
        }
        const auto own_end = parse_proc_endpoint(own, family);
        const auto other_end = parse_proc_endpoint(other, family);
        if (own_end && other_end && own_end->same(local) && other_end->same(remote)) {
            facts = Facts{static_cast<uid_t>(uid), state, inode};
            break;
        }
    }
    std::fclose(table);
    return facts;
}

std::optional<Facts> ask_proc(const Endpoint& local, const Endpoint& remote) {
    if (auto found = ask_proc_file("/proc/net/tcp", AF_INET, local, remote)) return found;
    return ask_proc_file("/proc/net/tcp6", AF_INET6, local, remote);
}

std::optional<uid_t> live_owner(const std::optional<Facts>& facts) {
    if (!facts || !_is_live(facts->state, facts->inode)) return std::nullopt;
    return facts->uid;
}

std::optional<Facts> ask_netlink_once(const Endpoint& local, const Endpoint& remote) {
    const Descriptor netlink{open_netlink()};
    if (netlink.fd < 0) return std::nullopt;
    return ask_netlink(netlink.fd, 1, local, remote);
}

// Our own and the other end of a connected socket, IPv4 or IPv6.
bool ends_of(int fd, Endpoint& ours, Endpoint& theirs) {
    sockaddr_storage own{};
    sockaddr_storage other{};
    socklen_t size = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) != 0) return false;
    size = sizeof other;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &size) != 0) return false;
    if (own.ss_family != other.ss_family) return false;
    if (own.ss_family == AF_INET) {
        ours = endpoint(reinterpret_cast<const sockaddr_in&>(own));
        theirs = endpoint(reinterpret_cast<const sockaddr_in&>(other));
        return true;
    }
    if (own.ss_family == AF_INET6) {
        ours = endpoint(reinterpret_cast<const sockaddr_in6&>(own));
        theirs = endpoint(reinterpret_cast<const sockaddr_in6&>(other));
        return true;
    }
    return false;
}

}  // namespace

bool _is_live(unsigned state, unsigned long inode) {
    return inode != 0 && (state == TCP_ESTABLISHED || state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2);
}

std::optional<uid_t> _owner_by_netlink(const sockaddr_in& local, const sockaddr_in& remote) {
    return live_owner(ask_netlink_once(endpoint(local), endpoint(remote)));
}

std::optional<uid_t> _owner_by_proc_net_tcp(const sockaddr_in& local, const sockaddr_in& remote) {
    return live_owner(ask_proc(endpoint(local), endpoint(remote)));
}

PeerOwners::PeerOwners() : netlink_(open_netlink()) {}

PeerOwners::~PeerOwners() {
    if (netlink_ >= 0) ::close(netlink_);
}

std::optional<uid_t> PeerOwners::owner(const sockaddr_in& peer, const sockaddr_in& local) {
    const Endpoint theirs = endpoint(peer);
    const Endpoint ours = endpoint(local);
    if (netlink_ >= 0) {
        // An answer from the kernel is final; only a refused or failed
        // question falls back to the tables.
        if (auto facts = ask_netlink(netlink_, ++sequence_, theirs, ours)) return live_owner(facts);
    }
    return live_owner(ask_proc(theirs, ours));
}

std::optional<uid_t> peer_owner(int fd) {
    Endpoint ours;
    Endpoint theirs;
    if (!ends_of(fd, ours, theirs) || ours.family != AF_INET) return std::nullopt;
    // The peer's socket has the addresses the other way round.
    if (auto facts = ask_netlink_once(theirs, ours)) return live_owner(facts);
    return live_owner(ask_proc(theirs, ours));
}

std::optional<uid_t> server_owner(int fd) {
    Endpoint ours;
    Endpoint theirs;
    if (!ends_of(fd, ours, theirs)) return std::nullopt;
    std::optional<Facts> facts = ask_netlink_once(theirs, ours);
    if (!facts) facts = ask_proc(theirs, ours);
    if (!facts) return std::nullopt;
    return facts->uid;
}

}  // namespace varnel
