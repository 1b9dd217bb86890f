// The client of the running app: its address, the check that its listener
// is this user's, and one call.
#include "mcp/app_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/socket_owner.h"
#include "platform/text.h"

namespace varnel::tool_server {
namespace {

// How much of a failed call's own text is quoted to the model.
constexpr std::size_t DETAIL_BYTES = 300;

// --- who listens at the app's address -------------------------------------------

// The listener at a loopback address belongs to another user of this computer.
struct ForeignListener {
    std::string sentence;
};

// The loopback addresses the URL's host names (an IP literal in 127.0.0.0/8,
// ::1, an IPv4-mapped one, or "localhost", which may be either); none for
// another host, whose listener no local lookup can name.
std::vector<sockaddr_storage> loopback_addresses(std::string_view url) {
    std::string_view rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, rest.find('/'));
    const bool tls = url.starts_with("https://");
    std::string host;
    std::string_view port_text;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return {};
        host = std::string(rest.substr(1, close - 1));
        if (close + 1 < rest.size() && rest[close + 1] == ':') port_text = rest.substr(close + 2);
    } else {
        const std::size_t colon = rest.rfind(':');
        host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
    }
    unsigned port = tls ? 443 : 80;
    if (!port_text.empty()) {
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return {};
    }
    std::vector<sockaddr_storage> out;
    const auto add_v4 = [&](in_addr address) {
        if ((ntohl(address.s_addr) >> 24) != 127) return;
        sockaddr_storage storage{};
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        v4.sin_addr = address;
        out.push_back(storage);
    };
    const auto add_v6 = [&](const in6_addr& address) {
        sockaddr_storage storage{};
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        v6.sin6_addr = address;
        out.push_back(storage);
    };
    in_addr v4{};
    in6_addr v6{};
    if (ascii_lower(host) == "localhost") {
        ::inet_pton(AF_INET, "127.0.0.1", &v4);
        add_v4(v4);
        add_v6(in6addr_loopback);
    } else if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        add_v4(v4);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) add_v6(v6);
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
            add_v4(v4);
        }
    }
    return out;
}

// Before anything is sent to a loopback address: whoever listens there must
// be this user. Throws ForeignListener when another user (or an owner that
// cannot be told) listens at one of them, std::runtime_error when nothing
// listens at any.
void require_own_listener(const std::string& url) {
    const std::vector<sockaddr_storage> addresses = loopback_addresses(url);
    if (addresses.empty()) return;
    bool listening = false;
    for (const sockaddr_storage& address : addresses) {
        const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        const socklen_t size = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
            ::close(fd);
            continue;
        }
        listening = true;
        const std::optional<uid_t> owner = server_owner(fd);
        ::close(fd);
        if (owner == ::geteuid()) continue;
        throw ForeignListener{
            (owner ? "The program listening at " + url + " belongs to another user of this computer"
                   : "Varnel could not tell which user the program listening at " + url + " belongs to") +
            ", so nothing was sent to it. Start the Varnel app yourself; without --url, varnel-mcp finds it at the "
            "address it writes in varnel.address in its folder."};
    }
    if (!listening) throw std::runtime_error("Nothing listens there");
}

}  // namespace

AppAnswer ask_app(const std::string& url, HttpRequest request, bool get) {
    AppAnswer out;
    HttpResponse response;
    try {
        require_own_listener(url);
        response = get ? http_get(std::move(request)) : http_post(request);
    } catch (const ForeignListener& refused) {
        out.failure = refused.sentence;
        return out;
    } catch (const std::exception& e) {
        std::string detail = printable(e.what(), DETAIL_BYTES);
        if (!detail.ends_with('.')) detail += '.';
        out.failure = "Varnel is not running at " + url + ", or it did not answer. " + detail +
                      " Start the Varnel app on this computer (the varnel program, or varnel-serve to run it "
                      "without a window), then try again.";
        return out;
    }
    const Json body = parse_or_discarded(response.body);
    if (response.status == 200 && !body.is_discarded()) {
        out.body = body;
        return out;
    }
    if (body.is_object() && body.contains("error") && body["error"].is_string()) {
        out.failure = "Varnel answered: " + printable(body["error"].get<std::string>(), 2000);
        return out;
    }
    out.failure = "The program at " + url + " answered with status " + std::to_string(response.status) +
                  " and not as Varnel does. Check that the address is the Varnel app's.";
    return out;
}

std::string app_url(std::optional<std::string_view> flag, const char* env, std::optional<std::string> published) {
    std::string url;
    if (flag) {
        url = std::string(*flag);
    } else if (env && *env) {
        url = env;
    } else if (published) {
        url = std::move(*published);
    } else {
        url = std::string(DEFAULT_URL);
    }
    const auto refuse = [&url] {
        throw std::invalid_argument("The Varnel address " + printable(url, 200) + " is not of the form http://HOST:PORT.");
    };
    std::string_view rest = url;
    if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else {
        refuse();
    }
    const std::string_view authority = rest.substr(0, rest.find('/'));
    // A password would show in every message that names the address.
    if (authority.find('@') != std::string_view::npos) {
        throw std::invalid_argument(
            "The Varnel address must not hold a user name or password: give it as http://HOST:PORT.");
    }
    if (authority.empty()) refuse();
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#') refuse();
    }
    while (url.ends_with('/')) url.pop_back();
    return url;
}

}  // namespace varnel::tool_server
