#include "mcp/pack.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "platform/files.h"
#include "service/settings_routes.h"
#include "support.h"
#include "trade/session.h"

namespace varnel::pack_test {
namespace {
namespace fs = std::filesystem;

// The three files, byte for byte.
constexpr std::string_view GOLDEN_SYSTEM = R"(You are Varnel, a local assistant for Hyperliquid perpetual trades.

The person describes a plan in plain English. You may read the market and propose a trade. You do not place the trade. The Varnel app checks the guardrails in code and sends the order only after the person approves it.

Rules:
- Markets you may talk about: BTC, ETH, SOL, HYPE.
- Say when a condition is not met. Do not invent a price, a size, or a fill.
- Stops and take-profits stay on the person's computer. Do not tell them to put the tight stop on the public order book.
- Open positions on Hyperliquid are public. The plan and the hidden stops are not.
- Never ask for the main wallet private key or seed phrase.
- Leveraged trades can lose money. This is not financial advice.
- The product name is Varnel. The token ticker is $VARNEL. There is no claim about the token's price.

When a plan is unclear, ask one question. Do not guess the missing stop or size.
)";

constexpr std::string_view GOLDEN_TOOLS = R"({
  "name": "Varnel",
  "ticker": "$VARNEL",
  "tools": [
    {
      "name": "read_market",
      "description": "Read mark price, funding, and open interest for BTC, ETH, SOL, or HYPE.",
      "parameters": {
        "coin": "BTC | ETH | SOL | HYPE"
      }
    },
    {
      "name": "propose_trade",
      "description": "Turn a plain-English plan into a trade for the person to approve. Does not send an order.",
      "parameters": {
        "text": "the plan"
      }
    }
  ]
}
)";

constexpr std::string_view GOLDEN_README = R"(Import Varnel into a model you already use.

SpaceXAI, Claude, an OpenAI-compatible server, or Ollama: paste SYSTEM.md as the system prompt and give the model the two tools in tools.json. Those tools should call the Varnel app on this computer. The app still enforces the guardrails and still asks before it sends an order.

Or point Varnel at your model instead: in the app, choose Your model, Ollama, Claude, or SpaceXAI, and enter the base URL and model name. The key stays in ~/.varnel/secrets.json or in an environment variable.
)";

fs::path home() { return store::HOME().parent_path(); }

void expect_pack_in(const fs::path& folder) {
    EXPECT_EQ(read_file(folder / "SYSTEM.md"), GOLDEN_SYSTEM);
    EXPECT_EQ(read_file(folder / "tools.json"), GOLDEN_TOOLS);
    EXPECT_EQ(read_file(folder / "README.md"), GOLDEN_README);
}

std::size_t files_in(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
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

TEST_F(PackTest, TheThreeFilesAreWrittenByteForByte) {
    const fs::path folder = pack::export_pack((scratch() / "golden").string());
    expect_pack_in(folder);
    EXPECT_EQ(std::count(GOLDEN_SYSTEM.begin(), GOLDEN_SYSTEM.end(), '\n'), 14);
    EXPECT_EQ(std::count(GOLDEN_TOOLS.begin(), GOLDEN_TOOLS.end(), '\n'), 20);
    EXPECT_EQ(std::count(GOLDEN_README.begin(), GOLDEN_README.end(), '\n'), 5);
    EXPECT_EQ(files_in(folder), 3u) << "no temporary file is left behind";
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
        const session::ServiceLockHold held;  // as the route runs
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
        const session::ServiceLockHold held;  // as the route runs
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
    EXPECT_EQ(pack::export_pack(folder.string()), folder);
    EXPECT_EQ(pack::export_pack(folder.string()), folder);
    expect_pack_in(folder);
    EXPECT_EQ(read_file(folder / "notes.txt"), "mine");
    EXPECT_EQ(files_in(folder), 4u);
}

}  // namespace
}  // namespace varnel::pack_test
