// Who listens at a loopback address a call is connected to: found on the
// connected socket itself, so every spelling of the address (127.1,
// 2130706433, 0x7f000001, 0.0.0.0, localhost) is checked alike.
#include "platform/detail/http_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <thread>

#include "platform/socket_owner.h"

namespace varnel {

// The message depends on owner_known: true means the listener's owner was found and is another
// user, false means no owner could be found within the patience given. The address text is kept
// both in the message and in address_.
HttpForeignListener::HttpForeignListener(std::string address, bool owner_known)
    : HttpNotSent(owner_known ? "The program listening at " + address +
                                    " belongs to another user of this computer; Varnel sent it nothing."
                              : "Varnel could not tell which user the program listening at " + address +
                                    " belongs to; Varnel sent it nothing."),
      address_(std::move(address)),
      owner_known_(owner_known) {}

namespace http_detail {
namespace {

// A handle keeps a few connections; more entries than this are long closed.
constexpr std::size_t KEPT_SOCKETS = 64;

// Both families in one form: an IPv4 address as ::ffff:a.b.c.d.
struct End {
    in6_addr address{};
    int port = 0;
    // Compares the port and all sixteen address bytes, so an IPv4 end and the same end seen
    // through an IPv6 socket match once both have gone through end_of.
    bool operator==(const End& other) const {
        return port == other.port && IN6_ARE_ADDR_EQUAL(&address, &other.address);
    }
};

// Families other than AF_INET and AF_INET6 give nothing, and callers then treat the address as no
// match and as not loopback.
std::optional<End> end_of(const sockaddr_storage& address) {
    End end;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        end.address.s6_addr[10] = 0xff;
        end.address.s6_addr[11] = 0xff;
        std::memcpy(&end.address.s6_addr[12], &v4.sin_addr, sizeof v4.sin_addr);
        end.port = ntohs(v4.sin_port);
        return end;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        end.address = v6.sin6_addr;
        end.port = ntohs(v6.sin6_port);
        return end;
    }
    return std::nullopt;
}

// An address as libcurl writes it ("127.0.0.1", "::1", "fe80::1%eth0").
std::optional<sockaddr_storage> parse_address(const char* text, int port) {
    if (text == nullptr) return std::nullopt;
    std::string ip(text);
    // When there is no '%', find gives npos and substr keeps the whole string.
    ip = ip.substr(0, ip.find('%'));  // an IPv6 zone
    sockaddr_storage storage{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    if (::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        return storage;
    }
    // Zeroed again so the IPv6 attempt starts from a blank structure, whatever the IPv4 attempt
    // left behind.
    storage = {};
    if (::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        return storage;
    }
    return std::nullopt;
}

std::optional<End> parsed_end(const char* text, int port) {
    const auto address = parse_address(text, port);
    return address ? end_of(*address) : std::nullopt;
}

// Either call failing gives false, for instance when the number is no longer a connected socket.
// find relies on this to skip entries that have gone stale.
bool ends_of(int fd, sockaddr_storage& own, sockaddr_storage& peer) {
    socklen_t size = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) != 0) return false;
    size = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

// Asks before it checks the clock, so a patience of zero still asks once. Pauses double from 1 ms
// and are capped at 50 ms: 1, 2, 4, 8, 16, 32, 50, 50… ms.
std::optional<uid_t> owner_within(int fd, std::chrono::milliseconds patience) {
    using namespace std::chrono_literals;
    const auto until = std::chrono::steady_clock::now() + patience;
    auto pause = 1ms;
    for (;;) {
        if (auto owner = server_owner(fd)) return owner;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace

bool _is_loopback(const sockaddr_storage& peer) {
    const auto end = end_of(peer);
    if (!end) return false;
    const in6_addr& a = end->address;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
    // Any mapped address whose first byte is 127 counts, so every address in 127/8 is loopback,
    // not only 127.0.0.1.
    return a.s6_addr[12] == 127 || (a.s6_addr[12] == 0 && a.s6_addr[13] == 0 && a.s6_addr[14] == 0 && a.s6_addr[15] == 0);
}

std::string _address_text(const sockaddr_storage& address) {
    char ip[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof ip);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof ip);
        port = ntohs(v6.sin6_port);
    }
    // Eight characters hold any port up to 65535.
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
    const std::string host = address.ss_family == AF_INET6 ? "[" + std::string(ip) + "]" : std::string(ip);
    return host + ":" + std::string(digits, end);
}

// fds_ is kept oldest first. fcntl with F_GETFD fails for a number the process no longer has open,
// so such entries go.
void HandleSockets::opened(int fd) {
    // A number used again means its earlier socket is closed; so is one the
    // process no longer has.
    std::erase_if(fds_, [fd](int kept) { return kept == fd || ::fcntl(kept, F_GETFD) == -1; });
    fds_.push_back(fd);
    // Drops the oldest entry, so at most KEPT_SOCKETS numbers are kept.
    if (fds_.size() > KEPT_SOCKETS) fds_.erase(fds_.begin());
}

// Searches newest first and returns the first socket whose local and peer ends both match the
// reported text. It returns -1 if either text does not parse or if nothing matches.
int HandleSockets::find(const char* local_ip, int local_port, const char* peer_ip, int peer_port) const {
    const auto own = parsed_end(local_ip, local_port);
    const auto other = parsed_end(peer_ip, peer_port);
    if (!own || !other) return -1;
    for (auto it = fds_.rbegin(); it != fds_.rend(); ++it) {
        sockaddr_storage own_address{};
        sockaddr_storage peer_address{};
        if (!ends_of(*it, own_address, peer_address)) continue;
        if (end_of(own_address) == own && end_of(peer_address) == other) return *it;
    }
    return -1;
}

// Gives nothing when the call may go ahead: the peer is not loopback, or the listener belongs to
// our effective user. In every other case it returns the refusal to raise.
std::optional<HttpForeignListener> refusal(int fd, const char* peer_ip, int peer_port,
                                           std::chrono::milliseconds patience) {
    sockaddr_storage own{};
    sockaddr_storage peer{};
    if (fd < 0 || !ends_of(fd, own, peer)) {
        // Not one of our sockets: only what libcurl says of the other end is
        // left, and at this computer no owner can be asked for it.
        const auto reported = parse_address(peer_ip, peer_port);
        // A missing or unparseable address is refused too, since nothing shows it is not loopback.
        if (!reported) return HttpForeignListener(peer_ip ? std::string(peer_ip) : "an unknown address", false);
        if (!_is_loopback(*reported)) return std::nullopt;
        return HttpForeignListener(_address_text(*reported), false);
    }
    if (!_is_loopback(peer)) return std::nullopt;
    const std::optional<uid_t> owner = owner_within(fd, patience);
    // An owner not found in time compares unequal to any uid, so it is refused with owner_known
    // false.
    if (owner == ::geteuid()) return std::nullopt;
    return HttpForeignListener(_address_text(peer), owner.has_value());
}

}  // namespace http_detail
}  // namespace varnel
