// The client of the running app: its address, and one call (whose listener
// the HTTP client checks to be this user's).
#include "mcp/app_client.h"

#include <stdexcept>
#include <utility>

#include "platform/text.h"

namespace varnel::tool_server {
namespace {

// How much of a failed call's own text is quoted to the model.
constexpr std::size_t DETAIL_BYTES = 300;

// The sentence for a program at a loopback address that the HTTP client
// found to be another user's (or no one's it could tell), and told nothing.
std::string foreign_listener(const std::string& url, const HttpForeignListener& refused) {
    return (refused.owner_known()
                ? "The program listening at " + url + " belongs to another user of this computer"
                : "Varnel could not tell which user the program listening at " + url + " belongs to") +
           ", so nothing was sent to it. Start the Varnel app yourself; without --url, varnel-mcp finds it at the "
           "address it writes in varnel.address in its folder.";
}

}  // namespace

AppAnswer ask_app(const std::string& url, HttpRequest request, bool get) {
    AppAnswer out;
    HttpResponse response;
    try {
        // The HTTP client checks whoever listens at a loopback address on the
        // connection it makes, before it sends anything there.
        response = get ? http_get(std::move(request)) : http_post(request);
    } catch (const HttpForeignListener& refused) {
        out.failure = foreign_listener(url, refused);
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
