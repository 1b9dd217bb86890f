// Settings, keys and hidden stops survive a SIGKILL at any moment of a save:
// each file is whole, the old or the new version, never empty or cut, and the
// keys are never readable by another user, not even for a moment.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <optional>
#include <poll.h>
#include <random>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kill/versions.h"
#include "platform/files.h"
#include "records/store.h"

extern char** environ;

namespace varnel::kill_test {
namespace {
namespace fs = std::filesystem;

constexpr int ROUNDS = 200;

// The moments of the kills are drawn at random, from a seed that the test
// prints; VARNEL_TEST_SEED=N draws the same moments again. Empty when the
// variable holds something other than a whole number that fits.
std::optional<std::uint32_t> seed_for_this_run() {
    const char* given = std::getenv("VARNEL_TEST_SEED");
    if (given == nullptr || *given == '\0') return std::random_device{}();
    const std::string_view text = given;
    std::uint32_t seed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seed);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return seed;
}

// Looks at the keys file and the temporary files a save writes it through, as
// often as it can, and remembers every one it found readable by others.
class ModeWatch {
public:
    explicit ModeWatch(fs::path folder) : folder_(std::move(folder)), thread_([this] { run(); }) {}
    ~ModeWatch() {
        stop_ = true;
        thread_.join();
    }
    std::set<std::string> exposed() {
        std::lock_guard lock(mutex_);
        return exposed_;
    }

private:
    void run() {
        while (!stop_) {
            DIR* dir = ::opendir(folder_.c_str());
            if (!dir) continue;
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "secrets.json" && name.rfind(".secrets.json.tmp-", 0) != 0) continue;
                struct stat st{};
                if (::lstat((folder_ / name).c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
                    std::lock_guard lock(mutex_);
                    exposed_.insert(name);
                }
            }
            ::closedir(dir);
            std::this_thread::yield();
        }
    }

    fs::path folder_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::set<std::string> exposed_;
    std::thread thread_;
};

// Starts the saver with its own home and waits until its loop is under way.
pid_t start_saver(const fs::path& home) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env{"HOME=" + home.string()};
    for (char** e = environ; *e; ++e) {
        if (std::string(*e).rfind("HOME=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "varnel_kill_saver").string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    pollfd ready{out[0], POLLIN, 0};
    char byte = 0;
    if (pid > 0 && (::poll(&ready, 1, 60'000) != 1 || ::read(out[0], &byte, 1) != 1)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ::close(out[0]);
    return pid;
}

TEST(KillDuringSave, EveryFileIsTheOldOrTheNewVersionAndTheKeysStayPrivate) {
    const fs::path home = store::HOME().parent_path() / "kill-test-home";
    const fs::path folder = home / ".varnel";
    fs::remove_all(home);
    make_private_folder(folder);

    struct File {
        const char* name;
        std::string versions[2];
    };
    File files[] = {
        {"config.toml", {store::_toml(kill_test::config_version(0)) + "\n", store::_toml(kill_test::config_version(1)) + "\n"}},
        {"secrets.json", {dump_line(kill_test::secrets_version(0)), dump_line(kill_test::secrets_version(1))}},
        {"stops.json", {dump_indented(kill_test::stops_version(0)), dump_indented(kill_test::stops_version(1))}},
    };
    for (const File& f : files) replace_file(folder / f.name, f.versions[0], 0600);

    const std::optional<std::uint32_t> seed = seed_for_this_run();
    ASSERT_TRUE(seed) << "VARNEL_TEST_SEED must be a whole number from 0 to 4294967295";
    const std::string replay = "VARNEL_TEST_SEED=" + std::to_string(*seed);
    std::cout << "[   SEED   ] " << replay << std::endl;
    RecordProperty("seed", std::to_string(*seed));
    SCOPED_TRACE("to replay these moments: " + replay);
    std::mt19937 random(*seed);
    std::uniform_int_distribution<int> delay_us(0, 30'000);
    int changes = 0;
    std::vector<int> last(std::size(files), 0);
    {
        ModeWatch watch(folder);
        for (int round = 0; round < ROUNDS; ++round) {
            const pid_t saver = start_saver(home);
            ASSERT_GT(saver, 0) << "the saver did not start";
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
            ::kill(saver, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(saver, &status, 0), saver);
            ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself";
            for (std::size_t i = 0; i < std::size(files); ++i) {
                const std::string text = read_file(folder / files[i].name);
                const int version = text == files[i].versions[0] ? 0 : text == files[i].versions[1] ? 1 : -1;
                ASSERT_NE(version, -1) << files[i].name << " is neither version after round " << round << ": "
                                       << text.size() << " bytes";
                changes += version != last[i];
                last[i] = version;
            }
        }
        EXPECT_EQ(watch.exposed(), std::set<std::string>{}) << "readable by others at some moment";
    }
    EXPECT_GT(changes, 0) << "no kill came after a save: the test saw nothing";
    struct stat st{};
    ASSERT_EQ(::stat((folder / "secrets.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fs::remove_all(home);
}

}  // namespace
}  // namespace varnel::kill_test
