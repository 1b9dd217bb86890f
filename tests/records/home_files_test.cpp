// Files another user may have changed drive nothing: a proposal, a send and
// the setup checks stop at them with the sentence that names the file and
// its mend; secrets.json is read through a link only to a private file of
// the user's own; the lock is never taken through a link.
#include "records/home_files.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "records/instance.h"
#include "records/store.h"
#include "service/preflight.h"
#include "support.h"
#include "trade/engine.h"

namespace varnel::home_files_test {
namespace {
namespace fs = std::filesystem;

constexpr uid_t ME = 1000;
constexpr uid_t OTHER = 1001;

TEST(HomeFiles, WhoMayHaveChangedAFileByItsLinkOwnerAndMode) {
    const fs::path path = "/home/ann/.varnel/stops.json";
    const std::string copy = "cp /home/ann/.varnel/stops.json /home/ann/.varnel/stops.json.mine && mv "
                             "/home/ann/.varnel/stops.json.mine /home/ann/.varnel/stops.json && chmod 600 "
                             "/home/ann/.varnel/stops.json";
    struct Case {
        const char* what;
        home::Seen seen;
        std::optional<std::string> sentence;
    };
    const Case cases[] = {
        {"missing", {std::nullopt, false, 0, 0}, std::nullopt},
        {"own, private", {std::nullopt, true, 0600, ME}, std::nullopt},
        {"own, readable by others", {std::nullopt, true, 0644, ME}, std::nullopt},
        {"own link to an own file", {ME, true, 0600, ME}, std::nullopt},
        {"own link leading nowhere", {ME, false, 0, 0}, std::nullopt},
        {"world-writable",
         {std::nullopt, true, 0666, ME},
         "/home/ann/.varnel/stops.json may be changed by other users; Varnel will not act on it. Run: chmod 600 "
         "/home/ann/.varnel/stops.json"},
        {"group-writable", {std::nullopt, true, 0620, ME},
         "/home/ann/.varnel/stops.json may be changed by other users; Varnel will not act on it. Run: chmod 600 "
         "/home/ann/.varnel/stops.json"},
        {"another user's file",
         {std::nullopt, true, 0600, OTHER},
         "/home/ann/.varnel/stops.json belongs to another user of this computer, who may change it; Varnel will "
         "not act on it. Make it a file of your own: " + copy},
        {"own link to another user's file", {ME, true, 0600, OTHER},
         "/home/ann/.varnel/stops.json belongs to another user of this computer, who may change it; Varnel will "
         "not act on it. Make it a file of your own: " + copy},
        {"another user's link to an own file",
         {OTHER, true, 0600, ME},
         "/home/ann/.varnel/stops.json is a symbolic link of another user of this computer; Varnel will not act "
         "on it. Make it a file of your own: " + copy},
        {"another user's link leading nowhere", {OTHER, false, 0, 0},
         "/home/ann/.varnel/stops.json is a symbolic link of another user of this computer; Varnel will not act "
         "on it. Make it a file of your own: " + copy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(home::_changed_finding(path, c.seen, ME), c.sentence);
    }
}

TEST(HomeFiles, TheKeysAreReadThroughALinkOnlyToAPrivateFileOfTheUsersOwn) {
    const fs::path path = "/home/ann/.varnel/secrets.json";
    const std::string moved = "Move it away and save your keys again: mv /home/ann/.varnel/secrets.json "
                              "/home/ann/.varnel/secrets.json.old";
    struct Case {
        const char* what;
        home::Seen seen;
        std::optional<std::string> sentence;
    };
    const Case cases[] = {
        {"a plain file (its mode is the secrets check's)", {std::nullopt, true, 0644, ME}, std::nullopt},
        {"missing", {std::nullopt, false, 0, 0}, std::nullopt},
        {"own link to an own 0600 file", {ME, true, 0600, ME}, std::nullopt},
        {"own link to an own 0644 file",
         {ME, true, 0644, ME},
         "/home/ann/.varnel/secrets.json is a symbolic link to a file that others may read or change; Varnel will "
         "not read keys through it. Run: chmod 600 /home/ann/.varnel/secrets.json"},
        {"own link to another user's file",
         {ME, true, 0600, OTHER},
         "/home/ann/.varnel/secrets.json is a symbolic link that does not lead to a file of your own; Varnel will "
         "not read keys through it. " + moved},
        {"own link leading nowhere", {ME, false, 0, 0}, "/home/ann/.varnel/secrets.json is a symbolic link that "
         "does not lead to a file of your own; Varnel will not read keys through it. " + moved},
        {"another user's link", {OTHER, true, 0600, ME}, "/home/ann/.varnel/secrets.json is a symbolic link that "
         "does not lead to a file of your own; Varnel will not read keys through it. " + moved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(home::_keys_link_finding(path, c.seen, ME), c.sentence);
    }
}

// --- at the boundary, with files another user owns (root makes them) ------

uid_t nobody() {
    const passwd* entry = ::getpwnam("nobody");
    return entry ? entry->pw_uid : 65534;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

fs::path outside() { return store::HOME().parent_path() / "outside"; }

class HomeFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_home();
        fs::remove_all(outside());
        make_private_folder(store::HOME());
        make_private_folder(outside());
    }
    void TearDown() override {
        testing::clear_home();
        fs::remove_all(outside());
    }

    static std::string check_of(const Json& checklist, const std::string& name, std::string* text = nullptr) {
        for (const Json& check : checklist["checks"]) {
            if (check["name"] == name) {
                if (text) *text = check["text"].get<std::string>();
                return check["status"].get<std::string>();
            }
        }
        return "missing";
    }
};

TEST_F(HomeFilesTest, AFileAnotherUserMayHaveChangedBlocksProposalsSendsAndFailsTheSetupCheck) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    const uid_t other = nobody();
    const fs::path home = store::HOME();
    struct Case {
        const char* what;
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* mend;  // a part of the sentence
    };
    const Case cases[] = {
        {"a world-writable file (a restore under umask 000)", "stops.json",
         [](const fs::path& p) { replace_file(p, "[]", 0666); }, "Run: chmod 600 "},
        {"a group-writable file", "config.toml", [](const fs::path& p) { replace_file(p, "", 0660); },
         "Run: chmod 600 "},
        {"another user's file", "journal.md",
         [other](const fs::path& p) {
             replace_file(p, "# Varnel journal\n", 0644);
             ASSERT_EQ(::chown(p.c_str(), other, other), 0);
         },
         "belongs to another user"},
        {"an own link to another user's file", "orders.jsonl",
         [other](const fs::path& p) {
             replace_file(outside() / "theirs.jsonl", "", 0600);
             ASSERT_EQ(::chown((outside() / "theirs.jsonl").c_str(), other, other), 0);
             fs::create_symlink(outside() / "theirs.jsonl", p);
         },
         "belongs to another user"},
        {"another user's link to an own file", "stop_bindings.json",
         [other](const fs::path& p) {
             replace_file(outside() / "mine.json", "{}", 0600);
             fs::create_symlink(outside() / "mine.json", p);
             ASSERT_EQ(::lchown(p.c_str(), other, other), 0);
         },
         "is a symbolic link of another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = home / c.name;
        c.make(path);
        const std::optional<std::string> sentence = home::others_may_change(path);
        ASSERT_TRUE(sentence);
        EXPECT_TRUE(contains(*sentence, path.string())) << *sentence;
        EXPECT_TRUE(contains(*sentence, c.mend)) << *sentence;
        EXPECT_TRUE(contains(*sentence, "Varnel will not act on it.")) << *sentence;

        // the proposal stops before the settings are read or anything is asked
        try {
            (void)engine::propose("long BTC risk 1% stop 90000", false);
            ADD_FAILURE() << "the proposal must be blocked";
        } catch (const NotReady& e) {
            EXPECT_EQ(std::string(e.what()), *sentence);
        }
        // and so does a send of a trade shown before
        const Json trade = {{"coin", "BTC"}, {"side", "long"}, {"size", 0.001}, {"network", "testnet"},
                            {"approved", true}, {"blocked", Json::array()}};
        try {
            (void)engine::commit(trade, "page");
            ADD_FAILURE() << "the send must be refused";
        } catch (const NotReady& e) {
            EXPECT_EQ(std::string(e.what()), *sentence);
        }
        std::string text;
        EXPECT_EQ(check_of(preflight::checklist(Json::object(), Json::object()), "home_files", &text), "fail");
        EXPECT_EQ(text, *sentence);
        fs::remove(path);
        EXPECT_EQ(home::changed_by_others(), std::vector<std::string>{});
    }
    // the user's own link to a private file of their own is followed
    replace_file(outside() / "config.toml", "", 0600);
    fs::create_symlink(outside() / "config.toml", home / "config.toml");
    EXPECT_EQ(home::others_may_change(home / "config.toml"), std::nullopt);
    EXPECT_EQ(check_of(preflight::checklist(Json::object(), Json::object()), "home_files"), "ok");
}

TEST_F(HomeFilesTest, SeveralFilesAreNamedTogetherInTheirOrder) {
    replace_file(store::HOME() / "journal.md", "# Varnel journal\n", 0666);
    replace_file(store::HOME() / "config.toml", "", 0666);
    const std::vector<std::string> sentences = home::changed_by_others();
    ASSERT_EQ(sentences.size(), 2u);
    EXPECT_TRUE(contains(sentences[0], "config.toml")) << sentences[0];
    EXPECT_TRUE(contains(sentences[1], "journal.md")) << sentences[1];
    try {
        home::require_own_files();
        ADD_FAILURE() << "expected a refusal";
    } catch (const NotReady& e) {
        EXPECT_EQ(std::string(e.what()), sentences[0] + " " + sentences[1]);
    }
}

TEST_F(HomeFilesTest, ALinkAtTheKeysFileIsFollowedOnlyToAPrivateFileOfTheUsersOwn) {
    const fs::path keys = store::HOME() / "secrets.json";
    replace_file(outside() / "keys.json", R"({"model": "k"})", 0600);
    fs::create_symlink(outside() / "keys.json", keys);
    EXPECT_EQ(store::load().secrets, (Json{{"model", "k"}}));

    ASSERT_EQ(::chmod((outside() / "keys.json").c_str(), 0644), 0);
    const auto refused = [&](const char* what) {
        SCOPED_TRACE(what);
        const std::optional<std::string> refusal = home::keys_link_refusal();
        ASSERT_TRUE(refusal);
        try {
            (void)store::load();
            ADD_FAILURE() << "the keys must not be read";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), *refusal);
        }
        try {
            home::secure();
            ADD_FAILURE() << "the start must be refused";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), *refusal);
        }
        std::string text;
        EXPECT_EQ(check_of(preflight::checklist(Json::object(), Json::object()), "secrets_file", &text), "fail");
        EXPECT_EQ(text, *refusal);
    };
    refused("a link to a file others may read");
    fs::remove(outside() / "keys.json");
    refused("a link leading nowhere, which a save would create");
    EXPECT_FALSE(fs::exists(outside() / "keys.json"));
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    replace_file(outside() / "keys.json", R"({"model": "theirs"})", 0600);
    ASSERT_EQ(::chown((outside() / "keys.json").c_str(), nobody(), nobody()), 0);
    refused("a link to another user's file");
    ASSERT_EQ(::chown((outside() / "keys.json").c_str(), 0, 0), 0);
    ASSERT_EQ(::lchown(keys.c_str(), nobody(), nobody()), 0);
    refused("another user's link to an own file");
}

TEST_F(HomeFilesTest, TheLockIsNeverTakenThroughALinkNorInAFolderOthersMayChange) {
    // a link at the lock's name: the file it leads to is not created
    fs::create_symlink(outside() / "made-by-the-lock", instance::lock_file());
    try {
        instance::hold();
        ADD_FAILURE() << "a link at the lock must be refused";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), instance::lock_file().string() +
                                             " is a symbolic link; Varnel will not follow it. Remove it, then start "
                                             "Varnel again: rm " + instance::lock_file().string());
    }
    EXPECT_FALSE(fs::exists(outside() / "made-by-the-lock"));
    fs::remove(instance::lock_file());

    // a folder others may write: refused before the lock's name is touched
    ASSERT_EQ(::chmod(store::HOME().c_str(), 0777), 0);
    try {
        instance::hold();
        ADD_FAILURE() << "a folder others may change must be refused";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(contains(e.what(), "chmod 700 " + store::HOME().string())) << e.what();
    }
    EXPECT_FALSE(fs::exists(instance::lock_file()));
    ASSERT_EQ(::chmod(store::HOME().c_str(), 0700), 0);
}

}  // namespace
}  // namespace varnel::home_files_test
