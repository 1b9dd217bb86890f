// Who may ask. The server listens on 127.0.0.1 only, yet two kinds of
// stranger can still reach it: another user of this computer (refused by the
// connection's owner, before anything is read), and a web page elsewhere
// that makes the browser send a request here (refused by the Host, Origin
// and Sec-Fetch-Site the browser adds, before the body is read).
#include <string>

#include <boost/beast/http.hpp>

#include "platform/detail/http_steps.h"
#include "platform/text.h"

namespace varnel::http_detail {

namespace {

constexpr std::string_view OTHER_USER = "This connection comes from another user of this computer and was refused.";
constexpr std::string_view UNKNOWN_USER =
    "Varnel could not tell which user this connection comes from and refused it.";
constexpr std::string_view OTHER_HOST = "This request names another host than Varnel's own address and was refused.";
constexpr std::string_view OTHER_SITE = "This request came from another site and was refused.";

bool is_own_host(std::string_view value, std::uint16_t port) {
    const std::string host = ascii_lower(trim_ascii_space(value));
    const std::string suffix = ":" + std::to_string(port);
    for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
        if (host == std::string(name) + suffix) return true;
        if (port == 80 && host == name) return true;
    }
    return false;
}

bool is_own_origin(std::string_view value, std::uint16_t port) {
    const std::string origin = ascii_lower(trim_ascii_space(value));
    return origin.rfind("http://", 0) == 0 && is_own_host(std::string_view(origin).substr(7), port);
}

}  // namespace

std::optional<std::string_view> refusal(const Head& head, std::uint16_t port) {
    const bool post = head.request.method() == boost::beast::http::verb::post;
    for (const auto& field : head.request) {
        const std::string name = ascii_lower({field.name_string().data(), field.name_string().size()});
        const std::string_view value(field.value().data(), field.value().size());
        if (name == "host" && !is_own_host(value, port)) return OTHER_HOST;
        if (!post) continue;
        if (name == "origin" && !is_own_origin(value, port)) return OTHER_SITE;
        if (name == "sec-fetch-site") {
            const std::string site = ascii_lower(trim_ascii_space(value));
            if (site != "same-origin" && site != "none") return OTHER_SITE;
        }
    }
    return std::nullopt;
}

std::optional<Answer> owner_refusal(std::optional<uid_t> peer, uid_t owner) {
    if (peer == owner) return std::nullopt;
    return error_answer(403, peer ? OTHER_USER : UNKNOWN_USER);
}

}  // namespace varnel::http_detail
