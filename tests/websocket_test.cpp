// The WebSocket client's failures: each a sentence that names the host.
// (Messages, a dropped connection and reconnecting are covered by the stop
// watcher's stream test.)
#include "platform/websocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace varnel {
namespace {

using namespace std::chrono_literals;

TEST(WebSocketClient, RefusesAnAddressOfAnotherScheme) {
    for (const char* url : {"http://127.0.0.1:1/ws", "127.0.0.1/ws", "wss:///ws", ""}) {
        EXPECT_THROW(WebSocket(url, 1s), std::invalid_argument) << url;
    }
}

TEST(WebSocketClient, APortNobodyListensOnFailsWithASentenceNamingTheHost) {
    // A bound socket that does not listen: connecting to it is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/ws";
    try {
        WebSocket socket(url, 10s);
        ADD_FAILURE() << "connected";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Could not reach 127.0.0.1: Connection refused.");
    }
    ::close(fd);
}

TEST(WebSocketClient, AStoppedAttemptEndsAtOnce) {
    try {
        WebSocket socket("ws://127.0.0.1:1/ws", 10s, [] { return true; });
        ADD_FAILURE() << "connected";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Could not reach 127.0.0.1: it was stopped.");
    }
}

}  // namespace
}  // namespace varnel
