// Kept copies of files never outlive a change: a file rewritten in place with
// the same size and the same modification time, twice in a row, is read anew
// at once, both as a page file and through the state record.
#include "platform/file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "platform/files.h"
#include "records/store.h"
#include "service/server.h"
#include "support.h"

namespace varnel::file_cache_test {
namespace {

namespace fs = std::filesystem;

// Overwrites the file's bytes in place (same inode, same size) and puts its
// modification time back, so that nothing but the change notification tells.
void rewrite_in_place(const fs::path& file, const std::string& bytes) {
    // The stat taken before the write records the access and modification times so they can be put
    // back afterwards. ASSERT_* here leaves only this helper, and the test carries on.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // O_WRONLY without O_TRUNC keeps the inode. Every caller passes text as long as the old
    // content, such as "one;" then "two;", so the size stays the same too.
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    // futimens takes the access time first and the modification time second. Restoring both leaves
    // size and mtime exactly as they were.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

// fopen with "wb" truncates or creates the file, for changes where the size may differ.
void write_new(const fs::path& file, const std::string& bytes) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
}

class FileCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_home();
        make_folder(folder_);
    }
    // This initialiser runs at construction, before SetUp clears the home folder, so it depends
    // only on the path store::HOME() gives.
    fs::path folder_ = store::HOME() / "cached";
};

TEST_F(FileCacheTest, AnUnchangedFileIsKeptAndEveryKindOfChangeIsReadAtOnce) {
    const fs::path file = folder_ / "app.js";
    write_new(file, "one;");
    // read hands back a pointer-like handle; comparing .get() shows whether the same kept copy
    // came back.
    const auto first = file_cache::read(file);
    EXPECT_EQ(*first, "one;");
    EXPECT_EQ(file_cache::read(file).get(), first.get()) << "an unchanged file is not read again";

    struct Case {
        const char* what;
        std::function<void()> change;
        std::string expected;
    };
    // The cases run in order and each builds on the file the previous one left: the link replaces
    // the file in the new folder, and the last case rewrites the link's target, not the link.
    const Case cases[] = {
        {"rewritten in place, same size and time", [&] { rewrite_in_place(file, "two;"); }, "two;"},
        {"and again at once", [&] { rewrite_in_place(file, "tri;"); }, "tri;"},
        {"replaced by a rename", [&] { replace_file(file, "four"); }, "four"},
        {"its folder replaced",
         [&] {
             // The old file moves away with the old folder, so a new file at the same path sits in
             // a different directory.
             fs::rename(folder_, store::HOME() / "old");
             make_folder(folder_);
             write_new(file, "five");
         },
         "five"},
        {"a link to another folder's file",
         [&] {
             write_new(store::HOME() / "elsewhere.js", "six;");
             fs::remove(file);
             // The path becomes a symbolic link, and the read must return the text of the file it
             // points to.
             fs::create_symlink(store::HOME() / "elsewhere.js", file);
         },
         "six;"},
        {"the linked file rewritten", [&] { rewrite_in_place(store::HOME() / "elsewhere.js", "svn;"); }, "svn;"},
    };
    for (const Case& c : cases) {
        c.change();
        EXPECT_EQ(*file_cache::read(file), c.expected) << c.what;
    }
}

TEST_F(FileCacheTest, AMissingFileFailsEveryTimeAndIsReadOnceItIsThere) {
    const fs::path file = folder_ / "styles.css";
    // A failed read throws again on the second try, so a miss is not kept.
    EXPECT_THROW((void)file_cache::read(file), std::runtime_error);
    EXPECT_THROW((void)file_cache::read(file), std::runtime_error);
    write_new(file, "p{}");
    EXPECT_EQ(*file_cache::read(file), "p{}");
    fs::remove(file);
    // Once the file is removed, reads fail again rather than return the copy kept before.
    EXPECT_THROW((void)file_cache::read(file), std::runtime_error);
}

TEST_F(FileCacheTest, AnOverflowOfNotificationsDropsWhatIsKept) {
    const fs::path file = folder_ / "index.html";
    write_new(file, "<p>");
    const auto kept = file_cache::read(file);
    EXPECT_EQ(file_cache::read(file).get(), kept.get());
    file_cache::_drop_everything();
    // The file is unchanged, yet after _drop_everything a read returns a new copy.
    EXPECT_NE(file_cache::read(file).get(), kept.get());
}

// The two caches of the service, through its routes.
class ServiceCacheTest : public FileCacheTest {
protected:
    void SetUp() override {
        FileCacheTest::SetUp();
        server::Options options;
        options.web = folder_;
        // Port 0 lets the system choose a free port, which get_body reads back through port();
        // options.web serves page files from folder_.
        service_ = std::make_unique<server::Service>(0, std::move(options));
        service_->start();
    }
    std::string get_body(const std::string& path) {
        HttpRequest asked;
        asked.url = "http://127.0.0.1:" + std::to_string(service_->port()) + path;
        const HttpResponse answer = http_get(asked);
        // EXPECT rather than ASSERT, so the body is still returned for the caller's own check.
        EXPECT_EQ(answer.status, 200) << path;
        return answer.body;
    }
    std::unique_ptr<server::Service> service_;
};

TEST_F(ServiceCacheTest, APageFileRewrittenTwiceAtOnceShowsEachTime) {
    write_new(folder_ / "index.html", "<p>one</p>");
    EXPECT_EQ(get_body("/index.html"), "<p>one</p>");
    for (const std::string text : {"<p>two</p>", "<p>tri</p>"}) {
        rewrite_in_place(folder_ / "index.html", text);
        // The loop asks for "/" and expects index.html's text, while the first request named the
        // file.
        EXPECT_EQ(get_body("/"), text);
    }
}

TEST_F(ServiceCacheTest, TheStateRecordShowsAJournalRewrittenTwiceAtOnce) {
    (void)get_body("/api/state");  // makes the home folder's files
    const fs::path journal = store::HOME() / "journal.md";
    // header is the journal as the service created it, and each note is appended after it.
    const std::string header = read_file(journal);
    // This first change alters the size, so it shows even without a change notification; the
    // in-place rewrites that follow do not.
    write_new(journal, header + "\nnote A\n");
    EXPECT_NE(get_body("/api/state").find("note A"), std::string::npos);
    for (const std::string note : {"note B", "note C"}) {
        rewrite_in_place(journal, header + "\n" + note + "\n");
        const std::string state = get_body("/api/state");
        EXPECT_NE(state.find(note), std::string::npos) << state;
    }
    // A setting saved by hand, with the size and time it had.
    const fs::path config = store::HOME() / "config.toml";
    std::string text = read_file(config);
    const std::size_t at = text.find("network = \"testnet\"");
    ASSERT_NE(at, std::string::npos);
    // 19 is the length of the text found; the replacement is just as long, so the rewrite keeps
    // the file's size and time.
    text.replace(at, 19, "network = \"mainnet\"");
    rewrite_in_place(config, text);
    // The raw string matches the setting as it appears in the JSON of the state record.
    EXPECT_NE(get_body("/api/state").find(R"("network": "mainnet")"), std::string::npos);
}

}  // namespace
}  // namespace varnel::file_cache_test
