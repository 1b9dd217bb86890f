/*
 * Tests the local HTTP service end to end over real loopback sockets, checking status lines,
 * headers, bodies, the files saved under the home folder and the service's counters. A small raw
 * client (connect_to, send_all, finish, exchange) writes exact bytes, half-closes the connection,
 * reads until the server closes it, and parse_reply splits what came back into a Reply. The
 * ServerTest fixture clears the home folder before each test and starts a server::Service on a
 * kernel-chosen port the first time a test asks for the port, or earlier through start() with
 * Options carrying extra routes, limits, a lock wait or an owner. Tests create busy states by
 * holding the desk lock directly or by blocking their own routes on promises, then check which
 * requests wait, which are refused and which are still served. The derived fixtures add a FakeHttp
 * exchange so the plan and send routes can run, and the tests that switch users fork a child as
 * "nobody" and skip unless run as root.
 */
#include "service/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "records/journal.h"
#include "records/stops.h"
#include "records/store.h"
#include "support.h"
#include "trade/session.h"
#include "trade/wallet_guard.h"

namespace varnel::server_test {
namespace {
namespace fs = std::filesystem;

// --- the slot and the lock, as a route sees them ---------------------------------

Json slot() {
    // Holds the desk lock for this scope so the read cannot overlap a route that is writing the
    // slot; the return type is a plain Json, so the caller gets a value made while the lock is
    // held and can inspect it after the lock is released.
    const session::DeskLockHold held;
    return session::LAST();
}

// Empties the slot under the same lock; the plan and send fixtures call this in SetUp so that
// every test there starts with no proposal in the slot.
void clear_slot() {
    const session::DeskLockHold held;
    session::LAST() = Json::object();
}

// Whether the desk lock is free now: taken and let go at once if it is.
bool lock_is_free() {
    // try_lock rather than lock, so the probe never blocks the test; when it succeeds the lock is
    // released at once and the probe leaves the state as it found it. The answer can change right
    // after it is returned, so tests only ask it while a route is known to hold the lock or known
    // to be done.
    if (!session::desk_lock().try_lock()) return false;
    session::desk_lock().unlock();
    return true;
}

// --- a raw HTTP client: exactly the bytes we send, whatever the server says ---

struct Reply {
    bool answered = false;  // false: the connection closed without a byte
    std::string status_line;
    // The three-digit code from the status line, or 0 when no complete head arrived.
    int status = 0;
    // Filled by parse_reply, which lowers each name, so lookups through header() must use
    // lower-case names such as "content-length".
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // Gives the empty string for an absent header, so a test can compare an expected value
    // directly without first checking that the header is present.
    [[nodiscard]] std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
    // Throws when the body is not JSON, which fails the calling test with the parser's exception
    // rather than a silent default.
    [[nodiscard]] Json json() const { return Json::parse(body); }
    // Expects the body to be an object with an "error" string; at() throws when the member is
    // absent, so a reply without an error sentence fails the test loudly.
    [[nodiscard]] std::string error() const { return json().at("error").get<std::string>(); }
};

// Splits raw bytes at the first blank line: the head gives the status line and headers, and
// everything after it is the body, taken as is without checking it against Content-Length (tests
// compare that themselves).
Reply parse_reply(const std::string& raw) {
    Reply reply;
    // Any byte at all counts as an answer, even when the head never ends; tests use this to tell a
    // connection closed in silence from one that got a partial or full reply.
    reply.answered = !raw.empty();
    const std::size_t end = raw.find("\r\n\r\n");
    // Without the CRLF CRLF that ends the head, only answered is set; status stays 0 and
    // status_line, headers and body stay empty.
    if (end == std::string::npos) return reply;
    // The separator is four bytes long, so the body starts four bytes after where it was found.
    reply.body = raw.substr(end + 4);
    std::string_view head(raw.data(), end);
    const std::size_t first = head.find("\r\n");
    reply.status_line = std::string(head.substr(0, first));
    // The code sits after the nine characters of "HTTP/1.0 ": for "HTTP/1.0 200 OK" the three
    // characters starting at index 9 are "200", which atoi turns into 200.
    reply.status = std::atoi(reply.status_line.substr(9, 3).c_str());
    // Drops the status line and its CRLF; when the head holds only the status line there is no
    // CRLF and the whole view is emptied, so the header loop does not run.
    head.remove_prefix(first == std::string_view::npos ? head.size() : first + 2);
    // Each pass takes one header line and removes it and its CRLF; the last line has no CRLF and
    // is taken to the end of the view.
    while (!head.empty()) {
        const std::size_t eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
        const std::size_t colon = line.find(':');
        std::string name(line.substr(0, colon));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Assumes one space after the colon: for "Content-Length: 22" the name is everything
        // before the colon, lowered to "content-length", and the value starts two characters past
        // the colon, giving "22". A repeated header keeps only its last value.
        reply.headers[name] = std::string(line.substr(colon + 2));
    }
    return reply;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void; a failed connect is recorded as a test failure and the descriptor is still returned.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Always the IPv4 loopback; the IPv6 tests build their own addresses through raw_connect6.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval limit{60, 0};  // a hung server fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    // send may take fewer bytes than asked, so the loop resumes from the count already sent until
    // all of the view is out.
    for (std::size_t sent = 0; sent < bytes.size();) {
        // MSG_NOSIGNAL makes a write to a connection the server has already closed return an error
        // instead of raising SIGPIPE, which would kill the whole test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // On an error or a zero-byte send the rest is dropped; the test then judges whatever the
        // server answered to the part that arrived.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
}

// Ends the sending side, reads until the server closes, and closes.
Reply finish(int fd) {
    ::shutdown(fd, SHUT_WR);
    // Everything received is collected before parsing, because the server marks the end of its
    // answer only by closing the connection.
    std::string raw;
    char buffer[65536];
    // Reads until recv returns 0 (the server closed) or fails; a failure includes the 60-second
    // receive limit set in connect_to, which ends a hung exchange with whatever bytes had arrived.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return parse_reply(raw);
}

// Sends the bytes, ends the sending side and reads until the server closes.
Reply exchange(std::uint16_t port, const std::string& request) {
    // Each call opens a fresh connection, sends one request and waits for the close, matching the
    // one-answer-per-connection HTTP/1.0 replies the tests expect.
    const int fd = connect_to(port);
    send_all(fd, request);
    return finish(fd);
}

// Waits for a condition that the server reaches on its own, however long it
// takes on a loaded machine (ctest's time-out ends a test that never gets there).
template <class Condition>
void wait_until(Condition done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// On Linux each thread of a process has one entry under /proc/self/task, so the count includes the
// test's own threads as well as the service's.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Builds the request line with HTTP/1.1, then the caller's header lines (each must end in CRLF),
// then the empty line and the body. For example request("GET", "/x") gives "GET /x
// HTTP/1.1\r\n\r\n".
std::string request(std::string_view method, std::string_view target, std::string_view headers = "",
                    std::string_view body = "") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers) + "\r\n" +
           std::string(body);
}

// The header lines for a JSON body of the given size: for "{}" this gives "Content-Type:
// application/json\r\nContent-Length: 2\r\n".
std::string with_length(std::string_view body) {
    return "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
}

// --- the service under test ------------------------------------------------

class ServerTest : public ::testing::Test {
protected:
    // Every test starts from an empty home folder, so files such as config.toml exist only if a
    // request in this test wrote them.
    void SetUp() override { testing::clear_home(); }

    // Port 0 lets the kernel choose a free port; tests read the chosen one back through port().
    // Tests that need Options call this before anything asks for the port.
    void start(server::Options options = {}) {
        service_ = std::make_unique<server::Service>(0, std::move(options));
        service_->start();
    }
    // Starts the service with default options on first use, so tests that only make requests never
    // need to call start().
    std::uint16_t port() {
        if (!service_) start();
        return service_->port();
    }
    Reply get(std::string_view target, std::string_view headers = "") {
        return exchange(port(), request("GET", target, headers));
    }
    Reply post(std::string_view path, std::string_view body, std::string_view headers = "") {
        // Adds Content-Type and a Content-Length matching the body after any headers the caller
        // gives.
        return exchange(port(), request("POST", path, std::string(headers) + with_length(body), body));
    }
    // Serialises the record with dump_line and posts it as the body.
    Reply post_json(std::string_view path, const Json& body) { return post(path, dump_line(body)); }

    static fs::path config_file() { return store::HOME() / "config.toml"; }
    static fs::path secrets_file() { return store::HOME() / "secrets.json"; }
    // The sample configuration under the project root; the first state request in a test writes a
    // config equal to it, as the empty-settings test checks.
    static std::string example_text() { return read_file(store::ROOT() / "config.example.toml"); }

    // Owns the running service for the test's length; it is destroyed with the fixture, which
    // stops the service as the stopping test shows.
    std::unique_ptr<server::Service> service_;
};

// --- the frame: answers, routes, methods ------------------------------------

TEST_F(ServerTest, AnswersAreHttp10JsonWithExactLength) {
    // The first request starts the service with default options.
    const Reply reply = get("/api/state");
    EXPECT_EQ(reply.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
    // rfind with position 0 is a prefix check: the body must begin with these members in this
    // order, with ", " after each colon and comma, which pins the answer's exact layout.
    EXPECT_EQ(reply.body.rfind(R"({"name": "Varnel", "ticker": "$VARNEL", "network": "testnet", )", 0), 0u);
    const Json state = reply.json();
    std::vector<std::string> keys;
    // Collects the keys in the order the parsed record holds them, so the comparison checks the
    // member order of the answer and not only which members exist.
    for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "ticker", "network", "account_set", "api_key_set", "model",
                                              "guardrails", "stops", "journal"}));
    EXPECT_EQ(state["name"], "Varnel");
    EXPECT_EQ(state["ticker"], "$VARNEL");
    EXPECT_EQ(state["network"], "testnet");
    EXPECT_EQ(state["guardrails"]["max_leverage"], 3);
    EXPECT_EQ(state["stops"], Json::array());
}

TEST_F(ServerTest, GetRoutesMatchThePathExactly) {
    struct Case {
        const char* target;
        int status;
        const char* file;  // the page file served, or nullptr
        const char* content_type;
    };
    // Each row gives a target, its status, the page file expected (nullptr for JSON answers) and
    // the Content-Type header.
    const Case cases[] = {
        // page files, query and fragment dropped
        {"/", 200, "index.html", "text/html; charset=utf-8"},
        {"/index.html", 200, "index.html", "text/html; charset=utf-8"},
        {"/styles.css", 200, "styles.css", "text/css"},
        {"/app.js", 200, "app.js", "text/javascript"},
        {"/app.js?v=2", 200, "app.js", "text/javascript"},
        {"/api/state?x=1", 200, nullptr, "application/json"},
        {"/api/state#top", 200, nullptr, "application/json"},
        // no trailing-slash folding, no case folding, no decoding, nothing else
        {"/api/state/", 404, nullptr, "application/json"},
        {"/API/state", 404, nullptr, "application/json"},
        {"/favicon.ico", 404, nullptr, "application/json"},
        {"/%61pp.js", 404, nullptr, "application/json"},
        {"/web/index.html", 404, nullptr, "application/json"},
        {"/../config.toml", 404, nullptr, "application/json"},
        {"/api/model", 404, nullptr, "application/json"},
    };
    for (const Case& c : cases) {
        // Names the target in any failure inside this iteration, since the same assertions run for
        // every row.
        SCOPED_TRACE(c.target);
        const Reply reply = get(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("content-type"), c.content_type);
        if (c.file) {
            // A page answer must be the file's bytes unchanged from the web folder.
            EXPECT_EQ(reply.body, read_file(server::WEB() / c.file));
            // only this service's own scripts, styles and connections; never framed
            EXPECT_EQ(reply.header("content-security-policy"),
                      "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                      "img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'self'; "
                      "frame-ancestors 'none'");
            EXPECT_EQ(reply.header("x-frame-options"), "DENY");
            EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        } else if (c.status == 404) {
            EXPECT_EQ(reply.error(), "not found");
        } else {
            EXPECT_EQ(reply.json()["name"], "Varnel");
        }
    }
}

TEST_F(ServerTest, ApiAnswersCarryOnlyTypeAndLength) {
    make_folder(store::HOME());
    const Reply state = get("/api/state");
    // Exactly two headers, Content-Type and Content-Length: the security headers of the page files
    // are not sent on API answers.
    EXPECT_EQ(state.headers.size(), 2u);
    // 22 is the length of the body {"error": "not found"}: seven characters for the quoted key,
    // one colon, one space, eleven for the quoted value and the two braces.
    const std::string raw_404 = "HTTP/1.0 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 22\r\n\r\n"
                                "{\"error\": \"not found\"}";
    const Reply missing = get("/favicon.ico");
    // Rebuilds the head from the parsed pieces; because parse_reply lowers header names, this
    // checks the status line, the header values, their order as written here and the body byte for
    // byte.
    EXPECT_EQ(missing.status_line + "\r\nContent-Type: " + missing.header("content-type") +
                  "\r\nContent-Length: " + missing.header("content-length") + "\r\n\r\n" + missing.body,
              raw_404);
    EXPECT_EQ(missing.headers.size(), 2u);
}

TEST_F(ServerTest, GetRoutesReadTheirQueryAndMayGoWithoutTheLock) {
    server::Options options;
    // Lock::none marks a route that runs without the desk lock; the lambda returns the raw query,
    // the decoded coin parameter (null when absent) and the request body.
    options.routes.get["/test/echo"] = {[](const server::Request& r) -> Json {
        Json answer = Json::object();
        answer["query"] = std::string(r.query);
        // The value param() returns is tested and then dereferenced, and is empty when the query
        // has no such name.
        answer["coin"] = r.param("coin") ? Json(*r.param("coin")) : Json(nullptr);
        answer["body"] = r.body;
        return answer;
    }, server::Lock::none};
    options.routes.get["/test/fails"] = {[](const server::Request&) -> Json {
        throw std::invalid_argument("Name a market.");
    }, server::Lock::none};
    start(std::move(options));

    // The fragment after # is dropped and the raw query kept, while the coin parameter is decoded:
    // %54 becomes T and + becomes a space, giving "BTC x". The Content-Length header is sent
    // without a body, which a GET never reads.
    const Json echo = get("/test/echo?x=1&coin=B%54C+x#top", "Content-Length: 5\r\n").json();
    EXPECT_EQ(echo["query"], "x=1&coin=B%54C+x");
    EXPECT_EQ(echo["coin"], "BTC x");
    EXPECT_EQ(echo["body"], Json::object()) << "a GET body is never read";
    EXPECT_EQ(get("/test/echo").json()["coin"], nullptr);
    // a failing GET route of its own answers 400, unlike the state record
    EXPECT_EQ(get("/test/fails").status, 400);
    EXPECT_EQ(get("/test/fails").error(), "Name a market.");
    // a route without the lock runs while another holds it
    const session::DeskLockHold held;
    EXPECT_EQ(get("/test/echo?coin=ETH").json()["coin"], "ETH");
}

TEST_F(ServerTest, OnlyGetAndPostHaveRoutes) {
    // Lower-case "get" is included because methods are matched with their case; each of these must
    // be 501 on both a page path and an API path.
    for (const char* method : {"HEAD", "PUT", "DELETE", "OPTIONS", "PATCH", "get"}) {
        for (const char* path : {"/", "/api/model"}) {
            SCOPED_TRACE(std::string(method) + " " + path);
            // A body that would switch the network if any route ran, so the config file's absence
            // below proves none did.
            const std::string body = R"({"network": "mainnet"})";
            const Reply reply = exchange(port(), request(method, path, with_length(body), body));
            EXPECT_EQ(reply.status, 501);
        }
    }
    // no route ran: the configuration was never written
    EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(ServerTest, MalformedRequestsAreRefusedAndServingGoesOn) {
    // A request line without a target and version is a 400, and a header line without a colon is
    // also a 400.
    EXPECT_EQ(exchange(port(), "NONSENSE\r\n\r\n").status, 400);
    EXPECT_EQ(exchange(port(), "GET / HTTP/1.1\r\nBad Header Line\r\n\r\n").status, 400);
    // A 20000-character target makes the head too large, which is answered with 431.
    EXPECT_EQ(exchange(port(), "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n").status, 431);
    EXPECT_FALSE(exchange(port(), "GET / HTTP/1.1\r\n").answered);  // closed before the head ended
    // After each malformed request the service still answers a normal one on a new connection.
    EXPECT_EQ(get("/api/state").status, 200);
}

// --- POST bodies and the error mapping --------------------------------------

constexpr const char* LENGTH_REQUIRED =
    "Varnel reads a request body only when Content-Length gives its length; send it without Transfer-Encoding.";
// The sentence for a POST whose Content-Length is absent, empty or not a plain whole number.
constexpr const char* LENGTH_MISSING =
    "A POST must give its body's length in bytes as a whole number in Content-Length; nothing was done.";

TEST_F(ServerTest, PostBodyRules) {
    struct Case {
        const char* what;
        std::string headers;
        std::string body;
        int status;
        const char* error;  // expected error text, or nullptr
    };
    // Each row gives the headers and body sent to POST /api/model, the status expected and the
    // error sentence, or nullptr when the settings are saved and the state record comes back.
    const Case cases[] = {
        // an empty body, said so: acts on the empty object
        {"zero", "Content-Length: 0\r\n", "", 200, nullptr},
        {"spaced", "Content-Length:  2 \r\n", "{}", 200, nullptr},
        {"client closes early", "Content-Length: 40\r\n", "{}", 200, nullptr},
        // a length left open is never guessed: no route runs
        {"no Content-Length", "", "", 411, LENGTH_MISSING},
        {"no Content-Length, a body", "", "{}", 411, LENGTH_MISSING},
        {"empty Content-Length", "Content-Length:\r\n", "", 411, LENGTH_MISSING},
        {"negative", "Content-Length: -5\r\n", "[not json", 411, LENGTH_MISSING},
        {"signed", "Content-Length:  +2 \r\n", "{}", 411, LENGTH_MISSING},
        {"empty text counts as {}", "Content-Length: 3\r\n", "", 200, nullptr},
        // a body in chunks is never read, so no route runs on it
        {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\n[1,2]\r\n0\r\n\r\n", 411, LENGTH_REQUIRED},
        {"chunked beside a length", "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", "{}", 411,
         LENGTH_REQUIRED},
        // lengths that are not whole numbers
        {"letters", "Content-Length: abc\r\n", "{}", 411, LENGTH_MISSING},
        {"decimal", "Content-Length: 1.5\r\n", "{}", 411, LENGTH_MISSING},
        {"sign only", "Content-Length: -\r\n", "{}", 411, LENGTH_MISSING},
        {"hexadecimal", "Content-Length: 0x2\r\n", "{}", 411, LENGTH_MISSING},
        // bodies that are not UTF-8 JSON
        {"invalid UTF-8", with_length("{\"a\": \"\xff\"}"), "{\"a\": \"\xff\"}", 400,
         "The request body is not valid UTF-8 text."},
        {"invalid JSON", with_length("{bad"), "{bad", 400, "The request body is not valid JSON."},
        {"white space only", with_length("  "), "  ", 400, "The request body is not valid JSON."},
        {"number beyond the double range", with_length(R"({"model": 1e400})"), R"({"model": 1e400})", 400,
         "The request body is not valid JSON."},
        {"byte order mark", with_length("\xef\xbb\xbf{}"), "\xef\xbb\xbf{}", 400, "The request body is not valid JSON."},
        {"nested too deeply", with_length(std::string(5000, '[') + std::string(5000, ']')),
         std::string(5000, '[') + std::string(5000, ']'), 400,
         "The request body is nested too deeply."},
        // JSON that is not a record reaches the route, which refuses it
        {"list", with_length("[1]"), "[1]", 400, "The settings must be a JSON object."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per row, so the config file's absence after a refused row is not hidden by a
        // save from an earlier row.
        testing::clear_home();
        // Sends the bytes exactly as the row gives them; post() is not used because it would add
        // its own Content-Length.
        const Reply reply = exchange(port(), request("POST", "/api/model", c.headers, c.body));
        EXPECT_EQ(reply.status, c.status);
        if (c.error) {
            EXPECT_EQ(reply.error(), c.error);
            // Every refused row must leave no config file, showing that no route wrote anything.
            EXPECT_FALSE(fs::exists(config_file())) << "nothing may be saved";
        } else {
            EXPECT_EQ(reply.json()["name"], "Varnel");
        }
    }
}

TEST_F(ServerTest, OversizedBodiesAre413) {
    // 1048577 is one byte more than 1 MiB (1024 × 1024 = 1048576); the second length has more
    // digits than a 64-bit number holds and must still be 413, not 411.
    for (const char* length : {"1048577", "99999999999999999999999"}) {
        SCOPED_TRACE(length);
        const Reply reply =
            exchange(port(), request("POST", "/api/model", std::string("Content-Length: ") + length + "\r\n", "{}"));
        EXPECT_EQ(reply.status, 413);
        EXPECT_EQ(reply.error(), "The request body is larger than 1 MiB.");
    }
    // exactly the limit is read (and here refused as JSON, not as too large)
    const std::string body(1024 * 1024, ' ');
    EXPECT_EQ(post("/api/model", body).status, 400);
}

TEST_F(ServerTest, UnknownPostPathsReadTheBodyFirst) {
    // An unknown POST path is 404 only after its body has been read and parsed, so the malformed
    // body below is a 400 instead.
    EXPECT_EQ(post("/api/nothing", "").status, 404);
    EXPECT_EQ(post("/api/nothing", "").error(), "not found");
    EXPECT_EQ(post("/API/model", "").status, 404);  // paths match exactly
    EXPECT_EQ(post("/api/nothing", "{bad").status, 400);
    // A trailing slash is not folded, so "/api/model/" names no route.
    EXPECT_EQ(post("/api/model/", "{}").status, 404);
}

TEST_F(ServerTest, RouteFailuresAre400WithTheirSentence) {
    server::Options options;
    // Each route throws or fails in one way, so the tests below can check the sentence each kind
    // of failure produces.
    options.routes.post["/test/not-ready"] = {[](const server::Request&) -> Json {
        throw NotReady("No key. Nothing was sent.");
    }};
    options.routes.post["/test/runtime"] = {[](const server::Request&) -> Json { throw std::runtime_error("Disk full."); }};
    options.routes.post["/test/json"] = {[](const server::Request& r) -> Json { return r.body.at("missing"); }};
    options.routes.post["/test/json-kind"] = {[](const server::Request& r) -> Json {
        return r.body.at("n").get<std::string>();
    }};
    options.routes.post["/test/json-text"] = {[](const server::Request&) -> Json { return Json::parse("{oops"); }};
    // Throwing something that is not an exception at all still gives a 400 with a generic
    // sentence.
    options.routes.post["/test/other"] = {[](const server::Request&) -> Json { throw 42; }};
    options.routes.post["/test/echo"] = {[](const server::Request& r) -> Json { return r.body; }};
    start(std::move(options));

    EXPECT_EQ(post("/test/not-ready", "").error(), "No key. Nothing was sent.");
    EXPECT_EQ(post("/test/runtime", "").error(), "Disk full.");
    // the JSON library's own texts never reach the page
    EXPECT_EQ(post("/test/json", "{}").status, 400);
    EXPECT_EQ(post("/test/json", "{}").error(), "The request or one of Varnel's files holds a value of the wrong kind.");
    EXPECT_EQ(post("/test/json-kind", R"({"n": 1})").error(),
              "The request or one of Varnel's files holds a value of the wrong kind.");
    EXPECT_EQ(post("/test/json-text", "").error(), "Some text that should be JSON could not be read.");
    EXPECT_EQ(post("/test/other", "").error(), "The request failed.");
    // answers are one-line ASCII JSON in the record's order
    const Reply echo = post("/test/echo", "{\"z\": \"caf\xc3\xa9 \xf0\x9f\x98\x80\", \"a\": 2.0, \"n\": 3}");
    EXPECT_EQ(echo.status, 200);
    EXPECT_EQ(echo.body, R"({"z": "caf\u00e9 \ud83d\ude00", "a": 2.0, "n": 3})");
}

TEST_F(ServerTest, RemovingAHiddenStopThatDoesNotExistIs404AndChangesNothing) {
    const std::string kept = R"([{"id": "aaaa0001", "coin": "BTC"}])";
    // One stop is on file before any request, so the test can show the unmatched removals leave it
    // byte for byte.
    replace_file(stops::file(), kept);
    const Reply missing = post_json("/api/stops/remove", Json::parse(R"({"id": "1f2e3d4c"})"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.error(), "No hidden stop has the id 1f2e3d4c.");
    // what the request names is quoted printable and short
    const Reply odd = post_json("/api/stops/remove", Json{{"id", "x\ny" + std::string(300, 'z')}});
    EXPECT_EQ(odd.status, 404);
    EXPECT_TRUE(odd.error().starts_with("No hidden stop has the id x?yzzz")) << odd.error();
    EXPECT_LT(odd.error().size(), 260u);
    EXPECT_EQ(read_file(stops::file()), kept) << "nothing saved";
    // Removing the id that does exist answers with the stops that remain, here none.
    const Reply removed = post_json("/api/stops/remove", Json::parse(R"({"id": "aaaa0001"})"));
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.json(), Json::array());
}

// --- refusing other sites -----------------------------------------------------

TEST_F(ServerTest, RequestsFromOtherSitesAre403BeforeAnythingRuns) {
    const std::string own = "127.0.0.1:" + std::to_string(port());
    // A port one below ours (or 2 when ours is 1), so it differs from ours in every case.
    const std::string other_port = "127.0.0.1:" + std::to_string(port() == 1 ? 2 : port() - 1);
    struct Case {
        const char* method;
        std::string headers;
        int status;
    };
    // Rows for a foreign Host, a second Host after our own, foreign Origins and fetch metadata
    // naming another site; GETs are checked on the state record, POSTs on /api/model.
    const Case cases[] = {
        // a DNS name rebound to the loopback, or another port, is not our host
        {"GET", "Host: evil.example\r\n", 403},
        {"GET", "Host: evil.example:" + std::to_string(port()) + "\r\n", 403},
        {"GET", "Host: " + other_port + "\r\n", 403},
        {"POST", "Host: evil.example\r\n", 403},
        {"GET", "Host: " + own + "\r\nHost: evil.example\r\n", 403},
        // our own names pass
        {"GET", "Host: " + own + "\r\n", 200},
        {"GET", "Host: localhost:" + std::to_string(port()) + "\r\n", 200},
        {"GET", "Host: [::1]:" + std::to_string(port()) + "\r\n", 200},
        {"POST", "Host: LOCALHOST:" + std::to_string(port()) + "\r\n", 200},
        // POSTs from another origin
        {"POST", "Origin: http://evil.example\r\n", 403},
        {"POST", "Origin: null\r\n", 403},
        {"POST", "Origin: https://" + own + "\r\n", 403},
        {"POST", "Origin: http://" + other_port + "\r\n", 403},
        {"POST", "Origin: http://" + own + "\r\n", 200},
        {"POST", "Origin: http://localhost:" + std::to_string(port()) + "\r\n", 200},
        // fetch metadata: only our own page or the person typing
        {"POST", "Sec-Fetch-Site: cross-site\r\n", 403},
        {"POST", "Sec-Fetch-Site: same-site\r\n", 403},
        {"POST", "Sec-Fetch-Site: same-origin\r\n", 200},
        {"POST", "Sec-Fetch-Site: none\r\n", 200},
        {"POST", "Host: " + own + "\r\nOrigin: http://" + own + "\r\nSec-Fetch-Site: same-origin\r\n", 200},
        // GET may be asked from anywhere; the browser keeps the answer from other sites
        {"GET", "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.headers);
        testing::clear_home();
        // A body that would switch the network and set a check URL if a route ran, so the config
        // file's absence on a 403 shows nothing ran.
        const std::string body = R"({"network": "mainnet", "check_base_url": "http://evil.example"})";
        const std::string target = std::string(c.method) == "GET" ? "/api/state" : "/api/model";
        const Reply reply = exchange(port(), request(c.method, target, c.headers + with_length(body), body));
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 403) {
            EXPECT_FALSE(reply.error().empty());
            // Only 403 rows are checked for the config file; an allowed POST saves it, and the
            // next row clears the home folder first.
            EXPECT_FALSE(fs::exists(config_file())) << "no route may run";
        }
    }
}

// --- the lock and GET failures -------------------------------------------------

TEST_F(ServerTest, ASlowRouteHoldsTheLockButNotThePageFiles) {
    std::promise<void> entered;
    std::promise<void> release;
    // A shared_future can be copied into the route's lambda, so the route can wait on release
    // while the test keeps the promise to set.
    std::shared_future<void> released = release.get_future().share();
    server::Options options;
    // The route takes the desk lock by default; it reports that it has started and then waits
    // until the test releases it.
    options.routes.post["/test/slow"] = {[&entered, released](const server::Request&) -> Json {
        entered.set_value();
        released.wait();
        return Json{{"done", true}};
    }};
    start(std::move(options));

    // Runs the slow POST on another thread so this thread can make requests while the route holds
    // the lock.
    auto slow = std::async(std::launch::async, [this] { return post("/test/slow", ""); });
    // Once the route has begun it holds the desk lock, so everything below runs while the lock is
    // taken.
    entered.get_future().wait();
    EXPECT_EQ(get("/app.js").status, 200);
    EXPECT_EQ(get("/favicon.ico").status, 404);
    // The lock is held by the blocked route, showing the page answers above were served without
    // it.
    EXPECT_FALSE(lock_is_free());
    release.set_value();
    EXPECT_EQ(slow.get().json()["done"], true);
    // The route's return released the lock, so the probe can take it again.
    EXPECT_TRUE(lock_is_free()) << "released after the route";
}

TEST_F(ServerTest, FailedGetsCloseWithoutAnAnswerAndServingGoesOn) {
    server::Options options;
    // A web folder that does not exist, so serving any page file fails.
    options.web = store::HOME() / "no-such-web-folder";
    start(std::move(options));

    ::testing::internal::CaptureStderr();
    const Reply missing = get("/index.html");
    const std::string report = ::testing::internal::GetCapturedStderr();
    // The failed page read closes the connection with no answer and writes exactly one line to
    // stderr naming the request.
    EXPECT_FALSE(missing.answered);
    EXPECT_NE(report.find("GET /index.html"), std::string::npos);
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
    EXPECT_EQ(get("/api/state").status, 200);

    // a state record that cannot be built: secrets.json is not a record
    replace_file(secrets_file(), "[\"a-secret-key\"]");
    ::testing::internal::CaptureStderr();
    const Reply broken = get("/api/state");
    const std::string state_report = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(broken.answered);
    // The stderr report of that failure must not contain the text stored in the secrets file.
    EXPECT_EQ(state_report.find("a-secret-key"), std::string::npos);
    // the lock was released and the service goes on
    replace_file(secrets_file(), "{}");
    EXPECT_EQ(get("/api/state").status, 200);
}

// --- bounds: connections, threads, memory, the lock, other users ----------------

TEST_F(ServerTest, AtTheConnectionBoundIdleConnectionsGiveWayWithoutNewThreads) {
    server::Options options;
    // At most four connections are served at once.
    options.limits.connections = 4;
    start(std::move(options));
    ASSERT_EQ(get("/api/state").status, 200);
    // Counted after one request, so any threads the service makes at start are already in the
    // baseline.
    const std::size_t threads = thread_count();

    std::vector<int> idle;
    // Four connections that send nothing, filling all four places.
    for (int i = 0; i < 4; ++i) idle.push_back(connect_to(port()));
    // Waits until the service has taken all four in, so the requests below find it at its bound.
    wait_until([&] { return service_->counts().open_connections == 4; });
    // the first of these comes in only because an idle one is closed to make room
    for (int i = 0; i < 20; ++i) EXPECT_EQ(get("/api/state").status, 200);
    // Every idle connection was closed by the server without an answer.
    for (int fd : idle) EXPECT_FALSE(finish(fd).answered);
    // The peak never went above the bound of four.
    EXPECT_EQ(service_->counts().most_connections, 4u);
    // Serving twenty more connections made no thread beyond the baseline.
    EXPECT_EQ(thread_count(), threads) << "no thread is made per connection";
}

TEST_F(ServerTest, AtTheConnectionBoundBusyConnectionsMakeTheRestWaitAtTheSocket) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> entered{0};
    server::Options options;
    options.limits.connections = 4;
    // A Lock::none route, so all four can run at once and hold all four places.
    options.routes.post["/test/slow"] = {[&entered, released](const server::Request&) -> Json {
        ++entered;
        released.wait();
        return Json{{"done", true}};
    }, server::Lock::none};
    start(std::move(options));

    std::vector<std::future<Reply>> slow;
    for (int i = 0; i < 4; ++i) slow.push_back(std::async(std::launch::async, [this] { return post("/test/slow", ""); }));
    // All four places are now held by routes that are waiting.
    wait_until([&] { return entered.load() == 4; });
    // The service takes no fifth connection, so this one waits in the kernel's listen queue with
    // its request already sent.
    const int waiting = connect_to(port());  // queued by the kernel
    send_all(waiting, request("GET", "/api/state"));
    // Still four open: the waiting connection is not counted until the service takes it.
    EXPECT_EQ(service_->counts().open_connections, 4u);
    release.set_value();
    for (auto& reply : slow) EXPECT_EQ(reply.get().json()["done"], true);
    // Once the busy routes finish, the queued connection is taken and answered normally.
    EXPECT_EQ(finish(waiting).status, 200);
    EXPECT_EQ(service_->counts().most_connections, 4u);
}

TEST_F(ServerTest, BeyondTheQueueOfALaneRequestsAre503AtOnce) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server::Options options;
    // A ten-minute lock wait, so requests refused below are refused for the queue bound and not
    // for a timeout.
    options.lock_wait = std::chrono::minutes(10);
    // At most two requests may queue for the locked lane.
    options.limits.lane_queue = 2;
    options.routes.post["/test/slow"] = {[&entered, released](const server::Request& r) -> Json {
        // Only the request whose body is "first" signals, since a promise's value can be set only
        // once.
        if (r.body == Json("first")) entered.set_value();
        released.wait();
        return Json{{"done", true}};
    }};
    start(std::move(options));

    auto first = std::async(std::launch::async, [this] { return post("/test/slow", R"("first")"); });
    entered.get_future().wait();
    // the lock's second worker may take one, two more may queue; the rest are refused at once
    std::vector<std::future<Reply>> more;
    for (int i = 0; i < 10; ++i) more.push_back(std::async(std::launch::async, [this] { return post("/test/slow", "{}"); }));
    // Of the ten further requests, one may run on the lock's second worker and two may queue, so
    // at least seven must finish early with a refusal before the slow routes are released.
    wait_until([&] {
        return std::count_if(more.begin(), more.end(), [](auto& f) {
                   return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
               }) >= 7;
    });
    release.set_value();
    EXPECT_EQ(first.get().status, 200);
    int done = 0;
    for (auto& reply : more) {
        const Reply r = reply.get();
        if (r.status == 200) {
            ++done;
        } else {
            EXPECT_EQ(r.status, 503);
            EXPECT_EQ(r.error(), "Varnel is busy with other requests; try again in a moment.");
        }
    }
    // Two queued requests always complete; a third completes only if the lane's second worker took
    // one while the first held the lock.
    EXPECT_GE(done, 2);
    EXPECT_LE(done, 3);
}

TEST_F(ServerTest, BodiesBeyondTheMemoryBoundAre503BeforeTheyAreRead) {
    server::Options options;
    // At most 1000 bytes of announced bodies may be held in memory at once.
    options.limits.body_memory = 1000;
    options.routes.post["/test/echo"] = {[](const server::Request& r) -> Json { return r.body; }, server::Lock::none};
    start(std::move(options));

    // one request announces 800 bytes and sends them slowly
    const int slow = connect_to(port());
    const std::string body(798, ' ');
    // Announces 800 bytes but sends only "["; the service sets the full 800 aside as soon as it
    // reads the length.
    send_all(slow, "POST /test/echo HTTP/1.1\r\nContent-Length: 800\r\n\r\n[");
    wait_until([&] { return service_->counts().body_memory == 800; });

    // A 301-byte body would make 1101 bytes with the 800 set aside, beyond 1000, so it is refused
    // before being read.
    const Reply refused = post("/test/echo", "[" + std::string(299, ' ') + "]");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.error(), "Varnel is busy with other requests; try again in a moment.");
    // A 200-byte body makes exactly 1000 together with the 800, which is still within the bound.
    EXPECT_EQ(post("/test/echo", "[" + std::string(198, ' ') + "]").status, 200) << "what still fits is served";

    send_all(slow, body + "]");
    // The whole body is "[", 798 spaces and "]", which parses as an empty list that the echo route
    // returns as "[]".
    EXPECT_EQ(finish(slow).body, "[]");
    wait_until([&] { return service_->counts().body_memory == 0; });
    // The peak was 800 + 200 = 1000 bytes, reached while the second request was read.
    EXPECT_EQ(service_->counts().most_body_memory, 1000u);
}

TEST_F(ServerTest, TheServiceLockIsAwaitedForABoundedTimeThen503) {
    server::Options options;
    // A 50 ms wait, so requests that need the held lock give up quickly.
    options.lock_wait = std::chrono::milliseconds(50);
    start(std::move(options));
    {
        const session::DeskLockHold held;  // as a long proposal would
        // Both the locked GET and the locked POST must give up with 503 and the same sentence.
        for (const Reply& reply : {get("/api/state"), post("/api/model", R"({"network": "mainnet"})")}) {
            EXPECT_EQ(reply.status, 503);
            EXPECT_EQ(reply.error(), "Varnel is busy with another request; try again in a moment.");
        }
        EXPECT_FALSE(fs::exists(config_file())) << "no route ran";
        EXPECT_EQ(get("/app.js").status, 200);
        // The reads that wait on the exchange never hold the lock, so nothing
        // they wait for holds the desk's state back; they run beside it.
        EXPECT_EQ(get("/api/positions").error(), "Add your account address to see your positions.");
        EXPECT_EQ(get("/api/watch").status, 200);
    }
    // Once the hold ends, the state record is served again.
    EXPECT_EQ(get("/api/state").status, 200);
}

TEST_F(ServerTest, RoutesWaitingForTheLockHoldUpNeitherPageFilesNorRoutesWithoutIt) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server::Options options;
    options.lock_wait = std::chrono::minutes(10);
    options.routes.post["/test/slow"] = {[&entered, released](const server::Request& r) -> Json {
        if (r.body == Json("first")) entered.set_value();
        released.wait();
        return Json{{"done", true}};
    }};
    options.routes.get["/test/free"] = {[](const server::Request&) -> Json { return Json{{"free", true}}; },
                                        server::Lock::none};
    start(std::move(options));

    auto first = std::async(std::launch::async, [this] { return post("/test/slow", R"("first")"); });
    entered.get_future().wait();
    // more routes that wait for the lock than the lock's workers
    std::vector<std::future<Reply>> queued;
    // Six more locked requests, more than the lock's workers, so most of them wait in the queue.
    for (int i = 0; i < 6; ++i) {
        queued.push_back(std::async(std::launch::async, [this] { return post("/test/slow", "{}"); }));
    }
    // While the lock is held and its queue is full, page files, Lock::none routes and 404 answers
    // are still served.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(get("/app.js").status, 200);
        EXPECT_EQ(get("/test/free").json()["free"], true);
        EXPECT_EQ(get("/nothing").status, 404);
    }
    release.set_value();
    EXPECT_EQ(first.get().json()["done"], true);
    // All queued requests run once the first route returns, because the ten-minute wait outlasts
    // the hold.
    for (auto& reply : queued) EXPECT_EQ(reply.get().json()["done"], true);
}

TEST_F(ServerTest, AnotherUsersConnectionIs403BeforeAnythingIsRead) {
    server::Options options;
    // Any uid other than the test process's own makes every connection from this process look like
    // another user's.
    options.owner = ::getuid() + 1;  // this process now counts as another user
    start(std::move(options));
    const Reply reply = post("/api/model", R"({"network": "mainnet"})");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.error(), "This connection comes from another user of this computer and was refused.");
    EXPECT_FALSE(fs::exists(config_file()));
    // The refusal comes before routing, so even the page file at "/" is 403.
    EXPECT_EQ(get("/").status, 403);
}

TEST_F(ServerTest, AnotherUsersRealConnectionIsRefused) {
    // Only root can switch to another user in the forked child.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    const std::uint16_t own_port = port();
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // as "nobody": one request, the answer's status line back through the pipe
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(own_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        const char request[] = "POST /api/model HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
        (void)::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char buffer[512];
        ssize_t n = 0;
        // Reads at most 500 bytes into the 512-byte buffer, enough for the status line the parent
        // checks.
        for (ssize_t got; n < 500 && (got = ::recv(fd, buffer + n, 500 - n, 0)) > 0;) n += got;
        (void)::write(answer[1], buffer, static_cast<std::size_t>(n));
        ::_exit(0);
    }
    ::close(answer[1]);
    std::string raw;
    char buffer[512];
    for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
    ::close(answer[0]);
    ::waitpid(child, nullptr, 0);
    // Only the status line is compared; the child sent back whatever it got of the answer.
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.0 403 Forbidden");
    EXPECT_FALSE(fs::exists(config_file()));
    // The refusal applied only to the other user; the owner is served on the same service.
    EXPECT_EQ(get("/api/state").status, 200) << "this user is still served";
}

// --- other users kept out for certain; floods and slow bodies ---------------------

// Runs `work` in a child process as user "nobody"; the child's exit status is
// what `work` returns. Only for tests that run as root.
template <class Work>
pid_t as_nobody(Work work) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Supplementary groups and the group id must change while the process is still root, since
        // after setuid it could not change them; any failure exits with status 2. _exit skips the
        // atexit handlers the parent process registered.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(work());
    }
    return child;
}

int exit_status(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // 128 stands for a child that did not exit normally, for instance one killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Like connect_to but without gtest expectations, so it can run in a forked child; it gives -1
// when the connection fails.
int raw_connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Root's own sockets and sockets no process holds any more (time-wait) look
// alike to the kernel: both say user 0.
TEST_F(ServerTest, ClosedConnectionsOfAnotherUserAreRefusedWithTheServiceRunningAsRoot) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root: the service must run as root and the client as nobody";
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> entered{0};
    server::Options options;
    // A single connection place, which the busy route below occupies.
    options.limits.connections = 1;
    options.routes.post["/test/slow"] = {[&entered, released](const server::Request&) -> Json {
        ++entered;
        released.wait();
        return Json{{"done", true}};
    }, server::Lock::none};
    start(std::move(options));
    ASSERT_EQ(service_->counts().refused_connections, 0u);

    // The one place is busy, so what follows waits at the socket until the
    // clients have closed: each is then a socket no process holds.
    auto busy = std::async(std::launch::async, [this] { return post("/test/slow", ""); });
    wait_until([&] { return entered.load() == 1; });
    // The number of connections the other user opens and closes at once.
    constexpr int BLIND = 40;
    const std::uint16_t own_port = port();
    const pid_t child = as_nobody([own_port] {
        const std::string body = R"({"network": "mainnet"})";
        const std::string bytes = "POST /api/model HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
        // Each connection sends a full POST that would save the config and is closed immediately,
        // before the service can take it.
        for (int i = 0; i < BLIND; ++i) {
            const int fd = raw_connect(own_port);
            if (fd < 0) return 3;
            (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
        return 0;
    });
    // The child has exited, so every blind connection is closed by the time the service reaches
    // it.
    ASSERT_EQ(exit_status(child), 0);
    // Frees the one place, so the service takes the queued blind connections one by one.
    release.set_value();
    EXPECT_EQ(busy.get().json()["done"], true);
    // All forty must be counted as refused connections.
    wait_until([&] { return service_->counts().refused_connections == BLIND; });
    EXPECT_FALSE(fs::exists(config_file())) << "no blind request was carried out";
    EXPECT_EQ(get("/api/state").status, 200) << "root is still served";
}

TEST_F(ServerTest, AnotherUsersFloodLeavesTheOwnersRequestsAnswered) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    server::Options options;
    options.limits.connections = 8;
    start(std::move(options));
    const std::uint16_t own_port = port();
    int started[2];
    int done[2];
    ASSERT_EQ(::pipe(started), 0);
    ASSERT_EQ(::pipe(done), 0);
    // The child runs in the forked copy of this process; it closes the pipe ends it does not use.
    const pid_t child = as_nobody([&] {
        ::close(started[0]);
        ::close(done[1]);
        // 32 connections held open, then churn until told to stop (bounded)
        const std::string bytes = "GET /api/state HTTP/1.1\r\n\r\n";
        std::vector<int> held;
        // Thirty-two connections held open, each with a GET already sent.
        for (int i = 0; i < 32; ++i) {
            const int fd = raw_connect(own_port);
            if (fd < 0) return 3;
            (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            held.push_back(fd);
        }
        char byte = 1;
        (void)::write(started[1], &byte, 1);
        ::fcntl(done[0], F_SETFL, O_NONBLOCK);
        bool told = false;
        // Churns short connections until the parent writes its stop byte, at most 20000 times.
        for (int i = 0; i < 20000 && !(told = ::read(done[0], &byte, 1) == 1); ++i) {
            const int fd = raw_connect(own_port);
            if (fd < 0) continue;
            (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
        // If the churn ended before the stop byte arrived, wait for it blocking, so the flood
        // lasts until the owner's requests are done.
        if (!told) {
            ::fcntl(done[0], F_SETFL, 0);
            (void)::read(done[0], &byte, 1);  // stay until the owner's requests are done
        }
        return 0;
    });
    ::close(started[1]);
    ::close(done[0]);
    char byte = 0;
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    // Each of the 32 held connections is refused, and each refusal is counted.
    wait_until([&] { return service_->counts().refused_connections >= 32; });
    // The refused connections take no place, even while the other user keeps them open.
    EXPECT_EQ(service_->counts().open_connections, 0u) << "a refused connection takes no place";
    for (int i = 0; i < 12; ++i) EXPECT_EQ(get("/api/state").status, 200) << i;
    (void)::write(done[1], &byte, 1);
    ::close(done[1]);
    ::close(started[0]);
    EXPECT_EQ(exit_status(child), 0);
}

// A connection to [::1] at `port` (network order), or -1.
int raw_connect6(in_port_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = port;
    address.sin6_addr = in6addr_loopback;
    // On a socket or connect failure any descriptor is closed and -1 returned.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Whether this computer has ::1 to listen on.
bool has_ipv6_loopback() {
    // Tries to bind ::1 on port 0; the bind succeeds only where the IPv6 loopback exists.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A browser sent to "localhost" may reach [::1]: Varnel holds that place too,
// serves its owner there and still names itself by 127.0.0.1.
TEST_F(ServerTest, TheServiceHoldsItsPortAtTheIpv6LoopbackAndServesItsOwnerThere) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no ::1 here";
    const std::uint16_t own_port = port();
    // Even with ::1 held, the service's address names 127.0.0.1.
    EXPECT_EQ(service_->address(), "http://127.0.0.1:" + std::to_string(own_port));
    // Connects to [::1] on the same port number, which the service must be listening on too.
    const int fd = raw_connect6(htons(own_port));
    ASSERT_GE(fd, 0) << "nothing listens at [::1]";
    send_all(fd, request("GET", "/api/state", "Host: localhost:" + std::to_string(own_port) + "\r\n"));
    const Reply reply = finish(fd);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["name"], "Varnel");

    // nobody else may take the place while Varnel runs
    const int squatter = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(own_port);
    address.sin6_addr = in6addr_loopback;
    EXPECT_NE(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(squatter);
}

TEST_F(ServerTest, APortTakenAtTheIpv6LoopbackIsSkipped) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no ::1 here";
    // Takes a free port on ::1 and listens on it, so that port number is taken there.
    const int squatter = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(squatter, 4), 0);
    ::getsockname(squatter, reinterpret_cast<sockaddr*>(&address), &size);
    const std::uint16_t taken = ntohs(address.sin6_port);
    try {
        // Creating a service on that port number must throw, because it cannot hold [::1] as well.
        server::Service service(taken);
        FAIL() << "a port taken at [::1] was bound";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Varnel cannot listen on [::1]:" + std::to_string(taken) + ".");
    }
    // background() tries twenty consecutive ports from the one given, so taken + 19 must not pass
    // 65535.
    if (taken <= 65535 - 19) {
        const std::string address_taken = server::background(taken);
        // background() must skip the port taken at [::1].
        EXPECT_NE(address_taken, "http://127.0.0.1:" + std::to_string(taken));
    }
    ::close(squatter);
}

TEST_F(ServerTest, AnotherUsersConnectionOverTheIpv6LoopbackIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no ::1 here";
    // The port in network order, as raw_connect6 expects.
    const in_port_t own_port = htons(port());
    const pid_t child = as_nobody([own_port] {
        const int fd = raw_connect6(own_port);
        if (fd < 0) return 3;
        const std::string body = R"({"network": "mainnet"})";
        const std::string bytes = "POST /api/model HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char buffer[64] = {};
        // MSG_WAITALL waits for 63 bytes or the server's close; the zeroed buffer ends the text
        // after what arrived, and exit 0 means the answer began with a 403 status line.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, MSG_WAITALL);
        return n > 0 && std::string(buffer).starts_with("HTTP/1.0 403 ") ? 0 : 4;
    });
    EXPECT_EQ(exit_status(child), 0);
    EXPECT_FALSE(fs::exists(config_file())) << "no route ran";
    // The owner's connection over [::1] is still served after the refusal.
    const int fd = raw_connect6(own_port);
    ASSERT_GE(fd, 0);
    send_all(fd, request("GET", "/api/state"));
    EXPECT_EQ(finish(fd).status, 200) << "this user is still served there";
}

// Connections reset by their clients are unknown to the kernel by the time
// they are looked at: each is refused at once, and the owner is served
// between them.
TEST_F(ServerTest, ConnectionsResetByAnotherUserAreRefusedAndTheOwnerIsServed) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    start();
    const std::uint16_t own_port = port();
    // The number of connections the other user resets.
    constexpr int RESETS = 300;
    const pid_t child = as_nobody([own_port] {
        // A linger of zero seconds makes close send a reset instead of a normal close.
        const linger reset{1, 0};
        for (int i = 0; i < RESETS; ++i) {
            const int fd = raw_connect(own_port);
            if (fd < 0) return 3;
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
        }
        return 0;
    });
    // The owner's requests are made while the resets are still arriving.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/api/state").status, 200) << i;
    EXPECT_EQ(exit_status(child), 0);
    EXPECT_EQ(get("/api/state").status, 200);
    // Every reset connection was let go; none keeps a place.
    wait_until([&] { return service_->counts().open_connections == 0; });  // none of them holds a place
}

TEST_F(ServerTest, TheOwnersConnectionOverAnIpv4MappedAddressIsServed) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) GTEST_SKIP() << "no IPv6 sockets here";
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port());
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr), 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The same 60-second limit as connect_to, so a hung server fails the test.
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    send_all(fd, request("GET", "/api/state"));
    EXPECT_EQ(finish(fd).status, 200);
}

TEST_F(ServerTest, TricklingBodiesGiveWayToTheOwnersNextRequest) {
    server::Options options;
    options.limits.connections = 4;
    // One-hour request and body deadlines, so no trickling connection is closed for its time.
    options.limits.request_time = std::chrono::hours(1);
    options.limits.body_time = std::chrono::hours(1);
    start(std::move(options));
    std::vector<int> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(connect_to(port()));
        // Each connection announces 100 bytes but sends only "{", filling all four places.
        send_all(slow.back(), "POST /api/model HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
    }
    // 4 × 100 = 400 bytes set aside, which shows all four bodies are being read.
    wait_until([&] { return service_->counts().body_memory == 400; });
    // Each new request is served only because a trickling connection gives up its place.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/api/state").status, 200) << i;
    int gave_way = 0;
    for (int fd : slow) gave_way += finish(fd).answered ? 0 : 1;
    // At least one trickling connection was closed without an answer.
    EXPECT_GE(gave_way, 1);
}

TEST_F(ServerTest, ABodyHasADeadlineOfItsOwn) {
    server::Options options;
    options.limits.request_time = std::chrono::hours(1);
    // Only the body has a short deadline; the request deadline is an hour, so the close below
    // comes from the body's own limit.
    options.limits.body_time = std::chrono::milliseconds(50);
    start(std::move(options));
    const int slow = connect_to(port());
    // Sends one of the hundred announced bytes and nothing more.
    send_all(slow, "POST /api/model HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
    // the server closes it, without an answer, once the body's time is up
    char byte;
    // Blocks until the server closes; the 60-second limit from connect_to would end it with an
    // error other than these.
    const ssize_t n = ::recv(slow, &byte, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "closed, not timed out on our side";
    ::close(slow);
    // The 100 bytes set aside for the closed body are released.
    wait_until([&] { return service_->counts().body_memory == 0; });
    // The cut body never reached the route, so nothing was saved.
    EXPECT_FALSE(fs::exists(config_file()));
}

// --- stopping ------------------------------------------------------------------

TEST_F(ServerTest, StoppingTwiceAtOnceJoinsOnceAndRunOutlivesItsObject) {
    start();
    ASSERT_EQ(get("/api/state").status, 200);
    // Two threads call stop() at the same time; both must return.
    std::thread a([this] { service_->stop(); });
    std::thread b([this] { service_->stop(); });
    a.join();
    b.join();
    // Destroying the stopped service must not stop it a second time.
    service_.reset();

    // run() on a thread of the caller's, the object destroyed while it runs
    auto service = std::make_unique<server::Service>(0);
    // The port is known right after construction, before run() is called.
    std::uint16_t running_port = service->port();
    std::thread loop([raw = service.get()] { raw->run(); });
    ASSERT_EQ(server_test::exchange(running_port, request("GET", "/api/state")).status, 200);
    // Destroying the object stops the loop, so run() returns and the thread can be joined.
    service.reset();  // stops it
    loop.join();
}

// --- POST /api/model ------------------------------------------------------------

TEST_F(ServerTest, EmptySettingsRewriteTheSameConfigAndLeaveSecrets) {
    // The first state request writes the configuration, which must equal the sample file.
    const Json before = get("/api/state").json();
    ASSERT_EQ(read_file(config_file()), example_text());
    // Empty settings change nothing, so the answer equals the state record from before.
    const Reply reply = post("/api/model", "{}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json(), before);
    EXPECT_NE(read_file(config_file()), example_text()) << "rewritten (comments dropped)";
    // With no key given, the secrets file is not created.
    EXPECT_FALSE(fs::exists(secrets_file()));
}

TEST_F(ServerTest, SettingsNetwork) {
    // Only the exact text "mainnet" switches the network; other spellings, null and a number all
    // leave it on testnet.
    const std::pair<Json, const char*> cases[] = {
        {"Mainnet", "testnet"}, {"MAINNET", "testnet"}, {"main", "testnet"}, {nullptr, "testnet"},
        {1, "testnet"},         {"mainnet", "mainnet"}, {"testnet", "testnet"},
    };
    for (const auto& [network, expected] : cases) {
        SCOPED_TRACE(network.dump());
        testing::clear_home();
        EXPECT_EQ(post_json("/api/model", Json{{"network", network}}).json()["network"], expected);
        // The saved configuration holds the same network as the answer.
        EXPECT_EQ(store::load().config["network"], expected);
    }
}

TEST_F(ServerTest, SettingsAccountAddress) {
    // The white space around the address is trimmed before saving, leaving "0xAbC".
    EXPECT_EQ(post_json("/api/model", Json{{"account_address", " \t0xAbC\xe3\x80\x80 "}}).json()["account_set"], true);
    EXPECT_EQ(store::load().config["account_address"], "0xAbC");
    // A null address leaves the saved one unchanged.
    EXPECT_EQ(post_json("/api/model", Json{{"account_address", nullptr}}).json()["account_set"], true);
    EXPECT_EQ(store::load().config["account_address"], "0xAbC");
    // An address of only spaces is saved as empty, and the state record then reports it as not
    // set.
    EXPECT_EQ(post_json("/api/model", Json{{"account_address", "   "}}).json()["account_set"], false);
    EXPECT_EQ(store::load().config["account_address"], "");

    // not text: refused before anything is saved
    const std::string saved = read_file(config_file());
    // The valid network change in the same request is not saved either: the whole request is
    // refused before anything is written.
    const Reply wrong = post_json("/api/model", Json{{"network", "mainnet"}, {"account_address", 5}});
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.error(), "The account address must be text.");
    EXPECT_EQ(read_file(config_file()), saved);
}

TEST_F(ServerTest, SettingsModelValuesAreCopiedUnchanged) {
    // Values are saved without trimming, null becomes "None", and the unknown member "other" is
    // dropped.
    const Json body = {{"provider", "claude"}, {"base_url", " http://x "}, {"model", nullptr},
                       {"check_provider", ""},  {"other", "ignored"}};
    const Json model = post_json("/api/model", body).json()["model"];
    EXPECT_EQ(model["provider"], "claude");
    EXPECT_EQ(model["base_url"], " http://x ");
    EXPECT_EQ(model["model"], "None");  // the configuration writer stores null as "None"
    EXPECT_EQ(model["check_provider"], "");
    EXPECT_EQ(model["check_model"], "");  // untouched
    EXPECT_FALSE(store::load().config.contains("other"));
}

TEST_F(ServerTest, SettingsKeys) {
    // empty or missing keys leave the secrets file alone
    EXPECT_EQ(post_json("/api/model", Json{{"model_key", ""}, {"api_wallet_key", nullptr}}).status, 200);
    EXPECT_FALSE(fs::exists(secrets_file()));

    make_folder(store::HOME());
    replace_file(secrets_file(), R"({"api_wallet_key": "0xwallet", "check": "c1"})");
    // A model key with spaces around it; it is saved as given, under "model".
    const Reply reply = post_json("/api/model", Json{{"model_key", " sk-1 "}});
    const Json state = reply.json();
    EXPECT_EQ(state["model"]["key_set"], true);
    EXPECT_EQ(state["api_key_set"], true);
    // The existing wallet and check entries are kept alongside the new model key.
    EXPECT_EQ(Json::parse(read_file(secrets_file())),
              (Json{{"api_wallet_key", "0xwallet"}, {"check", "c1"}, {"model", " sk-1 "}}));
    // The secrets file is readable and writable by its owner only.
    EXPECT_EQ(fs::status(secrets_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // no key ever comes back in an answer
    EXPECT_EQ(reply.body.find("sk-1"), std::string::npos);
    EXPECT_EQ(reply.body.find("0xwallet"), std::string::npos);

    // check_key is saved under "check" and replaces "c1"; the new wallet key replaces the old one;
    // the model key is kept.
    post_json("/api/model", Json{{"check_key", "c2"}, {"api_wallet_key", "0xnew"}});
    EXPECT_EQ(Json::parse(read_file(secrets_file())),
              (Json{{"api_wallet_key", "0xnew"}, {"check", "c2"}, {"model", " sk-1 "}}));
}

TEST_F(ServerTest, KeySetLooksAtTheSecretsFileOnly) {
    struct Case {
        const char* secrets;
        const char* env;  // VARNEL_MODEL_KEY, or nullptr
        bool key_set;
        bool api_key_set;
    };
    // Each row gives the secrets file text, an optional environment value and the two flags
    // expected: the environment variable never counts, empty keys do not count, and the other
    // named entries here count as a model key.
    const Case cases[] = {
        {"{}", "from-env", false, false},
        {R"({"check": "c"})", nullptr, false, false},
        {R"({"model": ""})", nullptr, false, false},
        {R"({"xai": "x"})", nullptr, true, false},
        {R"({"anthropic": "a"})", nullptr, true, false},
        {R"({"model": "m", "api_wallet_key": "w"})", nullptr, true, true},
        {R"({"api_wallet_key": ""})", nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secrets);
        testing::clear_home();
        make_folder(store::HOME());
        replace_file(secrets_file(), c.secrets);
        // Set only for the state request and removed right after, so later rows and tests do not
        // see it.
        if (c.env) ::setenv("VARNEL_MODEL_KEY", c.env, 1);
        const Json state = get("/api/state").json();
        ::unsetenv("VARNEL_MODEL_KEY");
        EXPECT_EQ(state["model"]["key_set"], c.key_set);
        EXPECT_EQ(state["api_key_set"], c.api_key_set);
    }
}

TEST_F(ServerTest, StateShowsTheJournalsLast4000CodePoints) {
    const fs::path journal = journal::path();
    std::string tail;
    // Each pair is one two-byte character and one "x", so 2000 pairs make 4000 code points in 6000
    // bytes.
    for (int i = 0; i < 2000; ++i) tail += "\xc3\xa9x";  // 4000 code points, 6000 bytes
    // 1000 bytes of "a" and one three-byte character come before the tail, so the last 4000 code
    // points are exactly the tail and no character is cut.
    append_file(journal, std::string(1000, 'a') + "\xe2\x82\xac" + tail);
    EXPECT_EQ(get("/api/state").json()["journal"], tail);

    testing::clear_home();
    // A journal shorter than the limit is shown whole, equal to what journal::read() gives.
    EXPECT_EQ(get("/api/state").json()["journal"], journal::read()) << "a short journal is shown whole";
}

// --- ports ----------------------------------------------------------------------

// Twenty consecutive ports below the kernel's ephemeral range, which no
// connection takes by chance; held until the test frees them. The start
// depends on the process, so that runs of this test in parallel look in
// different places.
std::vector<std::unique_ptr<server::Service>> twenty_ports_held() {
    // 32768 is used when the file cannot be read or its first number cannot be parsed.
    int low = 32768;
    if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%d", &low) != 1) low = 32768;
        std::fclose(range);
    }
    // The search starts at most 8000 ports below the ephemeral range and never below 1024. With a
    // low bound of 32768, first is 24768 and span is 32768 − 24768 − 20 = 7980.
    const int first = std::max(1024, low - 8000);
    const int span = std::max(20, low - first - 20);
    std::vector<std::unique_ptr<server::Service>> held;
    // The starting window depends on the process id: with pid 1000, 20000 mod 7980 is 4040, so the
    // first window starts at 28808. Up to 100 windows of twenty are tried.
    for (int tries = 0, base = first + (::getpid() * 20) % span; tries < 100 && held.size() < 20; ++tries) {
        // Frees any services from a window that failed part way before trying the next.
        held.clear();
        try {
            // Each Service binds its port when constructed and throws runtime_error when the port
            // is taken, which ends this window.
            for (int p = base; p < base + 20; ++p) held.push_back(std::make_unique<server::Service>(p));
        } catch (const std::runtime_error&) {
        }
        // Moves twenty ports on, wrapping within span so the windows stay below the ephemeral
        // range.
        base = first + (base - first + 20) % span;
    }
    return held;
}

TEST_F(ServerTest, BackgroundTakesTheFirstFreeOfTwentyPorts) {
    std::vector<std::unique_ptr<server::Service>> taken = twenty_ports_held();
    // All twenty ports must be held for the checks below.
    ASSERT_EQ(taken.size(), 20u);
    const int base = taken.front()->port();
    try {
        (void)server::background(base);
        FAIL() << "expected no free port";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No free local port for Varnel");
    }

    // free the last one: it is taken
    taken.back().reset();
    const std::string address = server::background(base);
    // background() skips the nineteen held ports and takes base + 19.
    EXPECT_EQ(address, "http://127.0.0.1:" + std::to_string(base + 19));
    EXPECT_EQ(exchange(static_cast<std::uint16_t>(base + 19), request("GET", "/api/state")).status, 200);
}

}  // namespace
}  // namespace varnel::server_test

namespace varnel::server_test {
namespace {

// --- POST /api/plan and the last-proposal slot ---------------------------------

class PlanRouteTest : public ServerTest {
protected:
    void SetUp() override {
        // The base SetUp clears the home folder; the slot is emptied after it.
        ServerTest::SetUp();
        clear_slot();
        // A canned answer for the exchange's /info request named metaAndAssetCtxs: BTC with its
        // mark at 60000, which the plan route reads.
        http.on("/info", "metaAndAssetCtxs", 200,
                R"([{"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40}]},
                    [{"markPx": "60000", "funding": "0.0001", "openInterest": "1"}]])");
    }
    // The fake exchange that answers the plan route's requests during each test.
    testing::FakeHttp http;
};

TEST_F(PlanRouteTest, ASuccessfulPlanFillsTheSlotAndAFailedOneLeavesIt) {
    // The mark of 60000 is at or below 70000, so the plan goes through and its note says so.
    const Reply first = post_json("/api/plan", Json{{"text", "long BTC below 70000"}});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json()["coin"], "BTC");
    EXPECT_EQ(first.json()["notes"], Json::array({"mark 60000 is at or below 70000"}));
    // The slot holds exactly what the answer showed, byte for byte.
    EXPECT_EQ(dump_line(slot()), first.body);

    struct Case {
        std::string body;
        std::string error;
    };
    // Each row is a failing plan body and its sentence: empty text, a zero, a list, an unknown
    // market and a body that is not a record.
    const Case failures[] = {
        {"", "Write a plan first."},
        {R"({"text": 0})", "Write a plan first."},
        {R"({"text": "  \n "})", "Write a plan first."},
        {R"({"text": 5})", "The plan must be text."},
        {R"({"text": ["long BTC"]})", "The plan must be text."},
        {R"({"text": "long DOGE"})", "Name a side (long, short, or close) and a market: BTC, ETH, SOL, or HYPE."},
        {R"(["long BTC"])", "The plan request must be a JSON object."},
    };
    for (const auto& c : failures) {
        const Reply reply = post("/api/plan", c.body);
        EXPECT_EQ(reply.status, 400) << c.body;
        EXPECT_EQ(reply.error(), c.error) << c.body;
        // Every failure leaves the slot holding the first proposal.
        EXPECT_EQ(dump_line(slot()), first.body) << "a failed plan leaves the slot as it was";
    }

    const Reply second = post_json("/api/plan", Json{{"text", "short BTC"}});
    ASSERT_EQ(second.status, 200);
    // A second successful plan replaces the slot whole.
    EXPECT_EQ(slot()["side"], "short") << "the next proposal replaces the slot whole";
}

TEST_F(PlanRouteTest, AutoIsTakenForItsTruth) {
    // auto is taken by its truth: true, non-empty text, non-zero numbers and non-empty lists or
    // records count as true; false, 0, "", [] and null count as false.
    const std::pair<const char*, bool> cases[] = {
        {R"(true)", true}, {R"("yes")", true}, {R"(1)", true}, {R"([0])", true}, {R"({"a": 1})", true},
        {R"(false)", false}, {R"(0)", false}, {R"("")", false}, {R"([])", false}, {R"(null)", false},
    };
    for (auto [value, expected] : cases) {
        const Reply reply = post("/api/plan", std::string(R"({"text": "close BTC", "auto": )") + value + "}");
        ASSERT_EQ(reply.status, 200) << value;
        EXPECT_EQ(reply.json()["auto"], expected) << value;
    }
    // A plan without auto is not automatic.
    EXPECT_EQ(post("/api/plan", R"({"text": "close BTC"})").json()["auto"], false);
}

}  // namespace
}  // namespace varnel::server_test

namespace varnel::server_test {
namespace {

// --- POST /api/send: the status codes and the page's copy of the proposal ---------

class SendRouteTest : public ServerTest {
protected:
    void SetUp() override {
        // The base SetUp clears the home folder; the slot is emptied after it.
        ServerTest::SetUp();
        clear_slot();
        Json config = store::DEFAULT();
        // An account address and a wallet key are saved, so a send can reach the exchange.
        config["account_address"] = "0x1d9470d4b963f552e6f671a81619d395877bf409";
        store::save_config(config);
        store::save_secrets(Json{{"api_wallet_key", "0x0123456789012345678901234567890123456789012345678901234567890123"}});
        // Canned answers for the market, meta, mids, the account's state and the wallet's role,
        // whose user equals the saved account address.
        http.on("/info", "metaAndAssetCtxs", 200,
                R"([{"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40}]},
                    [{"markPx": "60000", "funding": "0.0001", "openInterest": "1"}]])");
        http.on("/info", R"({"type": "meta"})", 200, R"({"universe": [{"name": "BTC", "szDecimals": 5}]})");
        http.on("/info", "allMids", 200, R"({"BTC": "60000.0"})");
        http.on("/info", "clearinghouseState", 200,
                R"({"marginSummary": {"accountValue": "10000"}, "assetPositions": []})");
        http.on("/info", "userRole", 200,
                R"({"role": "agent", "data": {"user": "0x1d9470d4b963f552e6f671a81619d395877bf409"}})");
        // Every order sent to /exchange gets one fill answer with order id 7.
        http.on("/exchange", "", 200,
                R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"filled": {"totalSz": "0.01667", "avgPx": "60000.0", "oid": 7}}]}}})");
        wallet_guard::_forget_roles();
    }
    // Counts the requests the fake saw to URLs ending in /exchange, which are the orders sent.
    std::size_t orders() const {
        std::size_t n = 0;
        for (const auto& r : http.requests()) n += r.url.ends_with("/exchange") ? 1 : 0;
        return n;
    }
    testing::FakeHttp http;
};

TEST_F(SendRouteTest, BeforeAnyPlanTheAnswerIs400ShowATradeFirst) {
    // With an empty slot there is nothing to send.
    const Reply reply = post("/api/send", "");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.error(), "Show a trade first.");
}

TEST_F(SendRouteTest, ASendAnswersOkWithTheExchangeAndTheHiddenStop) {
    // A long BTC plan with its stop at 59400 and 1% risk, below the 60000 mark.
    const Reply planned = post_json("/api/plan", Json{{"text", "long BTC stop 59400 risk 1%"}});
    ASSERT_EQ(planned.status, 200);
    const Reply sent = post("/api/send", "");
    ASSERT_EQ(sent.status, 200) << sent.body;
    const Json answer = sent.json();
    // "ok" must be the first member of the answer, and "exchange" the first member of the result.
    EXPECT_EQ(answer.begin().key(), "ok");
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["result"].begin().key(), "exchange");
    EXPECT_EQ(answer["result"]["exchange"]["response"]["data"]["statuses"][0]["filled"]["oid"], 7);
    EXPECT_EQ(answer["result"]["hidden_stop"]["stop"], 59400.0);
    // The hidden stop in the answer is the first stop saved on file.
    EXPECT_EQ(answer["result"]["hidden_stop"], stops::all_stops()[0]);
    // the state record now shows the entry
    EXPECT_NE(get("/api/state").json()["journal"].get<std::string>().find("exchange: {'status': 'ok'"),
              std::string::npos);
}

TEST_F(SendRouteTest, AFailedCommitIs400AndLeavesTheSlotApproved) {
    // A long stop at 61000 is above the 60000 mark, so committing it fails.
    post_json("/api/plan", Json{{"text", "long BTC stop 61000 risk 1%"}});  // stop on the wrong side
    // The body's extra member is ignored and does not change the outcome.
    const Reply reply = post("/api/send", R"({"ignored": true})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.error(), "The stop is on the wrong side of the price.");
    // The failed commit leaves the proposal in the slot marked approved, and no order was sent.
    EXPECT_EQ(slot()["approved"], true);
    EXPECT_EQ(orders(), 0u);
}

TEST_F(SendRouteTest, AProposalFromThePageThatDiffersFromTheSlotIs409AndNothingHappens) {
    const Json shown = post_json("/api/plan", Json{{"text", "long BTC stop 59400 risk 1%"}}).json();
    // The second plan replaces the slot, so the first shown proposal is now out of date.
    const Json newer = post_json("/api/plan", Json{{"text", "long BTC stop 59000 risk 1%"}}).json();
    ASSERT_NE(shown, newer);

    struct Case {
        const char* what;
        std::string body;
    };
    Json edited = newer;
    // The newer proposal with one member changed.
    edited["size"] = 1.0;
    // An out-of-date proposal, an edited one, null and text must each be 409 and leave the slot
    // unapproved.
    const Case conflicts[] = {
        {"the earlier proposal", dump_line(Json{{"proposal", shown}})},
        {"one member changed", dump_line(Json{{"proposal", edited}})},
        {"null", R"({"proposal": null})"},
        {"not a record", R"({"proposal": "long BTC"})"},
    };
    for (const Case& c : conflicts) {
        SCOPED_TRACE(c.what);
        const Reply reply = post("/api/send", c.body);
        EXPECT_EQ(reply.status, 409);
        EXPECT_EQ(reply.error(), "The trade on the desk changed: a new proposal arrived. Look at it before sending.");
        EXPECT_FALSE(slot().contains("approved")) << "not approved";
    }
    EXPECT_EQ(orders(), 0u);
    EXPECT_EQ(stops::all_stops(), Json::array());
    // No journal section was written for any of the conflicts.
    EXPECT_EQ(journal::read().find("\n## "), std::string::npos);
}

TEST_F(SendRouteTest, TheSameProposalFromThePageIsSentWhateverItsKeyOrderOrApproval) {
    const Json shown = post_json("/api/plan", Json{{"text", "long BTC stop 59400 risk 1%"}}).json();
    // as a browser writes it back: whole floats without ".0", keys in another order, approved set
    std::string text = dump_line(shown);
    Json reordered = Json::object();
    reordered["approved"] = true;
    // Sets approved first and then copies the members in reverse order.
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) reordered[it.key()] = it.value();
    const std::string bodies[] = {
        R"({"proposal": )" + text + "}",
        dump_line(Json{{"proposal", reordered}}),
        R"({"proposal": )" + std::string(text).replace(text.find("60000.0"), 7, "60000") + "}",
    };
    // The first is sent; the others are recognised as that same proposal, so
    // they are refused as sent already, not as another trade.
    bool first = true;
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.substr(0, 120));
        const Reply reply = post("/api/send", body);
        // Only the first body sends the order; the other two match the same proposal and are
        // refused as already sent.
        if (first) {
            EXPECT_EQ(reply.status, 200) << reply.body;
        } else {
            EXPECT_EQ(reply.status, 409) << reply.body;
            EXPECT_EQ(reply.error().rfind("This trade was already sent at ", 0), 0u) << reply.body;
        }
        first = false;
    }
    // The three bodies together sent one order.
    EXPECT_EQ(orders(), 1u);
}

// --- many clients at once ------------------------------------------------------

// Whatever was asked, an answer is complete HTTP/1.0 with an exact length, and
// a JSON answer parses (an error answer holds its sentence).
void expect_well_formed(const Reply& reply, const std::string& what) {
    SCOPED_TRACE(what);
    // A reply that is not HTTP/1.0 stops this check early, since the rest assumes a complete
    // answer.
    ASSERT_TRUE(reply.status_line.starts_with("HTTP/1.0 ")) << reply.status_line;
    EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
    // Page files are not JSON, so only the length is checked for them.
    if (reply.header("content-type") != "application/json") return;
    // Parses without throwing; a body that is not JSON comes back discarded, which fails the next
    // assertion.
    const Json body = Json::parse(reply.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << reply.body;
    // An error reply must be a record with an "error" text.
    if (reply.status != 200) {
        ASSERT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string()) << reply.body;
    }
}

// Uses the plan fixture's canned market answer, so the plans made under load succeed.
class LoadTest : public PlanRouteTest {};

TEST_F(LoadTest, SixtyFourClientsAtOnceGetWellFormedAnswersAndTheFilesHoldTheLastSave) {
    // no request gives up on the lock here, however slow the machine: every
    // status below is then the only right one
    server::Options options;
    // A long lock wait and a queue of 1000, so no request is refused as busy and each status
    // checked below is the only right one.
    options.lock_wait = std::chrono::minutes(10);
    options.limits.lane_queue = 1000;
    start(std::move(options));
    const std::uint16_t service_port = port();
    // The page file as it sits on disk, which every page answer under load must equal.
    const std::string page = read_file(server::WEB() / "app.js");
    std::mutex saved_mutex;
    std::set<std::string> saved_urls;
    std::set<std::string> saved_keys;
    std::atomic<int> answered{0};

    // Each client makes twelve requests; (who + i) % 6 picks the kind, so every client goes
    // through all six kinds and all kinds run at the same time.
    auto client = [&](int who) {
        for (int i = 0; i < 12; ++i) {
            const std::string tag = "c" + std::to_string(who) + "-" + std::to_string(i);
            switch ((who + i) % 6) {
                case 0: {
                    const Reply reply = server_test::exchange(service_port, request("GET", "/api/state"));
                    expect_well_formed(reply, tag + " state");
                    ASSERT_EQ(reply.status, 200);
                    EXPECT_EQ(reply.json()["name"], "Varnel");
                    break;
                }
                case 1: {
                    Json body = {{"base_url", "http://x/" + tag}};
                    // Every other save also sets a model key, so the secrets file is written under
                    // load too.
                    if (i % 2 == 1) body["model_key"] = "key-" + tag;
                    const std::string text = dump_line(body);
                    const Reply reply = server_test::exchange(service_port, request("POST", "/api/model", with_length(text), text));
                    expect_well_formed(reply, tag + " save");
                    ASSERT_EQ(reply.status, 200) << reply.body;
                    {
                        // Records each URL and key that was saved, to check the files at the end
                        // against them.
                        std::lock_guard lock(saved_mutex);
                        saved_urls.insert("http://x/" + tag);
                        if (i % 2 == 1) saved_keys.insert("key-" + tag);
                    }
                    break;
                }
                case 2: {
                    const std::string text = R"({"text": "long BTC below 70000"})";
                    const Reply reply = server_test::exchange(service_port, request("POST", "/api/plan", with_length(text), text));
                    expect_well_formed(reply, tag + " plan");
                    ASSERT_EQ(reply.status, 200) << reply.body;
                    EXPECT_EQ(reply.json()["coin"], "BTC");
                    break;
                }
                case 3: {
                    const Reply reply = server_test::exchange(service_port, request("GET", "/app.js"));
                    expect_well_formed(reply, tag + " page");
                    EXPECT_EQ(reply.status, 200);
                    EXPECT_EQ(reply.body, page);
                    break;
                }
                case 4: {
                    // half requests: a head cut short (no answer), a body cut short (read as it came)
                    const Reply head = server_test::exchange(service_port, "GET /api/state HTTP/1.1\r\nHost: 127");
                    EXPECT_FALSE(head.answered);
                    // A body shorter than its announced 100 bytes is read as it came and refused
                    // as invalid JSON with 400.
                    const Reply body = server_test::exchange(
                        service_port, "POST /api/model HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"network\": ");
                    expect_well_formed(body, tag + " half body");
                    EXPECT_EQ(body.status, 400);
                    break;
                }
                default: {
                    // Four malformed requests: stray bytes, an over-long target (431), an unknown
                    // method (501) and a POST with a non-numeric length (411).
                    const std::string junk[] = {
                        std::string("\x00\xff GET\r\n\r\n", 10),
                        "GET /" + std::string(17000, 'a') + " HTTP/1.1\r\n\r\n",
                        "BREW /pot HTTP/1.1\r\n\r\n",
                        "POST /api/plan HTTP/1.1\r\nContent-Length: x\r\n\r\n{}",
                    };
                    // i % 4 cycles through the four malformed requests.
                    const Reply reply = server_test::exchange(service_port, junk[i % 4]);
                    expect_well_formed(reply, tag + " malformed");
                    EXPECT_TRUE(reply.status == 400 || reply.status == 411 || reply.status == 431 ||
                                reply.status == 501)
                        << reply.status;
                    break;
                }
            }
            ++answered;
        }
    };
    std::vector<std::thread> clients;
    for (int who = 0; who < 64; ++who) clients.emplace_back(client, who);
    for (std::thread& t : clients) t.join();
    // Every client ran all twelve rounds: 64 × 12 = 768.
    EXPECT_EQ(answered.load(), 64 * 12);

    // the service still answers, and the files hold what one of the saves wrote
    const Reply state = get("/api/state");
    ASSERT_EQ(state.status, 200);
    const store::Loaded loaded = store::load();
    const std::string url = loaded.config["model"]["base_url"].get<std::string>();
    // The saved base URL must be one that some client sent, whole and not mixed with another.
    EXPECT_EQ(saved_urls.count(url), 1u) << url;
    EXPECT_EQ(state.json()["model"]["base_url"], url);
    // The saved model key must also be one some client sent.
    EXPECT_EQ(saved_keys.count(loaded.secrets["model"].get<std::string>()), 1u);
    // and the next save is the one they hold
    ASSERT_EQ(post_json("/api/model", Json{{"base_url", "http://last"}, {"model_key", "last-key"}}).status, 200);
    EXPECT_EQ(store::load().config["model"]["base_url"], "http://last");
    EXPECT_EQ(Json::parse(read_file(secrets_file()))["model"], "last-key");
}

}  // namespace
}  // namespace varnel::server_test

namespace varnel::server_test {
namespace {

// Reads of the exchange that do not answer until the test lets them: each
// waits at the gate, which opens at the latest when the test ends.
struct HeldReads {
    // Opens the gate on destruction, so any read still held returns and the service can stop when
    // the test ends, even after a failed assertion.
    ~HeldReads() { open(); }

    // Gives a handler for the fake exchange: it counts itself held, wakes waiters, blocks until
    // the gate opens and then answers 200 with the given body.
    std::function<HttpResponse(const HttpRequest&)> answer(std::string body) {
        return [this, body = std::move(body)](const HttpRequest&) {
            std::unique_lock lock(mutex);
            ++held;
            changed.notify_all();
            // Waits on the shared condition until open() sets opened; held is never decreased.
            changed.wait(lock, [this] { return opened; });
            return HttpResponse{200, body};
        };
    }
    // Blocks until at least count reads are waiting at the gate.
    void wait_for_held(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return held >= count; });
    }
    // True while the gate has not been opened.
    bool still_held() {
        std::lock_guard lock(mutex);
        return !opened;
    }
    // Sets opened and wakes every held read and every waiter.
    void open() {
        std::lock_guard lock(mutex);
        opened = true;
        changed.notify_all();
    }

    // Guards held and opened, which the service's threads and the test thread share.
    std::mutex mutex;
    // Signalled when a read arrives and when the gate opens.
    std::condition_variable changed;
    // How many reads have reached the gate in total.
    int held = 0;
    bool opened = false;
};

// The routes that take no lock and call nothing outside answered only once
// the reads ahead of them on their lane had: with the page's market,
// positions and checklist reads all waiting on a slow exchange, GET
// /api/last, /api/watch and /api/mcp-snippet waited as long. They answer
// while those reads are still held.
TEST_F(ServerTest, LockFreeRoutesAnswerWhileSlowExchangeReadsAreHeld) {
    testing::FakeHttp http;
    HeldReads reads;
    // The /info answer registered here waits at the gate, so each market read blocks until the
    // test opens it.
    http.on("/info", "", reads.answer(R"([{"universe": [{"name": "BTC", "szDecimals": 5}]}, [{"markPx": "60000"}]])"));
    start();

    // More slow reads than the lane that runs them has threads.
    constexpr int SLOW = 8;
    std::vector<std::future<Reply>> slow;
    for (int i = 0; i < SLOW; ++i) slow.push_back(std::async(std::launch::async, [this] { return get("/api/market?coin=BTC"); }));
    // Four reads at the gate mean the exchange reads are stuck before the lock-free routes are
    // asked.
    reads.wait_for_held(4);

    for (const char* path : {"/api/last", "/api/watch", "/api/mcp-snippet", "/api/changes"}) {
        const Reply reply = get(path);
        EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
        // Each route answered while the gate was still shut, so none waited behind the held reads.
        EXPECT_TRUE(reads.still_held()) << path << " answered only after the exchange did";
    }
    // /api/last gives a numeric seq, and /api/mcp-snippet a record with a snippet.
    EXPECT_EQ(get("/api/last").json()["seq"].is_number(), true);
    EXPECT_TRUE(get("/api/mcp-snippet").json().contains("snippet"));

    reads.open();
    // Once the gate opens, every held market read gets an answer.
    for (auto& reply : slow) EXPECT_TRUE(reply.get().answered);
}

}  // namespace
}  // namespace varnel::server_test
