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
#include <optional>
#include <string>
#include <vector>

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

using Facts = SocketFacts;

// The kernel's answer to one question: the socket's facts, "no such socket",
// or no answer at all (netlink refused, an error of another kind, no reply).
struct Asked {
    enum class Kind { found, none, refused };
    Kind kind = Kind::refused;
    Facts facts;
};

int open_netlink() {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    timeval limit{1, 0};  // the kernel answers at once; never wait for ever
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

bool is_wildcard(const Endpoint& e) {
    const auto words = e.as_v6();
    return words[0] == 0 && words[1] == 0 && (words[2] == 0 || words[2] == htonl(0xffffu)) && words[3] == 0;
}

// Whether a listening socket the kernel found is the one at `local`: the same
// port, bound to that address or to every address.
bool listens_at(const Endpoint& found, const Endpoint& local) {
    return found.port == local.port && (found.same(local) || is_wildcard(found));
}

// One exact lookup (not a dump) of the socket with these addresses, or with
// `listener` of the listening socket at `local` (the lookup the kernel makes
// for a new connection there); answers to earlier questions that come late
// are passed over by their number. An IPv4 question also finds an IPv6
// socket that speaks to a mapped address.
Asked ask_netlink(int netlink, unsigned sequence, const Endpoint& local, const Endpoint& remote,
                  bool listener = false) {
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
    std::memcpy(message.request.id.idiag_src, local.words.data(), sizeof message.request.id.idiag_src);
    if (!listener) {
        message.request.id.idiag_dport = remote.port;
        std::memcpy(message.request.id.idiag_dst, remote.words.data(), sizeof message.request.id.idiag_dst);
    }
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        return {};
    }
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(netlink, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        auto length = static_cast<unsigned>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_seq != sequence) continue;  // a late answer to an earlier question
            if (header->nlmsg_type == NLMSG_ERROR) {
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                // ENOENT: no such socket (or, where TCP has no diagnostics at
                // all, none: PeerOwners tells the two apart once)
                if (error->error == -ENOENT) return {Asked::Kind::none, {}};
                return {};
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return {};
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            Endpoint own;
            Endpoint other;
            own.family = other.family = found->idiag_family;
            std::memcpy(own.words.data(), found->id.idiag_src, sizeof found->id.idiag_src);
            std::memcpy(other.words.data(), found->id.idiag_dst, sizeof found->id.idiag_dst);
            own.port = found->id.idiag_sport;
            other.port = found->id.idiag_dport;
            const Facts facts{static_cast<uid_t>(found->idiag_uid), found->idiag_state, found->idiag_inode};
            const bool match = listener ? facts.state == TCP_LISTEN && listens_at(own, local)
                                        : own.same(local) && other.same(remote);
            if (!match) return {Asked::Kind::none, {}};
            return {Asked::Kind::found, facts};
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

// One line of the tables.
struct Row {
    Endpoint own;
    Endpoint other;
    Facts facts;
};

void read_proc_file(const char* file, int family, std::vector<Row>& rows) {
    std::FILE* table = std::fopen(file, "re");
    if (table == nullptr) return;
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
        if (own_end && other_end) rows.push_back({*own_end, *other_end, Facts{static_cast<uid_t>(uid), state, inode}});
    }
    std::fclose(table);
}

// Both tables, read once.
std::vector<Row> read_tables() {
    std::vector<Row> rows;
    read_proc_file("/proc/net/tcp", AF_INET, rows);
    read_proc_file("/proc/net/tcp6", AF_INET6, rows);
    return rows;
}

std::optional<Facts> find_row(const std::vector<Row>& rows, const Endpoint& local, const Endpoint& remote) {
    for (const Row& row : rows) {
        if (row.own.same(local) && row.other.same(remote)) return row.facts;
    }
    return std::nullopt;
}

std::optional<Facts> find_listener_row(const std::vector<Row>& rows, const Endpoint& local) {
    for (const Row& row : rows) {
        if (row.facts.state == TCP_LISTEN && listens_at(row.own, local)) return row.facts;
    }
    return std::nullopt;
}

std::optional<uid_t> live_owner(const std::optional<Facts>& facts) {
    if (!facts || !_is_live(facts->state, facts->inode)) return std::nullopt;
    return facts->uid;
}

Endpoint endpoint(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6) return endpoint(reinterpret_cast<const sockaddr_in6&>(address));
    return endpoint(reinterpret_cast<const sockaddr_in&>(address));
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
    if (own.ss_family != AF_INET && own.ss_family != AF_INET6) return false;
    ours = endpoint(own);
    theirs = endpoint(other);
    return true;
}

// What one connected socket of ours learns of the socket at its other end:
// the kernel's answer over a netlink socket opened for it, or, where netlink
// is refused, the tables. "No such socket" is believed only once the kernel
// has shown that it answers at all, by finding our own end.
struct OneLookup {
    Descriptor netlink{open_netlink()};
    unsigned sequence = 0;
    bool answers = false;                  // netlink has answered for TCP here
    std::optional<std::vector<Row>> rows;  // read at the first need

    const std::vector<Row>& tables() {
        if (!rows) rows = read_tables();
        return *rows;
    }

    std::optional<Facts> peer(const Endpoint& ours, const Endpoint& theirs) {
        if (netlink.fd >= 0) {
            const Asked asked = ask_netlink(netlink.fd, ++sequence, theirs, ours);
            answers = asked.kind == Asked::Kind::found ||
                      (asked.kind == Asked::Kind::none &&
                       ask_netlink(netlink.fd, ++sequence, ours, theirs).kind == Asked::Kind::found);
            if (answers) return asked.kind == Asked::Kind::found ? std::optional<Facts>(asked.facts) : std::nullopt;
        }
        return find_row(tables(), theirs, ours);
    }

    std::optional<Facts> listener(const Endpoint& at) {
        if (netlink.fd >= 0 && answers) {
            const Asked asked = ask_netlink(netlink.fd, ++sequence, at, Endpoint{}, true);
            if (asked.kind == Asked::Kind::found) return asked.facts;
            if (asked.kind == Asked::Kind::none) return std::nullopt;
        }
        return find_listener_row(tables(), at);
    }
};

}  // namespace

bool _is_live(unsigned state, unsigned long inode) {
    return inode != 0 && (state == TCP_ESTABLISHED || state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2);
}

std::optional<uid_t> _answering_owner(const std::optional<SocketFacts>& peer,
                                      const std::optional<SocketFacts>& listener) {
    if (!peer) return std::nullopt;
    if (peer->inode != 0) return peer->uid;
    if (listener && listener->state == TCP_LISTEN && listener->inode != 0) return listener->uid;
    return std::nullopt;
}

std::optional<uid_t> _owner_by_netlink(const sockaddr_in& local, const sockaddr_in& remote) {
    const Descriptor netlink{open_netlink()};
    if (netlink.fd < 0) return std::nullopt;
    const Asked asked = ask_netlink(netlink.fd, 1, endpoint(local), endpoint(remote));
    if (asked.kind != Asked::Kind::found) return std::nullopt;
    return live_owner(asked.facts);
}

std::optional<uid_t> _owner_by_proc_net_tcp(const sockaddr_in& local, const sockaddr_in& remote) {
    return live_owner(find_row(read_tables(), endpoint(local), endpoint(remote)));
}

PeerOwners::PeerOwners() : netlink_(open_netlink()) {}

PeerOwners::~PeerOwners() {
    if (netlink_ >= 0) ::close(netlink_);
}

void PeerOwners::_refuse_netlink() {
    if (netlink_ >= 0) ::close(netlink_);
    netlink_ = -1;
}

std::vector<std::optional<uid_t>> PeerOwners::owners(const std::vector<SocketEnds>& connections) {
    std::vector<std::optional<uid_t>> found(connections.size());
    std::vector<std::size_t> from_tables;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const Endpoint theirs = endpoint(connections[i].peer);
        const Endpoint ours = endpoint(connections[i].local);
        if (netlink_ < 0) {
            from_tables.push_back(i);
            continue;
        }
        const Asked asked = ask_netlink(netlink_, ++sequence_, theirs, ours);
        if (asked.kind == Asked::Kind::found) {
            answers_ = true;
            found[i] = live_owner(asked.facts);
            continue;
        }
        if (asked.kind == Asked::Kind::none) {
            // A client that reset its connection is gone: nobody's, at once.
            // Until netlink has answered once, our own listener shows whether
            // it answers for TCP at all.
            if (!answers_ && ask_netlink(netlink_, ++sequence_, ours, Endpoint{}, true).kind == Asked::Kind::found) {
                answers_ = true;
            }
            if (answers_) continue;
            _refuse_netlink();
        }
        from_tables.push_back(i);
    }
    if (from_tables.empty()) return found;
    // Every connection here was accepted before this read, so one read
    // answers them all.
    const std::vector<Row> rows = read_tables();
    ++table_reads_;
    for (std::size_t i : from_tables) {
        found[i] = live_owner(find_row(rows, endpoint(connections[i].peer), endpoint(connections[i].local)));
    }
    return found;
}

std::optional<uid_t> PeerOwners::owner(const sockaddr_in& peer, const sockaddr_in& local) {
    SocketEnds ends;
    std::memcpy(&ends.peer, &peer, sizeof peer);
    std::memcpy(&ends.local, &local, sizeof local);
    return owners({ends})[0];
}

std::optional<uid_t> PeerOwners::owner(const sockaddr_in6& peer, const sockaddr_in6& local) {
    SocketEnds ends;
    std::memcpy(&ends.peer, &peer, sizeof peer);
    std::memcpy(&ends.local, &local, sizeof local);
    return owners({ends})[0];
}

std::optional<uid_t> peer_owner(int fd) {
    Endpoint ours;
    Endpoint theirs;
    if (!ends_of(fd, ours, theirs)) return std::nullopt;
    OneLookup lookup;
    return live_owner(lookup.peer(ours, theirs));
}

std::optional<uid_t> server_owner(int fd) {
    Endpoint ours;
    Endpoint theirs;
    if (!ends_of(fd, ours, theirs)) return std::nullopt;
    OneLookup lookup;
    const std::optional<Facts> peer = lookup.peer(ours, theirs);
    if (!peer || peer->inode != 0) return _answering_owner(peer, std::nullopt);
    return _answering_owner(peer, lookup.listener(theirs));
}

}  // namespace varnel
