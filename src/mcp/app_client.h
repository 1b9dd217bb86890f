#pragma once
// The tool server's client of the running Varnel app: where the app is, that
// whoever listens there is this user, and what the app answered (or the
// sentence that tells the model why it did not).
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/json_text.h"

namespace varnel::tool_server {

// Where the app is found when neither --url nor VARNEL_URL says otherwise.
inline constexpr std::string_view DEFAULT_URL = "http://127.0.0.1:4371";

// The app's address: the --url value when given, else `env` (VARNEL_URL) when
// set and not empty, else `published` (the running app's own address file),
// else DEFAULT_URL; a trailing "/" dropped. Whoever listens at a loopback
// address is checked to be this user before each call sends anything. Throws
// std::invalid_argument("The Varnel address {url} is not of the form
// http://HOST:PORT.") for anything but an http or https address without a
// query or fragment, spaces or control bytes, and with "The Varnel address
// must not hold a user name or password: give it as http://HOST:PORT." (the
// address is not repeated) for one with a user part.
[[nodiscard]] std::string app_url(std::optional<std::string_view> flag, const char* env,
                                  std::optional<std::string> published = std::nullopt);

// The app's answer, or the sentence that tells the model why there is none.
struct AppAnswer {
    std::optional<Json> body;  // a 200 answer's JSON
    std::string failure;       // otherwise why not
};

// Sends the request (GET when `get`, else POST) to the app at `url`, after
// checking that whoever listens at a loopback address is this user; nothing
// is sent to another user's program. Never throws for a failed call.
[[nodiscard]] AppAnswer ask_app(const std::string& url, HttpRequest request, bool get);

}  // namespace varnel::tool_server
