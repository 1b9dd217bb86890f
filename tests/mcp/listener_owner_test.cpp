// Every outside call to an address of this computer (the check model, and
// the tool server's calls to the app) reaches only a program of this user:
// another user's listener is sent not a byte, however the address is written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "listeners.h"
#include "mcp/app_client.h"
#include "platform/http.h"
#include "trade/models.h"

namespace varnel::listener_owner_test {
namespace {

const std::string CHECK_KEY = "check-key-7d41c9";

struct Spelling {
    std::string host;   // as the URL writes it, with the port
    std::string shown;  // the connected address the refusal names
};

// The spellings of this computer's address that reach the listener's port.
std::vector<Spelling> spellings(const testing::CountingListener& listener) {
    const std::string port = ":" + std::to_string(listener.port());
    std::vector<Spelling> out = {
        {"127.0.0.1" + port, "127.0.0.1" + port},  {"127.1" + port, "127.0.0.1" + port},
        {"0.0.0.0" + port, "127.0.0.1" + port},    {"2130706433" + port, "127.0.0.1" + port},
        {"0x7f000001" + port, "127.0.0.1" + port},
    };
    if (listener.has_v6()) {
        out.push_back({"[::1]" + port, "[::1]" + port});
        out.push_back({"[::ffff:127.0.0.1]" + port, "[::ffff:127.0.0.1]" + port});
    }
    return out;
}

// The check model's call; its failure text, "" when it got an answer.
std::string check_model_call(const std::string& host) {
    try {
        (void)models::allow("long BTC, stop 60000", "own", "m", "http://" + host + "/v1", CHECK_KEY);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

tool_server::AppAnswer tool_server_call(const std::string& host) {
    HttpRequest request;
    request.url = "http://" + host + "/api/plan";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = R"({"text": "long BTC, stop 60000", "origin": "tool"})";
    return tool_server::ask_app("http://" + host, std::move(request), false);
}

TEST(ListenerOwner, AnotherUsersListenerIsSentNothingHoweverTheAddressIsWritten) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    testing::CountingListener foreign = testing::CountingListener::other_user();
    const ScopedTransport real(curl_transport);  // every spelling here is this computer
    std::vector<Spelling> cases = spellings(foreign);
    // whichever of its addresses the name leads to first
    cases.push_back({"localhost:" + std::to_string(foreign.port()), ""});
    for (const Spelling& s : cases) {
        SCOPED_TRACE(s.host);
        const std::string refused = check_model_call(s.host);
        if (s.shown.empty()) {
            EXPECT_EQ(refused.rfind("The program listening at ", 0), 0u) << refused;
            EXPECT_TRUE(refused.ends_with(" belongs to another user of this computer; Varnel sent it nothing."))
                << refused;
        } else {
            EXPECT_EQ(refused, "The program listening at " + s.shown +
                                   " belongs to another user of this computer; Varnel sent it nothing.");
        }
        const tool_server::AppAnswer app = tool_server_call(s.host);
        EXPECT_FALSE(app.body.has_value());
        EXPECT_EQ(app.failure.rfind("The program listening at http://" + s.host +
                                        " belongs to another user of this computer, so nothing was sent to it.",
                                    0),
                  0u)
            << app.failure;
    }
    // and an order to an exchange address there is known not to have left
    HttpRequest order;
    order.url = "http://127.1:" + std::to_string(foreign.port()) + "/exchange";
    order.body = "{}";
    order.send_once = true;
    EXPECT_THROW((void)http_post(order), HttpNotSent);
    EXPECT_EQ(foreign.stop(), 0) << "not a byte reached the other user's program";
}

TEST(ListenerOwner, ThisUsersListenerIsReachedHoweverTheAddressIsWritten) {
    const std::string body = R"({"choices": [{"message": {"content": "{\"allow\": true, \"reason\": \"fine\"}"}}]})";
    testing::CountingListener own = testing::CountingListener::own(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body);
    const ScopedTransport real(curl_transport);  // every spelling here is this computer
    std::vector<Spelling> cases = spellings(own);
    cases.push_back({"localhost:" + std::to_string(own.port()), ""});
    for (const Spelling& s : cases) {
        SCOPED_TRACE(s.host);
        EXPECT_EQ(check_model_call(s.host), "");
        const tool_server::AppAnswer app = tool_server_call(s.host);
        EXPECT_TRUE(app.body.has_value()) << app.failure;
    }
    EXPECT_GT(own.stop(), 0);
}

}  // namespace
}  // namespace varnel::listener_owner_test
