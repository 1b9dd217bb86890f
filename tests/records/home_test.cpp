// The home folder kept to its user: private from the first call, wide modes
// refused or mended at start, stale temporary files removed, and appends
// that are whole or not there at all.
#include "records/home.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "platform/files.h"
#include "records/instance.h"
#include "records/journal.h"
#include "records/store.h"
#include "service/preflight.h"
#include "support.h"

namespace varnel::home_test {
namespace {
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class HomeTest : public ::testing::Test {
protected:
    void SetUp() override { testing::clear_home(); }
    void TearDown() override { testing::clear_home(); }
};

TEST_F(HomeTest, TheLockMakesTheFolderAndTheAddressFilePrivateFromTheFirstCall) {
    const mode_t old_umask = ::umask(022);
    instance::hold();  // once in this process: the lock is held until it ends
    instance::publish("http://127.0.0.1:4999");
    EXPECT_EQ(mode_of(store::HOME()), 0700u);
    EXPECT_EQ(mode_of(instance::address_file()), 0600u);
    EXPECT_EQ(instance::running_address(), "http://127.0.0.1:4999");
    // a file left readable by an earlier version is made private at the next publish
    ASSERT_EQ(::chmod(instance::address_file().c_str(), 0644), 0);
    instance::publish("http://127.0.0.1:5000");
    EXPECT_EQ(mode_of(instance::address_file()), 0600u);
    ::umask(old_umask);
}

TEST_F(HomeTest, OnlyAPlainLoopbackAddressIsTakenFromTheAddressFile) {
    make_private_folder(store::HOME());
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"http://127.0.0.1:4371", "http://127.0.0.1:4371"},
        {"http://127.0.0.1:", std::nullopt},
        {"http://127.0.0.1:4371/x", std::nullopt},
        {"http://evil.example:4371", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, address] : cases) {
        SCOPED_TRACE(text);
        replace_file(instance::address_file(), text);
        EXPECT_EQ(instance::running_address(), address);
    }
    fs::remove(instance::address_file());
    EXPECT_EQ(instance::running_address(), std::nullopt);
}

TEST(HomeFolder, FindingsByModeAndOwner) {
    const fs::path path = "/home/ann/.varnel";
    struct Case {
        mode_t mode;
        uid_t owner;
        const char* status;
        const char* text;
    };
    const Case cases[] = {
        {0700, 1000, "ok", "The folder /home/ann/.varnel is yours alone."},
        {0755, 1000, "warn",
         "Other users of this computer can see what the folder /home/ann/.varnel holds. Make it yours alone: "
         "chmod 700 /home/ann/.varnel"},
        {0777, 1000, "fail",
         "Other users of this computer can change the folder /home/ann/.varnel and with it Varnel's settings. "
         "Make it yours alone, then start Varnel again: chmod 700 /home/ann/.varnel"},
        {0770, 1000, "fail", nullptr},
        {0702, 1000, "fail", nullptr},
        {01777, 1000, "fail", nullptr},
        {0700, 0, "fail",
         "The folder /home/ann/.varnel belongs to another user of this computer, who can change Varnel's settings "
         "in it. Move it away and start Varnel again to make a new one of your own: mv /home/ann/.varnel "
         "/home/ann/.varnel.old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.owner));
        const home::Finding finding = home::_folder_finding(path, c.mode, c.owner, 1000);
        EXPECT_EQ(finding.name, "home_folder");
        EXPECT_EQ(finding.status, c.status);
        if (c.text) {
            EXPECT_EQ(finding.text, c.text);
        }
    }
    EXPECT_EQ(home::_shell_word("/home/a b/it's"), "'/home/a b/it'\\''s'");
    EXPECT_EQ(home::_shell_word("/home/ann/.varnel"), "/home/ann/.varnel");
}

TEST_F(HomeTest, AtStartAFolderOthersMayChangeIsRefusedAndTheKeysAreMadePrivate) {
    ASSERT_EQ(::mkdir(store::HOME().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(store::HOME().c_str(), 0777), 0);
    try {
        home::secure();
        ADD_FAILURE() << "a folder others may write must be refused";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("chmod 700 " + store::HOME().string()), std::string::npos) << e.what();
    }
    const Json refused = preflight::checklist(Json::object(), Json::object());
    bool seen = false;
    for (const Json& check : refused["checks"]) {
        if (check["name"] == "home_folder") {
            seen = true;
            EXPECT_EQ(check["status"], "fail");
        }
    }
    EXPECT_TRUE(seen) << dump_line(refused);

    ASSERT_EQ(::chmod(store::HOME().c_str(), 0700), 0);
    replace_file(store::HOME() / "secrets.json", "{}", 0644);
    bool secrets_failed = false;
    const Json wide = preflight::checklist(Json::object(), Json::object());
    for (const Json& check : wide["checks"]) {
        if (check["name"] == "secrets_file") secrets_failed = check["status"] == "fail";
    }
    EXPECT_TRUE(secrets_failed);
    home::secure();
    EXPECT_EQ(mode_of(store::HOME() / "secrets.json"), 0600u);
    const Json mended = preflight::checklist(Json::object(), Json::object());
    for (const Json& check : mended["checks"]) {
        if (check["name"] == "home_folder" || check["name"] == "secrets_file") {
            EXPECT_EQ(check["status"], "ok") << dump_line(check);
        }
    }
}

TEST_F(HomeTest, StaleTemporaryFilesOfSavesAreRemovedAndNothingElse) {
    make_private_folder(store::HOME());
    const std::set<std::string> stale = {".config.toml.tmp-123", ".secrets.json.tmp-4294967295",
                                         ".stops.json.tmp-7"};
    const std::set<std::string> kept = {"config.toml", ".config.toml.tmp-", ".config.toml.tmp-12a", "a.tmp-5",
                                        ".tmp-5", "journal.md", ".x.tmp-1.bak"};
    for (const auto& name : stale) replace_file(store::HOME() / name, "x");
    for (const auto& name : kept) replace_file(store::HOME() / name, "x");
    fs::create_directory(store::HOME() / ".folder.tmp-9");
    home::secure();
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(store::HOME())) left.insert(entry.path().filename().string());
    std::set<std::string> expected = kept;
    expected.insert(".folder.tmp-9");  // only files are ours to remove
    EXPECT_EQ(left, expected);
}

// A full disk, as the file size limit shows it: a write stops part way.
TEST_F(HomeTest, AJournalEntryThatCannotBeWrittenWholeLeavesNoPartOfItself) {
    journal::add("First", "kept");
    const fs::path file = journal::path();
    const std::string before = read_file(file);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = old;
    tight.rlim_cur = before.size() + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    bool failed = false;
    try {
        journal::add("The tight stop", std::string(200, 'x'));
    } catch (const std::runtime_error& e) {
        failed = true;
        EXPECT_NE(std::string(e.what()).find("Could not write"), std::string::npos) << e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    EXPECT_TRUE(failed);
    EXPECT_EQ(read_file(file), before) << "the file is cut back to its old length";
    journal::add("Next", "whole");
    const std::string after = read_file(file);
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(after.find("The tight"), std::string::npos);
    EXPECT_NE(after.find(" \u2014 Next\n\nwhole\n"), std::string::npos);
}

}  // namespace
}  // namespace varnel::home_test
