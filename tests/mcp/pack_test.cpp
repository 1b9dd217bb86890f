// The agent pack as a person and an outside model meet it: the files an
// export leaves, and what each must tell the model (not their exact wording).
#include "mcp/pack.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tools.h"
#include "platform/files.h"
#include "service/settings_routes.h"
#include "support.h"
#include "trade/plan.h"
#include "trade/session.h"

namespace varnel::pack_test {
namespace {
namespace fs = std::filesystem;

fs::path home() { return store::HOME().parent_path(); }

// What an export writes: the pack's own three texts.
void expect_pack_in(const fs::path& folder) {
    EXPECT_EQ(read_file(folder / "SYSTEM.md"), pack::SYSTEM);
    EXPECT_EQ(read_file(folder / "tools.json"), pack::tools_text());
    EXPECT_EQ(read_file(folder / "README.md"), pack::README);
}

std::size_t files_in(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The form all three files share: ASCII text, no byte-order mark, line-feed
// line ends only, the last line ended too, and this many lines.
void expect_plain_lines(const std::string& text, std::size_t lines) {
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) {
        return c == '\n' || (c >= ' ' && c <= '~');
    })) << "only printable ASCII and line feeds";
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), lines);
}

// The permission bits a file made without a mode of its own gets: 0644 less
// the process's umask, read from /proc so that the umask is never changed.
mode_t new_file_mode() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0) return 0644 & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    ADD_FAILURE() << "no Umask line in /proc/self/status";
    return 0644;
}

mode_t mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path << " is a plain file";
    return st.st_mode & 07777;
}

class PackTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_home();
        std::error_code ec;
        fs::remove_all(home() / "Varnel", ec);
        fs::remove_all(home() / "pack-test", ec);
        make_folder(home() / "pack-test");
    }
    static fs::path scratch() { return home() / "pack-test"; }
};

TEST_F(PackTest, TheThreeFilesAreWrittenWholeAsPlainDocuments) {
    const fs::path folder = pack::export_pack((scratch() / "fresh").string());
    EXPECT_EQ(folder, scratch() / "fresh");
    expect_pack_in(folder);
    EXPECT_EQ(files_in(folder), 3u) << "no temporary file is left behind";
    // Not secret: readable as any document the person makes, never executable.
    for (const char* name : {"SYSTEM.md", "tools.json", "README.md"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mode_of(folder / name), new_file_mode());
    }
}

TEST_F(PackTest, TheToolListNamesBothToolsAndTheParametersTheToolServerTakes) {
    const fs::path folder = pack::export_pack((scratch() / "tools").string());
    const std::string text = read_file(folder / "tools.json");
    expect_plain_lines(text, 20);
    const Json tools = parse_or_discarded(text);
    ASSERT_FALSE(tools.is_discarded()) << "tools.json is JSON";
    // Two spaces a level, one member a line: the layout of any standard
    // JSON writer asked for an indent of two (read back in the file's order).
    EXPECT_EQ(text, tools.dump(2, ' ', true) + "\n");

    ASSERT_TRUE(tools.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : tools.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "ticker", "tools"}));
    EXPECT_EQ(tools.at("name"), "Varnel");
    EXPECT_EQ(tools.at("ticker"), "$VARNEL");

    // Each tool is {name, description, parameters}, its parameters plain
    // descriptions, and the tool server takes exactly those parameters.
    const Json& listed = tools.at("tools");
    ASSERT_TRUE(listed.is_array());
    std::vector<std::string> names;
    for (const Json& tool : listed) {
        ASSERT_TRUE(tool.is_object());
        const std::string name = tool.value("name", "");
        SCOPED_TRACE(name);
        names.push_back(name);
        std::vector<std::string> tool_keys;
        for (const auto& [key, value] : tool.items()) tool_keys.push_back(key);
        EXPECT_EQ(tool_keys, (std::vector<std::string>{"name", "description", "parameters"}));
        ASSERT_EQ(tool_keys.size(), 3u);
        const Json& description = tool.at("description");
        const Json& parameters = tool.at("parameters");
        ASSERT_TRUE(description.is_string());
        EXPECT_FALSE(description.get<std::string>().empty());
        ASSERT_TRUE(parameters.is_object());
        ASSERT_FALSE(parameters.empty());

        const auto served = std::find_if(tool_server::TOOL_LIST().begin(), tool_server::TOOL_LIST().end(),
                                         [&](const Json& entry) { return entry.at("name") == name; });
        ASSERT_NE(served, tool_server::TOOL_LIST().end()) << "the tool server offers it";
        EXPECT_EQ(served->at("description"), description);
        const Json& schema = served->at("inputSchema");
        const Json& properties = schema.at("properties");
        Json required = Json::array();
        for (const auto& [parameter, meaning] : parameters.items()) {
            EXPECT_TRUE(meaning.is_string()) << parameter << ": a plain-text description, no schema";
            ASSERT_TRUE(properties.contains(parameter)) << parameter;
            EXPECT_EQ(properties.at(parameter).at("description"), meaning) << parameter;
            required.push_back(parameter);
        }
        EXPECT_EQ(schema.at("required"), required);
        EXPECT_EQ(properties.size(), parameters.size());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"read_market", "propose_trade"}));

    // The markets a model may ask about are the ones Varnel trades.
    const std::string coin = listed.at(0).at("parameters").value("coin", "");
    std::string markets;
    for (const std::string_view market : plan::MARKETS) {
        markets += (markets.empty() ? "" : " | ") + std::string(market);
    }
    EXPECT_EQ(coin, markets);
    EXPECT_TRUE(contains(listed.at(1).at("description").get<std::string>(), "Does not send an order"));
}

TEST_F(PackTest, TheSystemPromptKeepsTheModelToProposingWithinVarnelsRules) {
    const fs::path folder = pack::export_pack((scratch() / "prompt").string());
    const std::string text = read_file(folder / "SYSTEM.md");
    expect_plain_lines(text, 14);
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_TRUE(contains(lines[0], "Varnel") && contains(lines[0], "Hyperliquid")) << lines[0];

    // The rules: a "Rules:" line, then one "- " line per rule up to a blank line.
    const auto rules_at = std::find(lines.begin(), lines.end(), "Rules:");
    ASSERT_NE(rules_at, lines.end());
    std::vector<std::string> rules;
    for (auto line = rules_at + 1; line != lines.end() && !line->empty(); ++line) {
        EXPECT_EQ(line->rfind("- ", 0), 0u) << *line;
        rules.push_back(*line);
    }
    EXPECT_EQ(rules.size(), 7u);
    const auto rule_with = [&](std::string_view part) {
        return std::find_if(rules.begin(), rules.end(), [&](const std::string& r) { return contains(r, part); });
    };

    // The markets rule names every market Varnel trades.
    const auto markets = rule_with("Markets");
    ASSERT_NE(markets, rules.end());
    for (const std::string_view market : plan::MARKETS) EXPECT_TRUE(contains(*markets, market)) << market;
    // The token's ticker is the one the tool list carries.
    const auto ticker = rule_with("ticker");
    ASSERT_NE(ticker, rules.end());
    EXPECT_TRUE(contains(*ticker, pack::TOOLS().at("ticker").get<std::string>())) << *ticker;

    // What the model is told: each a property the pack must carry, not its wording.
    struct Case {
        const char* what;
        const char* part;
    };
    const Case required[] = {
        {"the model proposes and never places a trade", "do not place the trade"},
        {"the guardrails are the app's, checked in code", "guardrails in code"},
        {"nothing goes out before the person approves", "after the person approves"},
        {"stops stay on this computer", "stay on the person's computer"},
        {"no invented numbers", "Do not invent a price"},
        {"the main wallet's secrets are never asked for", "Never ask for the main wallet private key"},
        {"the risk is said", "not financial advice"},
        {"an unclear plan gets a question", "ask one question"},
        {"a missing stop or size is not made up", "Do not guess the missing stop or size"},
    };
    for (const Case& c : required) EXPECT_TRUE(contains(text, c.part)) << c.what;
}

TEST_F(PackTest, TheReadmeSaysHowToUseThePackItTravelsWith) {
    const fs::path folder = pack::export_pack((scratch() / "readme").string());
    const std::string text = read_file(folder / "README.md");
    expect_plain_lines(text, 5);

    // Every file the readme names is one that the export wrote beside it.
    for (const char* name : {"SYSTEM.md", "tools.json"}) {
        EXPECT_TRUE(contains(text, name)) << name;
        EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
    }
    // The four kinds of model a person may use, either way round.
    for (const char* kind : {"SpaceXAI", "Claude", "OpenAI-compatible", "Ollama"}) {
        EXPECT_TRUE(contains(text, kind)) << kind;
    }
    // Where a model key is kept: the secrets file in Varnel's home folder, or
    // the environment.
    EXPECT_TRUE(contains(text, "~/" + (store::HOME().filename() / "secrets.json").string()));
    EXPECT_TRUE(contains(text, "environment variable"));
    // The app keeps its guardrails and its question before an order.
    EXPECT_TRUE(contains(text, "enforces the guardrails"));
    EXPECT_TRUE(contains(text, "asks before it sends an order"));
}

TEST_F(PackTest, TheFolderFormsResolveToOneAbsoluteFolder) {
    // a link to a real folder: the answer names the real one
    make_folder(scratch() / "real");
    fs::create_directory_symlink(scratch() / "real", scratch() / "link");
    const fs::path cwd = fs::current_path();
    fs::current_path(scratch());

    struct Case {
        const char* what;
        Json body;
        fs::path expected;
    };
    const Case cases[] = {
        // not given: the default folder, created with its parent
        {"no folder", Json::object(), home() / "Varnel" / "agent-pack"},
        {"null", {{"folder", nullptr}}, home() / "Varnel" / "agent-pack"},
        {"empty text", {{"folder", ""}}, home() / "Varnel" / "agent-pack"},
        {"zero", {{"folder", 0}}, home() / "Varnel" / "agent-pack"},
        // "~" is the home folder; missing parents are made
        {"tilde", {{"folder", "~/deep/er/x"}}, home() / "deep" / "er" / "x"},
        {"tilde alone", {{"folder", "~"}}, home()},
        // relative to the working folder, "." and ".." resolved
        {"relative", {{"folder", "rel/./a/../b"}}, scratch() / "rel" / "b"},
        {"trailing slash", {{"folder", "slash/"}}, scratch() / "slash"},
        // through a symbolic link
        {"link", {{"folder", "link"}}, scratch() / "real"},
        {"below a link", {{"folder", (scratch() / "link" / "sub").string()}}, scratch() / "real" / "sub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const session::DeskLockHold held;  // as the route runs
        const Json answer = server::_export(c.body);
        EXPECT_EQ(answer, (Json{{"path", c.expected.string()}}));
        EXPECT_TRUE(fs::path(answer["path"].get<std::string>()).is_absolute());
        expect_pack_in(c.expected);
    }
    fs::current_path(cwd);
}

TEST_F(PackTest, RefusedFoldersAnswerASentenceNamingThemAndWriteNothing) {
    replace_file(scratch() / "a-file", "keep me");
    struct Case {
        const char* what;
        Json body;
        std::string error;
    };
    const Case cases[] = {
        {"a number", {{"folder", 5}}, "The folder must be text, not 5."},
        {"a list", {{"folder", Json::array({"x"})}}, "The folder must be text, not [\"x\"]."},
        {"true", {{"folder", true}}, "The folder must be text, not true."},
        {"not a record", Json::array({"x"}), "The export request must be a JSON object."},
        {"an existing file",
         {{"folder", (scratch() / "a-file").string()}},
         "The folder \"" + (scratch() / "a-file").string() + "\" is a file (" + (scratch() / "a-file").string() +
             "), not a folder. Nothing was written."},
        {"below a file",
         {{"folder", (scratch() / "a-file" / "sub").string()}},
         "The folder \"" + (scratch() / "a-file" / "sub").string() + "\" cannot be made: " +
             (scratch() / "a-file").string() + " is a file, not a folder. Nothing was written."},
        // the kernel's own folder takes no new folders, not even from root
        {"a folder that cannot be created",
         {{"folder", "/proc/varnel-pack"}},
         "Could not create the folder /proc/varnel-pack: No such file or directory. The agent pack was not "
         "written to \"/proc/varnel-pack\"."},
        {"a user who does not exist",
         {{"folder", "~no-such-user-varnel/pack"}},
         "The folder \"~no-such-user-varnel/pack\" starts with ~no-such-user-varnel, but there is no user named "
         "no-such-user-varnel on this computer."},
        {"a NUL character",
         {{"folder", (scratch() / "nul").string() + std::string("\0x", 2)}},
         "The folder \"" + (scratch() / "nul").string() + "\\u0000x\" holds a NUL character, which no folder name "
                                                          "can."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const session::DeskLockHold held;  // as the route runs
        try {
            (void)server::_export(c.body);
            ADD_FAILURE() << "expected a refusal";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    EXPECT_EQ(read_file(scratch() / "a-file"), "keep me");
    EXPECT_EQ(files_in(scratch()), 1u) << "nothing was written";
    EXPECT_FALSE(fs::exists(home() / "Varnel"));
}

TEST_F(PackTest, ExportingTwiceLeavesTheSameFilesAndOtherFilesAlone) {
    const fs::path folder = scratch() / "twice";
    make_folder(folder);
    replace_file(folder / "notes.txt", "mine");
    replace_file(folder / "SYSTEM.md", "an old prompt that is replaced");
    // a person who made the old prompt private keeps it private
    ASSERT_EQ(::chmod((folder / "SYSTEM.md").c_str(), 0600), 0);
    EXPECT_EQ(pack::export_pack(folder.string()), folder);
    EXPECT_EQ(pack::export_pack(folder.string()), folder);
    expect_pack_in(folder);
    EXPECT_EQ(read_file(folder / "notes.txt"), "mine");
    EXPECT_EQ(files_in(folder), 4u);
    EXPECT_EQ(mode_of(folder / "SYSTEM.md"), 0600u);
    EXPECT_EQ(mode_of(folder / "tools.json"), new_file_mode());
}

// A folder others share: nothing goes where another user may change it, and
// a link at a name the export writes is replaced, never written through.
TEST_F(PackTest, FoldersOfOtherUsersAreRefusedAndLinksAtTheNamesAreReplaced) {
    const passwd* entry = ::getpwnam("nobody");
    const uid_t nobody = entry ? entry->pw_uid : 65534;
    const bool root = ::geteuid() == 0;
    const fs::path kept = scratch() / "kept.txt";  // what a link leads to
    struct Case {
        const char* what;
        const char* folder;
        std::function<void(const fs::path&)> make;
        const char* refusal;  // a part of the sentence; nullptr: written
        bool needs_root;
    };
    const Case cases[] = {
        {"a folder another user owns", "theirs",
         [&](const fs::path& f) {
             make_folder(f);
             ASSERT_EQ(::chown(f.c_str(), nobody, nobody), 0);
         },
         "belongs to another user of this computer", true},
        {"a world-writable folder of the user's own", "open",
         [](const fs::path& f) {
             make_folder(f);
             ASSERT_EQ(::chmod(f.c_str(), 0777), 0);
         },
         "Other users of this computer can change the folder", false},
        {"a folder below one another user owns", "their-parent/pack",
         [&](const fs::path& f) {
             make_folder(f.parent_path());
             ASSERT_EQ(::chown(f.parent_path().c_str(), nobody, nobody), 0);
         },
         "which another user of this computer may change", true},
        {"another user's link on the way", "their-link/pack",
         [&](const fs::path& f) {
             make_folder(scratch() / "target");
             fs::create_directory_symlink(scratch() / "target", f.parent_path());
             ASSERT_EQ(::lchown(f.parent_path().c_str(), nobody, nobody), 0);
         },
         "a symbolic link of another user", true},
        {"a sticky world-writable folder of the user's own", "sticky",
         [](const fs::path& f) {
             make_folder(f);
             ASSERT_EQ(::chmod(f.c_str(), 01777), 0);
         },
         nullptr, false},
        {"a link at each name the export writes", "linked",
         [&](const fs::path& f) {
             make_folder(f);
             for (const char* name : {"SYSTEM.md", "tools.json", "README.md"}) fs::create_symlink(kept, f / name);
         },
         nullptr, false},
        {"another user's link at a name", "their-name",
         [&](const fs::path& f) {
             make_folder(f);
             fs::create_symlink(kept, f / "SYSTEM.md");
             ASSERT_EQ(::lchown((f / "SYSTEM.md").c_str(), nobody, nobody), 0);
         },
         nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root) {
            std::cout << "skipped without root: " << c.what << "\n";
            continue;
        }
        replace_file(kept, "keep me", 0600);
        const fs::path folder = scratch() / c.folder;
        c.make(folder);
        try {
            EXPECT_EQ(pack::export_pack(folder.string()), folder);
            EXPECT_EQ(c.refusal, nullptr) << "expected a refusal";
            expect_pack_in(folder);
            for (const char* name : {"SYSTEM.md", "tools.json", "README.md"}) (void)mode_of(folder / name);
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_TRUE(contains(e.what(), c.refusal)) << e.what();
            EXPECT_TRUE(contains(e.what(), "Nothing was written")) << e.what();
            EXPECT_FALSE(fs::exists(folder / "SYSTEM.md"));
        }
        EXPECT_EQ(read_file(kept), "keep me") << "nothing is written through a link";
        EXPECT_EQ(mode_of(kept), 0600u);
    }
}

}  // namespace
}  // namespace varnel::pack_test
