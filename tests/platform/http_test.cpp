// The libcurl transport against small HTTP servers on 127.0.0.1 run by the
// test itself: what it sends, what it returns, how its failures read, and how
// it keeps connections alive without ever sending an order twice.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/detail/http_listener.h"
#include "platform/http.h"

namespace varnel::http_test {
namespace {

using namespace std::chrono_literals;

const std::string SECRET_KEY = "sk-test-4f9a1c77e2";
const std::string SECRET_BODY = R"({"prompt": "body-marker-93b1"})";

// A socket bound to a free loopback port; listening only when asked.
int bound_socket(bool listening) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for any free port, and port_of reads back the one it chose, so no
    // fixed port has to be free on the machine running the tests.
    address.sin_port = 0;
    // Without listen the port is bound but refuses every connection, which the "refused" cases
    // rely on. A backlog of 16 leaves room for the six clients of ServesManyThreadsAtOnce, which
    // queue while serve handles connections one at a time.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 16) != 0)) {
        throw std::runtime_error("test server: cannot bind 127.0.0.1");
    }
    return fd;
}

// Reads back the port the kernel assigned at bind; url() calls it each time instead of storing the
// port.
int port_of(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// Serves connections one after another until destroyed. It answers each
// request with `reply`, or, when `reply` is empty, reads the request and then
// stays silent. Every wait is a short poll, so the server always stops.
class LoopbackServer {
public:
    // The thread starts only after fd_ is bound and listening, so a client may connect as soon as
    // the constructor returns. thread_ is declared last, so reply_, fd_ and stop_ are all
    // initialised before serve runs.
    explicit LoopbackServer(std::string reply) : reply_(std::move(reply)), fd_(bound_socket(true)) {
        thread_ = std::thread([this] { serve(); });
    }
    // serve and read_request check stop_ after every 50 ms poll, so join returns within about one
    // poll interval. The listening socket is closed only after the thread can no longer touch it.
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path = "/info") const {
        return "http://127.0.0.1:" + std::to_string(port_of(fd_)) + path;
    }
    // Returns a copy taken under the lock, because the server thread may still be appending when a
    // test reads.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    bool readable(int fd) const {
        pollfd p{fd, POLLIN, 0};
        // False on a 50 ms time-out as well as on error, so every caller loops back to check stop_
        // instead of blocking.
        return ::poll(&p, 1, 50) > 0;
    }

    void serve() {
        // Keeping silent connections open means the client never sees a close and must reach its
        // own time-out.
        std::vector<int> held;  // silent connections stay open until the end
        while (!stop_) {
            if (!readable(fd_)) continue;
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            const std::string request = read_request(client);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            // An empty reply puts the server in silent mode: the request is recorded and the
            // socket is parked in held.
            if (reply_.empty()) {
                held.push_back(client);
                continue;
            }
            // send may write only part of a large reply, so this loops until every byte is out.
            // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of a
            // SIGPIPE that would end the test process.
            for (std::size_t sent = 0; sent < reply_.size();) {
                const ssize_t n = ::send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(client);
        }
        for (int fd : held) ::close(fd);
    }

    // Reads the head and as many body bytes as Content-Length names. The head
    // is looked for only until it is in: searching the whole growing text on
    // every read took seconds for a large body under ThreadSanitizer.
    std::string read_request(int client) {
        std::string data;
        char buffer[65536];
        std::size_t whole = std::string::npos;  // the request's size, once its head is in
        // The 4 MiB cap bounds the buffer; the 1.5 MiB body in
        // SendsOnePostWithTheHeadersInOrderAndTheBody fits well below it.
        while (!stop_ && data.size() < (4u << 20)) {
            if (whole == std::string::npos) {
                const auto head_end = data.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    const auto at = data.find("Content-Length: ");
                    // For example, with "\r\n\r\n" found at offset 120 and "Content-Length: 2",
                    // whole is 120 + 4 + 2 = 126. substr takes up to 20 characters after the
                    // label, and stoul stops at the first non-digit, the "\r". With no
                    // Content-Length the request is the head alone.
                    whole = head_end + 4 + (at == std::string::npos ? 0 : std::stoul(data.substr(at + 16, 20)));
                }
            }
            // While the head is incomplete, whole stays npos and this never breaks, so reading
            // goes on.
            if (data.size() >= whole) break;
            if (!readable(client)) continue;
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        return data;
    }

    std::string reply_;
    int fd_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Builds a complete response with an exact Content-Length and Connection: close, so the client
// reads exactly the body and does not keep the connection. Each extra header must end in "\r\n",
// because it is pasted in verbatim.
std::string reply(const std::string& status_line, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + status_line + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" + body;
}

// The headers are set in a fixed order so the order test can check that it is kept. The key and
// body are searched for in every failure text.
HttpRequest request_to(const std::string& url, std::chrono::milliseconds timeout = 5000ms) {
    HttpRequest request;
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, {"x-api-key", SECRET_KEY}, {"anthropic-version", "1"}};
    request.body = SECRET_BODY;
    request.timeout = timeout;
    return request;
}

// Serves any number of requests on each connection (HTTP/1.1 keep-alive) and
// counts the connections it accepted. With `drop_second`, it reads the second
// request of every connection and then closes it without an answer, as a
// server does that goes away under a kept-alive connection.
class KeepAliveServer {
public:
    explicit KeepAliveServer(bool drop_second = false) : drop_second_(drop_second), fd_(bound_socket(true)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~KeepAliveServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_of(fd_)) + "/info"; }
    int accepted() const { return accepted_; }
    std::vector<std::string> bodies() const {
        std::lock_guard lock(mutex_);
        return bodies_;
    }

private:
    struct Connection {
        std::string data;
        int answered = 0;
    };

    void serve() {
        // Keyed by socket; each entry holds the bytes not yet parsed and how many requests were
        // answered on that connection.
        std::map<int, Connection> connections;
        while (!stop_) {
            // The poll set is rebuilt on every pass. Index 0 is always the listener, so each index
            // from 1 on is a client socket.
            std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
            for (const auto& [fd, connection] : connections) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int client = ::accept(fd_, nullptr, nullptr);
                if (client >= 0) {
                    ++accepted_;
                    // operator[] inserts an empty Connection, which puts the new socket in the
                    // next poll set.
                    connections[client];
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                // A hang-up or error also leads to a recv, which then returns 0 or -1 and closes
                // the connection.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int client = fds[i].fd;
                // The loop walks fds, which was built before this pass, so erasing from
                // connections here does not disturb the iteration.
                if (!read_and_answer(client, connections[client])) {
                    ::close(client);
                    connections.erase(client);
                }
            }
        }
        for (const auto& [fd, connection] : connections) ::close(fd);
    }

    // False when the connection is to be closed.
    bool read_and_answer(int client, Connection& connection) {
        char buffer[4096];
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        // 0 means the client closed the connection; -1 is an error. Both close it.
        if (n <= 0) return false;
        connection.data.append(buffer, static_cast<std::size_t>(n));
        // Handles every complete request now buffered, so several pipelined requests from one read
        // are each answered. It returns true to wait for more bytes whenever a head or a body is
        // still incomplete.
        for (;;) {
            const auto head_end = connection.data.find("\r\n\r\n");
            if (head_end == std::string::npos) return true;
            const auto at = connection.data.find("Content-Length: ");
            const std::size_t length =
                at == std::string::npos || at > head_end ? 0 : std::stoul(connection.data.substr(at + 16));
            if (connection.data.size() < head_end + 4 + length) return true;
            {
                std::lock_guard lock(mutex_);
                bodies_.push_back(connection.data.substr(head_end + 4, length));
            }
            // Drops the consumed request, so the next search starts at the following one.
            connection.data.erase(0, head_end + 4 + length);
            // With drop_second, the second request is recorded in bodies_ and the connection is
            // then closed without an answer. The client's bytes did arrive, but no reply comes
            // back.
            if (drop_second_ && connection.answered == 1) return false;
            // The answer numbers requests per connection: the first is {"n": 1}, the tenth {"n":
            // 10}. The keep-alive test relies on this to see all ten calls land on one connection.
            const std::string body = R"({"n": )" + std::to_string(++connection.answered) + "}";
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body;
            if (::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
                return false;
            }
        }
    }

    const bool drop_second_;
    int fd_;
    std::atomic<bool> stop_{false};
    // Atomic because the test thread reads it while serve increments it.
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> bodies_;
    std::thread thread_;
};

TEST(HttpPost, ReturnsStatusAndWholeBodyWhateverTheStatus) {
    struct Case {
        std::string status_line;
        std::string body;
        long status;
        std::string extra_headers;
    };
    const std::vector<Case> cases = {
        {"200 OK", R"({"ok": true, "text": "caf\u00e9"})", 200, ""},
        {"429 Too Many Requests", "rate limited", 429, ""},
        {"500 Internal Server Error", "", 500, ""},
        // A redirect is handed back, never followed.
        {"302 Found", "moved", 302, "Location: http://127.0.0.1:1/elsewhere\r\n"},
    };
    for (const auto& c : cases) {
        // A fresh server per case keeps the request counts apart. Exactly one request per case
        // shows that no status, a 302 included, leads to a retry or a redirect.
        LoopbackServer server(reply(c.status_line, c.body, c.extra_headers));
        const HttpResponse response = curl_transport(request_to(server.url()));
        EXPECT_EQ(response.status, c.status) << c.status_line;
        EXPECT_EQ(response.body, c.body) << c.status_line;
        EXPECT_EQ(server.requests().size(), 1u) << c.status_line;
    }
}

TEST(HttpPost, SendsOnePostWithTheHeadersInOrderAndTheBody) {
    LoopbackServer server(reply("200 OK", "{}"));
    HttpRequest request = request_to(server.url("/v1/messages"));
    // Large enough that curl would otherwise ask for 100-continue first.
    request.body = R"({"pad": ")" + std::string(1536 * 1024, 'a') + R"("})";
    (void)curl_transport(request);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& sent = requests[0];
    const std::string head = sent.substr(0, sent.find("\r\n\r\n"));
    // rfind with position 0 matches only at the start, so this is a prefix check on the request
    // line.
    EXPECT_EQ(sent.rfind("POST /v1/messages HTTP/1.1\r\n", 0), 0u) << head;
    const auto type = sent.find("\r\nContent-Type: application/json\r\n");
    const auto key = sent.find("\r\nx-api-key: " + SECRET_KEY + "\r\n");
    const auto version = sent.find("\r\nanthropic-version: 1\r\n");
    ASSERT_NE(type, std::string::npos) << head;
    ASSERT_NE(key, std::string::npos) << head;
    ASSERT_NE(version, std::string::npos) << head;
    // The positions prove the headers go out in the order they were given.
    EXPECT_LT(type, key);
    EXPECT_LT(key, version);
    EXPECT_EQ(sent.find("Expect:"), std::string::npos) << "no 100-continue pause";
    EXPECT_NE(sent.find("\r\nContent-Length: " + std::to_string(request.body.size()) + "\r\n"), std::string::npos);
    ASSERT_GE(sent.size(), request.body.size());
    // read_request stops at head plus Content-Length, so the body must be exactly the tail of what
    // arrived.
    EXPECT_EQ(sent.substr(sent.size() - request.body.size()), request.body);
}

TEST(HttpPost, TransportFailuresNameTheHostAndHideHeadersAndBody) {
    struct Case {
        const char* what;
        std::string expected_start;
    };
    const std::vector<Case> cases = {
        {"time-out", "127.0.0.1 did not answer within 0.3 seconds. Check the internet connection and try again in a minute."},
        {"named time-out", "The exchange (127.0.0.1) did not answer within 0.3 seconds. Check the internet connection"},
        {"order time-out", "The exchange (127.0.0.1) did not answer within 0.3 seconds."},
        {"refused", "Could not reach 127.0.0.1: Couldn't connect to server ("},
        {"too large", "The answer from 127.0.0.1 is larger than 64 MiB."},
        {"other protocol", "Could not reach 127.0.0.1: Unsupported protocol"},
    };
    for (const auto& c : cases) {
        const std::string what = c.what;
        std::string text;
        try {
            // Three cases share this branch and differ only in who and send_once.
            if (what.ends_with("time-out")) {
                LoopbackServer silent("");  // reads the request and never answers
                HttpRequest request = request_to(silent.url(), 300ms);
                // Plain "time-out" keeps the default who, so the message starts with the host; the
                // others set who, which puts the host in parentheses.
                if (what != "time-out") request.who = "The exchange";
                // An order must not be sent twice, so its time-out says no "try again".
                request.send_once = what == "order time-out";
                (void)curl_transport(request);
            } else if (what == "refused") {
                const int fd = bound_socket(false);  // bound but not listening
                const std::string url = "http://127.0.0.1:" + std::to_string(port_of(fd)) + "/info";
                // The socket is closed whichever way the call ends, then any exception goes on to
                // the outer catch.
                try {
                    (void)curl_transport(request_to(url));
                } catch (...) {
                    ::close(fd);
                    throw;
                }
                ::close(fd);
            } else if (what == "too large") {
                // 67108865 is 64 MiB (67108864) plus one byte. The announced size alone exceeds
                // the limit.
                LoopbackServer huge("HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\nConnection: close\r\n\r\n{}");
                (void)curl_transport(request_to(huge.url()));
            } else {
                (void)curl_transport(request_to("ftp://127.0.0.1:1/info"));
            }
        } catch (const std::runtime_error& e) {
            text = e.what();
        }
        // text stays empty when nothing was thrown, so the prefix check fails and names the case.
        EXPECT_EQ(text.rfind(c.expected_start, 0), 0u) << what << ": " << text;
        if (what == "order time-out") {
            // For an order the message must end right there, with no advice to try again.
            EXPECT_EQ(text, c.expected_start);
        }
        EXPECT_EQ(text.find(SECRET_KEY), std::string::npos) << text;
        EXPECT_EQ(text.find("body-marker"), std::string::npos) << text;
    }
}

TEST(HttpPost, RefusesHeaderLineBreaksBeforeSending) {
    LoopbackServer server(reply("200 OK", "{}"));
    HttpRequest request = request_to(server.url());
    // A value carrying CR LF would add a header of its own. It must be refused with
    // invalid_argument before any connection is made, so the server records nothing.
    request.headers.push_back({"x-note", "a\r\nx-injected: 1"});
    EXPECT_THROW((void)curl_transport(request), std::invalid_argument);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpPost, ServesManyThreadsAtOnce) {
    LoopbackServer server(reply("200 OK", R"({"ok": true})"));
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // Six threads share one serial server. Each counts only a fully correct answer, and any
    // exception is swallowed so that it shows up as a shortfall in good.
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            try {
                const HttpResponse response = curl_transport(request_to(server.url()));
                if (response.status == 200 && response.body == R"({"ok": true})") ++good;
            } catch (const std::exception&) {
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 6);
}

TEST(HttpKeepAlive, TenCallsInARowToOneHostOpenOneConnection) {
    KeepAliveServer server;
    for (int i = 1; i <= 10; ++i) {
        HttpRequest request = request_to(server.url());
        // Alternating send_once shows that order requests reuse the kept connection too. The
        // counter reaching 10 together with one accepted connection proves it.
        request.send_once = i % 2 == 0;  // orders reuse the connection too
        const HttpResponse response = curl_transport(request);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, R"({"n": )" + std::to_string(i) + "}") << "call " << i;
    }
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(server.bodies().size(), 10u);
    for (const auto& body : server.bodies()) EXPECT_EQ(body, SECRET_BODY);
}

TEST(HttpKeepAlive, AnOrderIsNeverSentTwiceWhenAKeptConnectionDiesUnderIt) {
    // A read on a connection that dies is sent again on a fresh one: harmless
    // for a question, and what shows that the server below really drops it.
    {
        // The first call is answered on connection one. The second is read there (body 2) and
        // dropped, then sent again on a new connection (body 3, accepted 2), where it is the first
        // request and gets status 200.
        KeepAliveServer server(true);
        (void)curl_transport(request_to(server.url()));
        const HttpResponse again = curl_transport(request_to(server.url()));
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(server.bodies().size(), 3u);
        EXPECT_EQ(server.accepted(), 2);
    }
    // The order is the second request on the kept connection, so the server reads it and drops the
    // connection. Two bodies mean it was not sent again, and it must not be marked HttpNotSent
    // because it did reach the server.
    KeepAliveServer server(true);
    (void)curl_transport(request_to(server.url()));
    HttpRequest order = request_to(server.url());
    order.send_once = true;
    std::string text;
    bool not_sent = false;
    try {
        (void)curl_transport(order);
    } catch (const HttpNotSent& e) {
        not_sent = true;
        text = e.what();
    } catch (const std::runtime_error& e) {
        text = e.what();
    }
    EXPECT_EQ(server.bodies().size(), 2u) << "the order arrived twice";
    EXPECT_FALSE(not_sent) << "it did leave: " << text;
    EXPECT_EQ(text.rfind("Could not reach 127.0.0.1: ", 0), 0u) << text;
}

TEST(HttpPost, OnlyFailuresBeforeTheRequestLeftAreMarkedNotSent) {
    // A refused connection and an unsupported scheme both fail before the request leaves, so both
    // throw HttpNotSent.
    const int fd = bound_socket(false);  // bound but not listening: refused
    const std::string refused_url = "http://127.0.0.1:" + std::to_string(port_of(fd)) + "/exchange";
    EXPECT_THROW((void)curl_transport(request_to(refused_url)), HttpNotSent);
    ::close(fd);
    EXPECT_THROW((void)curl_transport(request_to("ftp://127.0.0.1:1/info")), HttpNotSent);

    // Here the server has read the request before the time-out, so the failure must be a plain
    // runtime_error and not HttpNotSent.
    LoopbackServer silent("");  // reads the request and never answers
    bool not_sent = false;
    try {
        (void)curl_transport(request_to(silent.url(), 300ms));
    } catch (const HttpNotSent&) {
        not_sent = true;
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(not_sent) << "a time-out after sending may have reached the server";
}

// Which connected addresses are this computer, so that the owner of the
// program there is asked before anything is written to it.
TEST(HttpListener, TheAddressesOfThisComputerAreTold) {
    struct Case {
        const char* ip;
        bool here;
        const char* shown;
    };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1:4371"},
        {"127.255.0.9", true, "127.255.0.9:4371"},
        {"0.0.0.0", true, "0.0.0.0:4371"},
        {"126.255.255.255", false, "126.255.255.255:4371"},
        {"128.0.0.1", false, "128.0.0.1:4371"},
        {"10.0.0.2", false, "10.0.0.2:4371"},
        {"::1", true, "[::1]:4371"},
        {"::", true, "[::]:4371"},
        {"::ffff:127.0.0.1", true, "[::ffff:127.0.0.1]:4371"},
        {"::ffff:0.0.0.0", true, "[::ffff:0.0.0.0]:4371"},
        {"::ffff:10.0.0.2", false, "[::ffff:10.0.0.2]:4371"},
        {"::2", false, "[::2]:4371"},
        {"fe80::1", false, "[fe80::1]:4371"},
        {"2001:db8::1", false, "[2001:db8::1]:4371"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        sockaddr_storage address{};
        // Each string is tried as IPv4 first and, failing that, must parse as IPv6.
        // sockaddr_storage is large enough to hold either.
        if (::inet_pton(AF_INET, c.ip, &reinterpret_cast<sockaddr_in&>(address).sin_addr) == 1) {
            reinterpret_cast<sockaddr_in&>(address).sin_family = AF_INET;
            reinterpret_cast<sockaddr_in&>(address).sin_port = htons(4371);
        } else {
            ASSERT_EQ(::inet_pton(AF_INET6, c.ip, &reinterpret_cast<sockaddr_in6&>(address).sin6_addr), 1);
            reinterpret_cast<sockaddr_in6&>(address).sin6_family = AF_INET6;
            reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(4371);
        }
        EXPECT_EQ(http_detail::_is_loopback(address), c.here);
        EXPECT_EQ(http_detail::_address_text(address), c.shown);
    }
}

}  // namespace
}  // namespace varnel::http_test
