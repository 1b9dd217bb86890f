// The HTTP layer on its own: who is asking, the query, the framing steps as
// the fuzzer drives them (no socket), and the lanes that the replay and a real
// loop choose alike.
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/tcp.h>

#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_owner.h"

namespace varnel::http_server_test {
namespace {

// A connected pair over 127.0.0.1: the client's socket and the accepted one.
struct LoopbackPair {
    int listener = -1;
    int client = -1;
    int accepted = -1;

    LoopbackPair() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 4), 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~LoopbackPair() {
        for (int fd : {listener, client, accepted}) ::close(fd);
    }

    static sockaddr_in own(int fd) {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        return address;
    }
};

TEST(SocketOwner, BothSourcesNameThisProcesssUserForItsOwnSocket) {
    LoopbackPair pair;
    const sockaddr_in client = LoopbackPair::own(pair.client);
    const sockaddr_in server = LoopbackPair::own(pair.accepted);
    EXPECT_EQ(peer_owner(pair.accepted), ::getuid());
    EXPECT_EQ(_owner_by_netlink(client, server), ::getuid());
    EXPECT_EQ(_owner_by_proc_net_tcp(client, server), ::getuid());
    // the server's own end is found the other way round
    EXPECT_EQ(_owner_by_netlink(server, client), ::getuid());
    // one netlink socket for many lookups, as the service's loop keeps it
    PeerOwners owners;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(owners.owner(client, server), ::getuid());

    // a connection that does not exist has no owner
    sockaddr_in nobody = client;
    nobody.sin_port = htons(static_cast<std::uint16_t>(ntohs(client.sin_port) == 1 ? 2 : 1));
    EXPECT_EQ(_owner_by_netlink(nobody, server), std::nullopt);
    EXPECT_EQ(_owner_by_proc_net_tcp(nobody, server), std::nullopt);
    EXPECT_EQ(owners.owner(nobody, server), std::nullopt);
    EXPECT_EQ(owners.owner(client, server), ::getuid()) << "a miss leaves the next lookup right";
    // not a TCP socket over IPv4
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    EXPECT_EQ(peer_owner(pipe_ends[0]), std::nullopt);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

TEST(SocketOwner, AnotherUsersSocketIsNamedAsTheirs) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    LoopbackPair pair;  // only for its listening socket
    sockaddr_in address = LoopbackPair::own(pair.listener);
    int connected[2];  // child to parent: the connection is made
    int done[2];       // parent to child: it may go
    ASSERT_EQ(::pipe(connected), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // as "nobody": connect, say so, and hold the connection until told
        ::close(connected[0]);
        ::close(done[1]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        char byte = 1;
        (void)::write(connected[1], &byte, 1);
        (void)::read(done[0], &byte, 1);
        ::_exit(0);
    }
    ::close(connected[1]);
    ::close(done[0]);
    char byte = 0;
    ASSERT_EQ(::read(connected[0], &byte, 1), 1);
    const int accepted = ::accept4(pair.listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_EQ(peer_owner(accepted), uid_t{65534});
    ::close(accepted);
    ::close(connected[0]);
    ::close(done[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A peer is named only while a process holds its socket and it is
// connected (or has only ended its own sending side).
TEST(SocketOwner, OnlyALiveSocketHasAnOwner) {
    struct Case {
        unsigned state;
        unsigned long inode;
        bool live;
    };
    const Case cases[] = {
        {TCP_ESTABLISHED, 4711, true}, {TCP_FIN_WAIT1, 4711, true}, {TCP_FIN_WAIT2, 4711, true},
        {TCP_ESTABLISHED, 0, false},   {TCP_FIN_WAIT2, 0, false},   {TCP_TIME_WAIT, 0, false},
        {TCP_TIME_WAIT, 4711, false},  {TCP_CLOSE, 4711, false},    {TCP_CLOSE_WAIT, 4711, false},
        {TCP_LISTEN, 4711, false},     {TCP_SYN_SENT, 4711, false}, {TCP_LAST_ACK, 4711, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " " + std::to_string(c.inode));
        EXPECT_EQ(_is_live(c.state, c.inode), c.live);
    }
}

TEST(SocketOwner, AClientThatClosedBeforeTheAcceptHasNoOwner) {
    LoopbackPair pair;  // only for its listening socket
    sockaddr_in address = LoopbackPair::own(pair.listener);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(client, "x", 1, MSG_NOSIGNAL), 1);
    const sockaddr_in client_end = LoopbackPair::own(client);
    ::close(client);  // no process holds it now, whatever state it is in
    const int accepted = ::accept4(pair.listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(peer_owner(accepted), std::nullopt);
    EXPECT_EQ(_owner_by_netlink(client_end, address), std::nullopt);
    EXPECT_EQ(_owner_by_proc_net_tcp(client_end, address), std::nullopt);
    ::close(accepted);
}

TEST(SocketOwner, AClientOverAnIpv4MappedAddressIsNamedByBothSources) {
    LoopbackPair pair;  // only for its listening socket
    const sockaddr_in server = LoopbackPair::own(pair.listener);
    const int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) GTEST_SKIP() << "no IPv6 sockets here";
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = server.sin_port;
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 0);
    sockaddr_in seen{};  // the client as the IPv4 side sees it
    socklen_t size = sizeof seen;
    const int accepted = ::accept4(pair.listener, reinterpret_cast<sockaddr*>(&seen), &size, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    const sockaddr_in local = LoopbackPair::own(accepted);
    EXPECT_EQ(peer_owner(accepted), ::getuid());
    EXPECT_EQ(_owner_by_netlink(seen, local), ::getuid());
    EXPECT_EQ(_owner_by_proc_net_tcp(seen, local), ::getuid());
    PeerOwners owners;
    EXPECT_EQ(owners.owner(seen, local), ::getuid());
    // and the client learns who answers, as the tool server does
    EXPECT_EQ(server_owner(client), ::getuid());
    ::close(accepted);
    ::close(client);
}

// --- who answers and who asks, where the kernel says little -------------------

sockaddr_in6 ipv6_loopback(std::uint16_t port_in_network_order) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = port_in_network_order;
    address.sin6_addr = in6addr_loopback;
    return address;
}

// A listening socket at [::1] on a free port, or -1 where this computer has no ::1.
int listen_ipv6(sockaddr_in6& address) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = ipv6_loopback(0);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return fd;
}

// The user a client may take as the one answering it: the accepted socket's,
// or, before the accept, the listener's, never a user the kernel reports for
// a socket no process holds (user 0 on kernels before 2025).
TEST(SocketOwner, TheAnsweringUserIsTheAcceptedSocketsOrTheListenersNeverASocketWithoutInode) {
    struct Case {
        const char* what;
        std::optional<SocketFacts> peer;
        std::optional<SocketFacts> listener;
        std::optional<uid_t> owner;
    };
    const SocketFacts listening{1000, TCP_LISTEN, 77};
    const Case cases[] = {
        {"accepted", SocketFacts{1000, TCP_ESTABLISHED, 42}, std::nullopt, uid_t{1000}},
        {"accepted, the listener another's", SocketFacts{1000, TCP_ESTABLISHED, 42}, SocketFacts{2000, TCP_LISTEN, 7},
         uid_t{1000}},
        {"waiting in the queue, old kernel", SocketFacts{0, TCP_ESTABLISHED, 0}, listening, uid_t{1000}},
        {"waiting, no listener found", SocketFacts{0, TCP_ESTABLISHED, 0}, std::nullopt, std::nullopt},
        {"waiting, a listener no process holds", SocketFacts{0, TCP_ESTABLISHED, 0}, SocketFacts{0, TCP_LISTEN, 0},
         std::nullopt},
        {"waiting, a socket that is no listener", SocketFacts{0, TCP_ESTABLISHED, 0},
         SocketFacts{1000, TCP_ESTABLISHED, 7}, std::nullopt},
        {"the kernel knows no such socket", std::nullopt, listening, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(_answering_owner(c.peer, c.listener), c.owner);
    }
}

TEST(SocketOwner, AListenerThatNeverAcceptsIsNamedByItsOwnUser) {
    // as root, the listener is nobody's: user 0 would be the wrong answer
    const bool root = ::getuid() == 0;
    const uid_t user = root ? uid_t{65534} : ::getuid();
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        (void)::write(ready[1], &address.sin_port, sizeof address.sin_port);
        char byte;
        (void)::read(done[0], &byte, 1);  // never accepts; holds the listener until told
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    in_port_t port = 0;
    ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = port;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(server_owner(client), user);
    ::close(client);
    ::close(ready[0]);
    ::close(done[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SocketOwner, AClientThatResetItsConnectionIsNobodysAtOnceWithoutReadingTheTables) {
    LoopbackPair pair;  // only for its listening socket
    const sockaddr_in server = LoopbackPair::own(pair.listener);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ::close(client);  // SO_LINGER 0: a reset, and the kernel forgets the socket
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int accepted = ::accept4(pair.listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    PeerOwners owners;
    EXPECT_EQ(owners.owner(peer, server), std::nullopt);
    EXPECT_EQ(owners._table_reads(), 0u) << "the kernel's answer is final";
    EXPECT_FALSE(owners._reading_tables());
    // and a live connection after it is still named
    const sockaddr_in client_end = LoopbackPair::own(pair.client);
    EXPECT_EQ(owners.owner(client_end, server), ::getuid());
    EXPECT_EQ(owners._table_reads(), 0u);
    ::close(accepted);
}

TEST(SocketOwner, WhereNetlinkIsRefusedOneReadOfTheTablesAnswersAWholeRound) {
    LoopbackPair a;
    LoopbackPair b;
    std::vector<SocketEnds> round(3);
    const sockaddr_in ends[][2] = {{LoopbackPair::own(a.client), LoopbackPair::own(a.accepted)},
                                   {LoopbackPair::own(b.client), LoopbackPair::own(b.accepted)}};
    for (std::size_t i = 0; i < 2; ++i) {
        std::memcpy(&round[i].peer, &ends[i][0], sizeof ends[i][0]);
        std::memcpy(&round[i].local, &ends[i][1], sizeof ends[i][1]);
    }
    sockaddr_in gone = ends[0][0];  // a connection that does not exist
    gone.sin_port = htons(static_cast<std::uint16_t>(ntohs(gone.sin_port) == 1 ? 2 : 1));
    std::memcpy(&round[2].peer, &gone, sizeof gone);
    std::memcpy(&round[2].local, &ends[0][1], sizeof ends[0][1]);
    PeerOwners owners;
    owners._refuse_netlink();
    const std::vector<std::optional<uid_t>> found = owners.owners(round);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], ::getuid());
    EXPECT_EQ(found[1], ::getuid());
    EXPECT_EQ(found[2], std::nullopt);
    EXPECT_EQ(owners._table_reads(), 1u);
}

TEST(SocketOwner, BothEndsOfAConnectionOverTheIpv6LoopbackAreNamed) {
    sockaddr_in6 server{};
    const int listener = listen_ipv6(server);
    if (listener < 0) GTEST_SKIP() << "no ::1 here";
    const int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
    EXPECT_EQ(server_owner(client), ::getuid()) << "not yet accepted: the listener's user";
    sockaddr_in6 peer{};
    socklen_t size = sizeof peer;
    const int accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(peer_owner(accepted), ::getuid());
    EXPECT_EQ(server_owner(client), ::getuid());
    PeerOwners owners;
    EXPECT_EQ(owners.owner(peer, server), ::getuid());
    owners._refuse_netlink();
    EXPECT_EQ(owners.owner(peer, server), ::getuid()) << "and from the tables";
    for (int fd : {client, accepted, listener}) ::close(fd);
}

// Connections that arrive while the loop is busy are each read as they are
// accepted, so none is made to give way before its request was looked at.
TEST(HttpServerBounds, ConnectionsArrivingTogetherAreEachReadBeforeAnyMayGiveWay) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    HttpServerOptions options;
    options.limits.connections = 2;
    options.lane = [](const IncomingRequest&) -> std::size_t { return 0; };  // all on the loop itself
    options.handler = [&entered, released](const IncomingRequest& request) -> std::optional<Answer> {
        if (request.path == "/block") {
            entered.set_value();
            released.wait();
        }
        return Answer{200, "text/plain", std::string(request.path), {}};
    };
    HttpServer server(0, std::move(options));
    std::thread loop([&server] { server.run(); });
    const auto open = [&server] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        timeval limit{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    };
    const auto send_text = [](int fd, const std::string& text) {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    };
    const auto read_all = [](int fd) {
        std::string raw;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        return raw;
    };

    const int idle = open();
    while (server.counts().open_connections < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int blocking = open();
    send_text(blocking, "GET /block HTTP/1.1\r\n\r\n");
    entered.get_future().wait();  // the loop is held: the next ones wait at the socket, whole
    std::vector<int> together;
    for (int i = 0; i < 3; ++i) {
        together.push_back(open());
        send_text(together.back(), "GET /n" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    }
    release.set_value();
    EXPECT_NE(read_all(blocking).find("/block"), std::string::npos);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(read_all(together[static_cast<std::size_t>(i)]).find("/n" + std::to_string(i)), std::string::npos)
            << i;
    }
    EXPECT_EQ(read_all(idle), "") << "the idle one gave way";
    server.stop();
    loop.join();
}

TEST(QueryParam, FindsTheFirstOfANameAndDecodesIt) {
    struct Case {
        const char* query;
        const char* name;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"coin=BTC", "coin", "BTC"},
        {"x=1&coin=ETH&coin=SOL", "coin", "ETH"},
        {"coin", "coin", ""},
        {"coin=", "coin", ""},
        {"co%69n=a%2Bb+c", "coin", "a+b c"},
        {"coin=%4", "coin", "%4"},
        {"coin=%zz", "coin", "%zz"},
        {"coins=BTC", "coin", std::nullopt},
        {"", "coin", std::nullopt},
        {"&&coin=HYPE&", "coin", "HYPE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(query_param(c.query, c.name), c.value);
    }
}

TEST(AnswerBytes, FramingAnswersWithoutASocket) {
    HttpServerOptions options;
    options.handler = [](const IncomingRequest& request) -> std::optional<Answer> {
        if (request.path == "/silent") return std::nullopt;
        if (request.path == "/throws") throw std::runtime_error("x");
        return Answer{200, "text/plain", std::string(request.method) + " " + std::string(request.query) + " [" +
                                             std::string(request.body) + "]", {{"X-Test", "1"}}};
    };
    struct Case {
        std::string request;
        std::optional<std::string> answer;
    };
    const std::string ok = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ";
    const Case cases[] = {
        {"GET /a?q=1 HTTP/1.1\r\n\r\n", ok + "10\r\nX-Test: 1\r\n\r\nGET q=1 []"},
        {"POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}extra", ok + "10\r\nX-Test: 1\r\n\r\nPOST  [{}]"},
        {"POST /a HTTP/1.1\r\nContent-Length: 9\r\n\r\nshort", ok + "13\r\nX-Test: 1\r\n\r\nPOST  [short]"},
        {"GET /silent HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET /throws HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\n", std::nullopt},
        {"PUT / HTTP/1.1\r\n\r\n",
         "HTTP/1.0 501 Not Implemented\r\nContent-Type: application/json\r\nContent-Length: 42\r\n\r\n"
         "{\"error\": \"Only GET and POST are served.\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(_answer_bytes(c.request, 4371, options), c.answer);
    }
}

// What a real server on 127.0.0.1 sends back for `request` from a client that
// then closes its sending side: the bytes, "" when it closes without an answer.
std::string served(HttpServerOptions options, const std::string& request) {
    HttpServer server(0, std::move(options));
    std::thread loop([&server] { server.run(); });
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ::shutdown(fd, SHUT_WR);
    std::string raw;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    server.stop();
    loop.join();
    return raw;
}

// The replay the fuzzer drives and the event loop hand a request to the same
// lane: a chosen lane that does not exist means the loop's own thread, and a
// request moved off it by RunOnLane goes to that lane or, when there is no
// such lane, to the last one.
TEST(AnswerBytes, TheReplayAndTheLoopRunAHandlerOnTheSameLane) {
    struct Case {
        const char* what;
        std::vector<std::size_t> lanes;
        std::size_t chosen;
        std::optional<std::size_t> moved;  // thrown as RunOnLane when the handler runs on lane 0
        std::optional<std::size_t> ran_on;  // the lane of the handler's answer; nothing: no answer
    };
    const Case cases[] = {
        // lanes that exist
        {"on the loop", {1, 1}, 0, std::nullopt, 0},
        {"on a lane", {1, 1}, 2, std::nullopt, 2},
        {"moved to a lane", {1, 1}, 0, 1, 1},
        // lanes that do not
        {"chosen beyond the lanes", {1, 1}, 3, std::nullopt, 0},
        {"chosen beyond the lanes, then moved", {1, 1}, 5, 1, 1},
        {"moved beyond the lanes", {1, 1}, 0, 7, 2},
        {"moved to lane 0", {1, 1}, 0, 0, 2},
        {"moved with no lane at all", {}, 0, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpServerOptions options;
        options.lanes = c.lanes;
        options.lane = [chosen = c.chosen](const IncomingRequest&) { return chosen; };
        options.handler = [moved = c.moved](const IncomingRequest& request) -> std::optional<Answer> {
            if (request.lane == 0 && moved) throw RunOnLane{*moved};
            return Answer{200, "text/plain", "lane " + std::to_string(request.lane), {}};
        };
        std::string expected;
        if (c.ran_on) {
            const std::string body = "lane " + std::to_string(*c.ran_on);
            expected = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        const std::string request = "GET /x HTTP/1.1\r\n\r\n";
        EXPECT_EQ(_answer_bytes(request, 4371, options).value_or(""), expected) << "the replay";
        EXPECT_EQ(served(options, request), expected) << "the loop";
    }
}

}  // namespace
}  // namespace varnel::http_server_test
