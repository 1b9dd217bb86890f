// The WebSocket client's failures: each a sentence that names the host.
// (Messages, a dropped connection and reconnecting are covered by the stop
// watcher's stream test.)
#include "platform/websocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>

namespace varnel::websocket_test {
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

// A self-signed certificate for 127.0.0.1, made for this test alone.
const char* const SELF_SIGNED = R"(-----BEGIN CERTIFICATE-----
MIIBkDCCATagAwIBAgIUL4tu8BQR0uU3va0BXJtQgLkRKIAwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxNDExMzgzMVoYDzIxMjYxMTIw
MTEzODMxWjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAATrYJZGJTYXzpWouEYE3FFZE476wAdkupgbFMSPnzQA7TS9tZMPNw/4
zdG19dvSzNPZxBBWkLr3zqBN9Iv4xwYSo2QwYjAdBgNVHQ4EFgQU7b8Urxrh+OHA
C5fqFNlu9Wci3eMwHwYDVR0jBBgwFoAU7b8Urxrh+OHAC5fqFNlu9Wci3eMwDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0gAMEUC
IQDeCt9fh8eKOTXW+fPrI/Ex/sNh9bGJw4i2RiTAXdvPKgIgBYuw37tzJo7mgkBi
X6oUER5Pq+dln8OSLQaBqEQNChY=
-----END CERTIFICATE-----
)";
const char* const SELF_SIGNED_KEY = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg1O4DR06Xco/hjw8Y
S1jO0tILJInaFzLuw8rksBD1a9ChRANCAATrYJZGJTYXzpWouEYE3FFZE476wAdk
upgbFMSPnzQA7TS9tZMPNw/4zdG19dvSzNPZxBBWkLr3zqBN9Iv4xwYS
-----END PRIVATE KEY-----
)";

TEST(WebSocketClient, AServerWhoseCertificateTheSystemDoesNotTrustIsRefused) {
    namespace net = boost::asio;
    namespace ssl = boost::asio::ssl;
    using tcp = net::ip::tcp;
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    ssl::context tls(ssl::context::tls_server);
    tls.use_certificate_chain(net::buffer(std::string(SELF_SIGNED)));
    tls.use_private_key(net::buffer(std::string(SELF_SIGNED_KEY)), ssl::context::pem);
    std::thread server([&] {
        try {
            tcp::socket socket(io);
            acceptor.accept(socket);
            ssl::stream<tcp::socket> stream(std::move(socket), tls);
            stream.handshake(ssl::stream_base::server);  // the client gives up here
        } catch (const std::exception&) {
        }
    });
    const std::string url = "wss://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws";
    try {
        WebSocket socket(url, 30s);
        ADD_FAILURE() << "a stream from an untrusted server was accepted";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_TRUE(what.starts_with("Could not reach 127.0.0.1: ")) << what;
        EXPECT_NE(what.find("certificate verify failed"), std::string::npos) << what;
    }
    server.join();
}

}  // namespace
}  // namespace varnel::websocket_test
