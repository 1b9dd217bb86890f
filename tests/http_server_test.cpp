// The HTTP layer on its own: who is asking, the query, and the framing steps
// as the fuzzer drives them (no socket).
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>

#include "platform/socket_owner.h"

namespace varnel {
namespace {

// A connected pair over 127.0.0.1: the client's socket and the accepted one.
struct LoopbackPair {
    int listener = -1;
    int client = -1;
    int accepted = -1;

    LoopbackPair() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves port 0, so bind takes any free port; getsockname below reads
        // the chosen port back into address before connect uses it.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 4), 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // connect completes into the listen backlog, so this accept returns at once without a
        // second thread.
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
    // Both ends belong to this process, so the peer of the accepted socket and both lookups must
    // name this process's user.
    EXPECT_EQ(peer_owner(pair.accepted), ::getuid());
    EXPECT_EQ(_owner_by_netlink(client, server), ::getuid());
    EXPECT_EQ(_owner_by_proc_net_tcp(client, server), ::getuid());
    // the server's own end is found the other way round
    EXPECT_EQ(_owner_by_netlink(server, client), ::getuid());

    // a connection that does not exist has no owner
    sockaddr_in nobody = client;
    // Port 1, or 2 if the client already sits on port 1, so the pair can never be the live
    // connection.
    nobody.sin_port = htons(static_cast<std::uint16_t>(ntohs(client.sin_port) == 1 ? 2 : 1));
    EXPECT_EQ(_owner_by_netlink(nobody, server), std::nullopt);
    EXPECT_EQ(_owner_by_proc_net_tcp(nobody, server), std::nullopt);
    // not a TCP socket over IPv4
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // A pipe is not a TCP socket over IPv4, so peer_owner answers with no owner rather than
    // failing.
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
        // The group is dropped before the user because once the uid is no longer root setgid would
        // be refused; exit codes 2 and 3 tell these setup failures apart in the status checked at
        // the end.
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
    // The parent waits for the child's byte so the accept below finds a connection already made by
    // the other user.
    ASSERT_EQ(::read(connected[0], &byte, 1), 1);
    const int accepted = ::accept4(pair.listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_EQ(peer_owner(accepted), uid_t{65534});
    ::close(accepted);
    ::close(connected[0]);
    ::close(done[1]);
    // The closes above release the child: with its own write end of done closed earlier, its read
    // then sees end of file and it exits 0.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(QueryParam, FindsTheFirstOfANameAndDecodesIt) {
    struct Case {
        const char* query;
        const char* name;
        std::optional<std::string> value;
    };
    // Only the first exact name counts ("coins" is not coin), the name itself is percent-decoded,
    // "+" becomes a space, a malformed escape such as %4 or %zz stays as written, and empty
    // segments between ampersands are skipped.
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
    // Content-Length counts the handler's text: "GET q=1 []" is 10 bytes, and "POST  [short]" is
    // 13, with two spaces for the empty query.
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
        // Each answer here is HTTP/1.0 though the requests say 1.1; a body past its Content-Length
        // is dropped, a shorter one is passed on as received, and unfinished headers, a silent
        // handler and a throwing handler all yield no bytes.
        EXPECT_EQ(_answer_bytes(c.request, 4371, options), c.answer);
    }
}

}  // namespace
}  // namespace varnel
