// The program's start as a person sees it: the real executables, run as child
// processes with this test's temporary HOME.
#include "app/desktop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support.h"

extern char** environ;

namespace varnel::desktop_test {
namespace {
namespace fs = std::filesystem;

// The folder of the running test executable, read through Linux's /proc/self/exe link; the
// programs and the window library are looked up beside it.
fs::path bin() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// A child process with its standard output and error on pipes.
class Child {
public:
    // `unset` names variables the child does not get; `set` holds NAME=value
    // entries it gets instead of the test's own.
    Child(const fs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& unset = {},
          const std::vector<std::string>& set = {}) {
        int out[2];
        int err[2];
        // Both pipes are close-on-exec, so no copy of either end reaches the child by inheritance.
        // The dup2 onto descriptors 1 and 2 makes new descriptors without that flag, so only those
        // two survive the exec.
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool drop = false;
            // Each unset name is matched with its "=" at the very start of an entry. So "DISPLAY"
            // drops "DISPLAY=:0" but keeps "WAYLAND_DISPLAY=..." and any longer name that merely
            // begins with DISPLAY.
            for (const std::string& name : unset) drop |= entry.rfind(name + "=", 0) == 0;
            // An inherited entry with the same name as a given one is dropped too. For
            // "VARNEL_PORT=0" the key is "VARNEL_PORT=", so the test's own VARNEL_PORT never
            // reaches the child beside the new one.
            for (const std::string& given : set) drop |= entry.rfind(given.substr(0, given.find('=') + 1), 0) == 0;
            if (!drop) env.push_back(entry);
        }
        // Given entries go last, after the filtered inherited ones.
        env.insert(env.end(), set.begin(), set.end());
        std::vector<char*> envp;
        // These pointers point into the strings of env and argv_text, which stay alive until
        // posix_spawn has run at the end of this constructor.
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // argv[0] is the program's full path, followed by the given arguments.
        std::vector<std::string> argv_text{program.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    // A child still running when the object goes is sent SIGTERM and reaped, so a test that ends
    // early leaves no server behind.
    ~Child() {
        // wait() sets pid_ to -1, so a child already waited for is neither signalled nor waited
        // for again.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait();
        }
        ::close(out_);
        ::close(err_);
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

    // The first line on standard output ("" when it closes first).
    std::string first_line() {
        std::string line;
        char c;
        pollfd p{out_, POLLIN, 0};
        while (::poll(&p, 1, 60000) > 0 && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    std::string rest_of_stderr() {
        std::string text;
        char buffer[4096];
        // Reads until end of file, which comes only once every holder of the pipe's write end has
        // closed it; in practice this waits for the child to exit.
        for (ssize_t n; (n = ::read(err_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
    // The exit status, or -1 when it ended by a signal.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A child that called exit(2) gives 2; one ended by SIGTERM gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// Sends one bare GET over loopback and gives the answer's status code. It gives 0 when nothing
// listens on the port or the answer is too short to hold a code.
int status_of_get(int port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return 0;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    char buffer[4096];
    // Reads until the server closes the connection, so the whole answer is in hand before the
    // status is cut out.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    // The status sits right after "HTTP/1.1 ", at characters 9 to 11: "HTTP/1.1 200 OK" gives 200.
    return raw.size() > 12 ? std::stoi(raw.substr(9, 3)) : 0;
}

// Gives the port printed after prefix, or 0 when the line does not begin with it. stoi stops at
// the first non-digit, so "...:4371" and "...:4371 extra" both give 4371.
int port_of(const std::string& line, const std::string& prefix) {
    if (line.rfind(prefix, 0) != 0) return 0;
    return std::stoi(line.substr(prefix.size()));
}

class DesktopTest : public ::testing::Test {
protected:
    // Each test starts from an empty temporary HOME.
    void SetUp() override { testing::clear_home(); }
};

TEST_F(DesktopTest, MissingWindowLibraryIsUnavailable) {
    // A library path that does not exist under HOME is reported as unavailable rather than
    // failing.
    EXPECT_EQ(desktop::_window(store::HOME() / "libvarnel_window.so", "http://127.0.0.1:1"),
              desktop::WindowEnd::unavailable);
    // The library is looked for beside the executables, by an absolute path.
    EXPECT_EQ(desktop::_window_library(), bin() / "libvarnel_window.so");
    EXPECT_TRUE(desktop::_window_library().is_absolute());
}

// The desktop program started the way these tests start it: without a
// display, and on any free port (VARNEL_PORT=0), so that a Varnel of the
// developer's, or a test running beside this one, keeps 4371-4390.
const std::vector<std::string> NO_DISPLAY = {"DISPLAY", "WAYLAND_DISPLAY"};
// Port 0 lets the system choose a free port, which the program then prints.
const std::vector<std::string> ANY_PORT = {"VARNEL_PORT=0"};

TEST_F(DesktopTest, WithoutADisplayTheProgramSaysWhereToOpenItAndServes) {
    Child varnel(bin() / "varnel", {}, NO_DISPLAY, ANY_PORT);
    const std::string prefix = "The window library is not installed. Open http://127.0.0.1:";
    const std::string line = varnel.first_line();
    const int port = port_of(line, prefix);
    ASSERT_GT(port, 0) << line;
    // port_of would accept trailing text, so the whole line is compared as well.
    EXPECT_EQ(line, prefix + std::to_string(port)) << "the address and nothing after it";
    EXPECT_EQ(status_of_get(port, "/api/state"), 200);
    EXPECT_EQ(status_of_get(port, "/"), 200);
}

TEST_F(DesktopTest, AFirstPortThatIsNoPortIsRefusedBeforeAnythingStarts) {
    // No value here is a plain decimal port from 0 to 65535. " 80", "+80" and "4371 4372" are ones
    // a lenient parser such as stoi would still take.
    for (const char* value : {"abc", "-1", "65536", "80x", " 80", "+80", "4371 4372"}) {
        SCOPED_TRACE(value);
        Child varnel(bin() / "varnel", {}, NO_DISPLAY, {std::string("VARNEL_PORT=") + value});
        // An empty first line means standard output closed with nothing printed.
        EXPECT_EQ(varnel.first_line(), "");
        EXPECT_EQ(varnel.rest_of_stderr(), "VARNEL_PORT must be a port number from 0 to 65535.\n");
        // Status 2 is the argument refusal; the refused listen and the refused second start below
        // end with 1.
        EXPECT_EQ(varnel.wait(), 2);
        // The refusal comes before the program creates anything in its home folder.
        EXPECT_FALSE(fs::exists(store::HOME())) << "the home folder was touched";
    }
}

TEST_F(DesktopTest, HeadlessModePrintsItsAddressAndServes) {
    // The argument "0" asks for any free port.
    Child serve(bin() / "varnel-serve", {"0"});
    const int port = port_of(serve.first_line(), "Varnel is at http://127.0.0.1:");
    ASSERT_GT(port, 0);
    EXPECT_EQ(status_of_get(port, "/api/state"), 200);

    // the same port again (from another home folder) cannot be bound: a
    // sentence and a failure status
    const fs::path other_home = fs::path(std::getenv("HOME")) / "other";
    fs::create_directories(other_home);
    Child second(bin() / "varnel-serve", {std::to_string(port)}, {}, {"HOME=" + other_home.string()});
    EXPECT_EQ(second.first_line(), "");
    EXPECT_EQ(second.rest_of_stderr(), "Varnel cannot listen on 127.0.0.1:" + std::to_string(port) + ".\n");
    EXPECT_EQ(second.wait(), 1);
}

// The HTTP client library and the many it brings are mapped at the first
// outside call, not at the start: the page and the state need none of them.
TEST_F(DesktopTest, TheServiceAnswersWithoutLoadingTheHttpClientLibrary) {
    Child serve(bin() / "varnel-serve", {"0"});
    const int port = port_of(serve.first_line(), "Varnel is at http://127.0.0.1:");
    ASSERT_GT(port, 0);
    EXPECT_EQ(status_of_get(port, "/api/state"), 200);
    EXPECT_EQ(status_of_get(port, "/"), 200);
    // /proc/<pid>/maps lists the files the running server has mapped; it is read after both routes
    // have answered.
    std::ifstream maps("/proc/" + std::to_string(serve.pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(mapped.empty());
    EXPECT_EQ(mapped.find("libcurl"), std::string::npos);
}

TEST_F(DesktopTest, ASecondStartOnTheSameHomeFolderNamesTheRunningOneAndEnds) {
    Child serve(bin() / "varnel-serve", {"0"});
    const std::string line = serve.first_line();
    const int port = port_of(line, "Varnel is at http://127.0.0.1:");
    ASSERT_GT(port, 0) << line;
    const std::string refusal = "Varnel is already running at http://127.0.0.1:" + std::to_string(port) + ".\n";

    // Same HOME as the first, so the second start finds it running.
    Child second(bin() / "varnel-serve", {"0"});
    EXPECT_EQ(second.first_line(), "");
    EXPECT_EQ(second.rest_of_stderr(), refusal);
    EXPECT_EQ(second.wait(), 1);

    // The desktop program refuses with the same sentence and status, whatever port VARNEL_PORT
    // asks for.
    Child window(bin() / "varnel", {}, NO_DISPLAY, ANY_PORT);
    EXPECT_EQ(window.first_line(), "");
    EXPECT_EQ(window.rest_of_stderr(), refusal);
    EXPECT_EQ(window.wait(), 1);

    // The refused starts leave the first one serving on its port.
    EXPECT_EQ(status_of_get(port, "/api/state"), 200) << "the first one serves on";
}

TEST_F(DesktopTest, HeadlessModeRefusesBadArguments) {
    const std::vector<std::vector<std::string>> cases = {
        {"abc"}, {"-1"}, {"65536"}, {"80x"}, {""}, {" 80"}, {"+80"}, {"4371", "4372"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        Child serve(bin() / "varnel-serve", args);
        const std::string err = serve.rest_of_stderr();
        EXPECT_EQ(serve.wait(), 2);
        EXPECT_EQ(err.rfind("usage: varnel-serve [port]", 0), 0u) << err;
        // Exactly one newline: the usage line and nothing after it.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
}

}  // namespace
}  // namespace varnel::desktop_test
