/*
 * Tests the settings store: config.toml is written as TOML, read back merged over the defaults,
 * and on first run copied from the shipped example. secrets.json is kept on one line and made
 * 0600. A value no TOML reader takes is refused before any write, and files that cannot be read
 * are kept beside as .unreadable. Modes are made private on creation but left as the person set
 * them, except on the keys, and an environment variable overrides a stored key. The fixture clears
 * the home before each test. write_config writes raw text, and mode_of gives the permission bits,
 * or 0 when stat fails.
 */
#include "records/store.h"

#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "records/journal.h"
#include "records/stops.h"
#include "service/settings_routes.h"
#include "support.h"
#include "trade/session.h"

namespace varnel::store_test {
namespace {
namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { testing::clear_home(); }
    fs::path config() const { return store::HOME() / "config.toml"; }
    fs::path secrets() const { return store::HOME() / "secrets.json"; }
    void write_config(std::string_view text) {
        make_folder(store::HOME());
        replace_file(config(), text);
    }
    static mode_t mode_of(const fs::path& p) {
        struct stat st{};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
};

// The exact text save_config writes for DEFAULT(). Plain keys come first, then each table under
// its header, with empty texts written as "".
constexpr std::string_view WORKED_EXAMPLE =
    "network = \"testnet\"\n"
    "account_address = \"\"\n"
    "\n"
    "[guardrails]\n"
    "max_leverage = 3\n"
    "max_position_usd = 5000\n"
    "daily_loss_stop_pct = 2.0\n"
    "allowed_markets = [\"BTC\", \"ETH\", \"SOL\", \"HYPE\"]\n"
    "require_approval = true\n"
    "\n"
    "[model]\n"
    "provider = \"own\"\n"
    "base_url = \"\"\n"
    "model = \"\"\n"
    "check_provider = \"\"\n"
    "check_base_url = \"\"\n"
    "check_model = \"\"\n";

TEST_F(StoreTest, SavingTheDefaultsWritesTheWorkedExampleAndReadsBack) {
    store::save_config(store::DEFAULT());
    const std::string text = read_file(config());
    // The size is checked as well, so a change in spacing or a trailing newline is caught.
    EXPECT_EQ(text.size(), 302u);
    EXPECT_EQ(text, WORKED_EXAMPLE);
    EXPECT_EQ(dump_line(store::load().config), dump_line(store::DEFAULT()));
}

// With no config.toml, load copies config.example.toml from ROOT, and that copy must read as
// DEFAULT(). Secrets start as an empty object.
TEST_F(StoreTest, FirstRunCopiesTheShippedExampleWhichReadsAsTheDefaults) {
    const auto loaded = store::load();
    EXPECT_TRUE(fs::exists(config()));
    EXPECT_EQ(read_file(config()), read_file(store::ROOT() / "config.example.toml"));
    EXPECT_EQ(dump_line(loaded.config), dump_line(store::DEFAULT()));
    EXPECT_EQ(loaded.secrets, Json::object());
}

TEST_F(StoreTest, MergesTheFileOverTheDefaults) {
    struct Case {
        const char* toml;
        const char* expected_guardrails;  // one-line JSON, or "" to skip
        const char* expected_extra;       // a top-level check
    };
    // Builds a dotted key 12001 tables deep. The case below expects load to read it as the
    // defaults rather than fail.
    std::string deep = "a";  // tables nested far deeper than any settings file needs
    for (int i = 0; i < 12000; ++i) deep += ".a";
    deep += " = 1\n";
    const Case cases[] = {
        // empty files and comments read as the defaults
        {"", R"({"max_leverage": 3, "max_position_usd": 5000, "daily_loss_stop_pct": 2.0, "allowed_markets": ["BTC", "ETH", "SOL", "HYPE"], "require_approval": true})", ""},
        {"# only a comment\n", R"({"max_leverage": 3, "max_position_usd": 5000, "daily_loss_stop_pct": 2.0, "allowed_markets": ["BTC", "ETH", "SOL", "HYPE"], "require_approval": true})", ""},
        // one key of a table replaces that key only, in the defaults' order
        {"[guardrails]\nmax_leverage = 5\n", R"({"max_leverage": 5, "max_position_usd": 5000, "daily_loss_stop_pct": 2.0, "allowed_markets": ["BTC", "ETH", "SOL", "HYPE"], "require_approval": true})", ""},
        // a list is replaced whole; a new key goes at the end
        {"[guardrails]\nallowed_markets = [\"BTC\"]\nnote = \"x\"\n", R"({"max_leverage": 3, "max_position_usd": 5000, "daily_loss_stop_pct": 2.0, "allowed_markets": ["BTC"], "require_approval": true, "note": "x"})", ""},
        // a plain value where a table belongs passes through
        {"guardrails = 5\n", "5", ""},
        // invalid TOML reads as the defaults
        {"[guardrails\nmax_leverage = ", R"({"max_leverage": 3, "max_position_usd": 5000, "daily_loss_stop_pct": 2.0, "allowed_markets": ["BTC", "ETH", "SOL", "HYPE"], "require_approval": true})", ""},
        {deep.c_str(), R"({"max_leverage": 3, "max_position_usd": 5000, "daily_loss_stop_pct": 2.0, "allowed_markets": ["BTC", "ETH", "SOL", "HYPE"], "require_approval": true})", ""},
    };
    for (const auto& c : cases) {
        write_config(c.toml);
        const auto loaded = store::load();
        EXPECT_EQ(dump_line(loaded.config["guardrails"]), c.expected_guardrails) << c.toml;
        // load may fall back to the defaults, but it never rewrites the file, even a broken one.
        EXPECT_EQ(read_file(config()), c.toml) << "load never touches an existing file";
    }
}

TEST_F(StoreTest, TopLevelKeysKeepFileOrderAfterTheDefaults) {
    // The defaults' keys come first in their own order, taking the file's values (network,
    // model.provider). The new keys follow in file order, and a new table keeps its own order (b
    // before a).
    write_config("zeta = 1\nnetwork = \"mainnet\"\n[extra]\nb = 1\na = 2\n[model]\nprovider = \"claude\"\n");
    const Json config = store::load().config;
    std::vector<std::string> keys;
    for (auto it = config.begin(); it != config.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"network", "account_address", "guardrails", "model", "zeta", "extra"}));
    EXPECT_EQ(dump_line(config["extra"]), R"({"b": 1, "a": 2})");
    EXPECT_EQ(config["network"], "mainnet");
    EXPECT_EQ(config["model"]["provider"], "claude");
}

TEST_F(StoreTest, WriterRoundTripsTextsNullsNestedTablesAndPlainKeysFirst) {
    Json record = store::DEFAULT();
    // Holds a very small and a large double, to check the number text the writer picks (1e16 comes
    // out as 1e+16).
    record["model"]["extra"] = Json::parse(R"({"depth": 1.5e-05, "big": 1e16})");
    record["model"]["model"] = nullptr;
    record["account_address"] = "caf\u00e9 \U0001F600 \"q\" \\ \t\x01";
    record["later"] = Json::parse(R"([1, "two", [3.0], {"k": true, "odd key": null}])");
    store::save_config(record);
    const std::string text = read_file(config());
    EXPECT_NE(text.find(R"(account_address = "caf\u00e9 \U0001f600 \"q\" \\ \t\u0001")"), std::string::npos);
    // A null becomes the text "None", and an inline table quotes any key that has a space.
    EXPECT_NE(text.find(R"(later = [1, "two", [3.0], {k = true, "odd key" = "None"}])"), std::string::npos);
    EXPECT_LT(text.find("later = "), text.find("[guardrails]")) << "plain members come before tables";
    EXPECT_NE(text.find("[model.extra]\ndepth = 1.5e-05\nbig = 1e+16"), std::string::npos);
    EXPECT_NE(text.find("model = \"None\""), std::string::npos);
    for (unsigned char c : text) EXPECT_LT(c, 0x80);

    const Json back = store::load().config;
    EXPECT_EQ(back["account_address"], record["account_address"]);
    EXPECT_EQ(back["model"]["model"], "None");
    EXPECT_EQ(dump_line(back["model"]["extra"]), R"({"depth": 1.5e-05, "big": 1e+16})");
}

// Every kind a record can hold, at its extremes, comes back from config.toml
// as it was written (a null as the text None), under keys of every shape.
TEST_F(StoreTest, EveryKindAndExtremeValueReadsBackAsWritten) {
    // Wraps `inner` in `levels` arrays. At 120 this stays within the writer's depth limit, even
    // under a table.
    const auto nested = [](int levels, Json inner) {
        for (int i = 0; i < levels; ++i) inner = Json::array({inner});
        return inner;
    };
    // Covers both ends of int64, a uint64 equal to int64's maximum, the smallest subnormal and
    // normal doubles, ±max, both infinities, NaN, texts with escapes, NUL and 10000 characters,
    // empty containers, odd keys and deep nesting.
    const Json values[] = {
        true, false, nullptr, 0, -1, 1, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max(), std::uint64_t(9223372036854775807u), 0.0, -0.0, 1.0, 2.5,
        5e-324, 2.2250738585072014e-308, std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
        1e16, 9999999999999998.0, 1e-5, 0.0001, 0.1 + 0.2, 123456789.123456789, std::nan(""),
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), "", "None",
        "caf\u00e9 \U0001F600 \uFFFF \u007f \"q\" \\ \b\t\n\f\r", std::string("nul\0byte", 8),
        std::string(10000, 'x'), "2025-01-02", Json::array(), Json::object(), Json::array({Json::object()}),
        Json::parse(R"([1, 2.0, "three", null, [true, [false]], {"k": {"deeper": [null]}}])"),
        Json::parse(R"({"": 1, "a.b": 2, " ": 3, "-": 4, "1": 5, "true": 6, "inf": 7, "caf\u00e9": {"x": null}})"),
        nested(120, 1), nested(120, Json::object()),
    };
    // What the reader gives back: every null, at any depth, as the text None.
    const std::function<Json(const Json&)> as_read = [&](const Json& value) -> Json {
        // Mirrors the writer turning every null into "None", through arrays and objects alike.
        if (value.is_null()) return "None";
        Json out = value;
        if (value.is_structured()) {
            for (auto it = out.begin(); it != out.end(); ++it) *it = as_read(*it);
        }
        return out;
    };
    // Each value is written three ways: as a member of a table, as a plain top-level key, and two
    // tables deep. Each comes back compared with same_data.
    for (const Json& value : values) {
        Json record = store::DEFAULT();
        record["model"]["extra"] = value;
        record["plain"] = value;
        Json inner = Json::object();
        inner["v"] = value;
        record["table"] = Json::object({{"nested", inner}});
        store::save_config(record);
        const Json back = store::load().config;
        for (const auto& [where, got] : {std::pair{"model.extra", back["model"]["extra"]},
                                         std::pair{"plain", back["plain"]},
                                         std::pair{"table.nested.v", back["table"]["nested"]["v"]}}) {
            EXPECT_TRUE(same_data(got, as_read(value)))
                << where << ": wrote " << dump_line(value).substr(0, 200) << ", read " << dump_line(got).substr(0, 200);
        }
    }
}

// The regression: a number from a request that no TOML reader takes used to
// be written, and from then on every setting read as its default.
TEST_F(StoreTest, AValueTheReaderWouldRefuseIsRefusedBeforeAnythingIsWritten) {
    // Non-default values, so a later fall back to the defaults would show in the checks below.
    Json saved = store::DEFAULT();
    saved["network"] = "mainnet";
    saved["guardrails"]["max_leverage"] = 1;
    store::save_config(saved);
    const std::string before = read_file(config());

    const auto deep = [](int levels) {
        Json value = 1;
        for (int i = 0; i < levels; ++i) value = Json::array({value});
        return value;
    };
    struct Case {
        const char* key;
        Json value;
        std::string sentence;
    };
    // 9223372036854775808 is one past int64's maximum. The second case hides a larger number
    // inside a list, which must be found too. deep(127) under model goes one level past the 128
    // allowed.
    const Case cases[] = {
        {"check_model", Json::parse("9223372036854775808"),
         "The setting model.check_model holds 9223372036854775808, a whole number too large for config.toml (the "
         "largest is 9223372036854775807). Nothing was saved."},
        {"check_model", Json::array({1, Json::parse("18446744073709551615")}),
         "The setting model.check_model holds 18446744073709551615, a whole number too large for config.toml (the "
         "largest is 9223372036854775807). Nothing was saved."},
        {"base_url", deep(127), "The setting model.base_url is nested more than 128 levels deep. Nothing was saved."},
    };
    for (const Case& c : cases) {
        Json changed = saved;
        changed["model"][c.key] = c.value;
        try {
            store::save_config(changed);
            ADD_FAILURE() << c.sentence;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.sentence);
        }
        // The refused value leaves the file byte for byte as it was, and load still sees the saved
        // values.
        EXPECT_EQ(read_file(config()), before) << "nothing was written";
        const Json back = store::load().config;
        EXPECT_EQ(back["network"], "mainnet");
        EXPECT_EQ(back["guardrails"]["max_leverage"], 1);
    }
    // Found by fuzzing: a key holding a NUL cut the sentence short there.
    Json odd = saved;
    // A key of "a", NUL, "b" and 100 k's. The sentence shows the NUL as "?" and cuts the key after
    // 74 characters ("a?b" and 71 k's) followed by "...".
    odd["model"][std::string("a\0b", 3) + std::string(100, 'k')] = Json::parse("9223372036854775808");
    try {
        store::save_config(odd);
        ADD_FAILURE() << "an odd key's number was saved";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), "The setting model.a?b" + std::string(71, 'k') +
                                "... holds 9223372036854775808, a whole number too large for config.toml (the largest "
                                "is 9223372036854775807). Nothing was saved.");
    }
    Json deepest = saved;
    deepest["model"]["base_url"] = deep(126);
    // deep(126) under model is exactly at the 128-level limit, so it is saved and reads back the
    // same.
    EXPECT_NO_THROW(store::save_config(deepest)) << "128 levels are kept";
    EXPECT_TRUE(same_data(store::load().config["model"]["base_url"], deep(126)));
}

// The same through the settings route: a refusal, and neither file touched.
TEST_F(StoreTest, TheSettingsRouteRefusesSuchAValueAndSavesNothing) {
    store::save_config(store::DEFAULT());
    const std::string before = read_file(config());
    const Json body = Json::parse(R"({"check_model": 9223372036854775808, "model_key": "new-key"})");
    // Holds the desk lock, as the route does when it runs.
    const session::DeskLockHold held;  // as the route runs
    // The oversized check_model is refused before model_key is stored: config.toml is unchanged
    // and secrets.json is never created.
    EXPECT_THROW((void)server::_model(body), std::invalid_argument);
    EXPECT_EQ(read_file(config()), before);
    EXPECT_FALSE(fs::exists(secrets())) << "no key was saved either";
}

TEST_F(StoreTest, ASaveOverABrokenConfigKeepsTheOldTextBeside) {
    write_config("not toml [[[");
    Json record = store::load().config;
    record["network"] = "mainnet";
    store::save_config(record);
    // Before writing over a config.toml that does not parse, the save keeps its old text as
    // config.toml.unreadable.
    EXPECT_EQ(read_file(store::HOME() / "config.toml.unreadable"), "not toml [[[");
    EXPECT_EQ(store::load().config["network"], "mainnet");
}

TEST_F(StoreTest, SecretsAreWrittenOnOneLinePrivately) {
    make_folder(store::HOME());
    // Starts readable by others, to show that save_secrets narrows an existing file to 0600.
    replace_file(secrets(), "{}", 0644);
    ASSERT_EQ(mode_of(secrets()), 0644u);
    store::save_secrets(Json::parse(R"({"model": "k\u00e9y", "api_wallet_key": "0xabc"})"));
    EXPECT_EQ(mode_of(secrets()), 0600u);
    EXPECT_EQ(read_file(secrets()), R"({"model": "k\u00e9y", "api_wallet_key": "0xabc"})");
    EXPECT_EQ(store::load().secrets["model"], "k\u00e9y");
    store::save_secrets(Json::object());
    EXPECT_EQ(read_file(secrets()), "{}");
}

TEST_F(StoreTest, SecretsFileCasesOnLoad) {
    make_folder(store::HOME());
    // An empty file, text that is not JSON, and JSON nested too deep all read as no keys. Valid
    // JSON that is not an object, or bytes that are not UTF-8, fail instead, since a later save
    // would write over them.
    replace_file(secrets(), "");
    EXPECT_EQ(store::load().secrets, Json::object()) << "an empty file is no record";
    replace_file(secrets(), "{not json");
    EXPECT_EQ(store::load().secrets, Json::object());
    replace_file(secrets(), "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
    EXPECT_EQ(store::load().secrets, Json::object()) << "nested past any use: read as not JSON";
    replace_file(secrets(), "[1, 2]");
    EXPECT_THROW((void)store::load(), std::runtime_error) << "saving over a list would lose it";
    replace_file(secrets(), "\xff\xfe");
    EXPECT_THROW((void)store::load(), std::runtime_error);
}

TEST_F(StoreTest, FailuresNameTheProblem) {
    // a plain file where the home folder belongs
    fs::create_directories(store::HOME().parent_path());
    // A plain file where the home folder should be. load's error must name .varnel, and
    // save_secrets must fail too.
    replace_file(store::HOME(), "x");
    try {
        (void)store::load();
        FAIL() << "load should fail";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(".varnel"), std::string::npos) << e.what();
    }
    EXPECT_THROW(store::save_secrets(Json::object()), std::runtime_error);
}

// The regression: the folder came out 0755 and the journal, the hidden stops
// and the settings 0644, readable by every user of the computer.
TEST_F(StoreTest, TheHomeFolderAndEveryFileInItAreCreatedPrivate) {
    // Under umask 022, anything created with default modes would come out 0755 or 0644. The store
    // must still make the folder 0700 and each file 0600.
    const mode_t old_umask = ::umask(022);
    (void)store::load();
    (void)journal::read();
    (void)stops::all_stops();
    store::save_secrets(Json::object());
    EXPECT_EQ(mode_of(store::HOME()), 0700u);
    for (const char* name : {"config.toml", "journal.md", "stops.json", "secrets.json"}) {
        EXPECT_EQ(mode_of(store::HOME() / name), 0600u) << name;
    }
    // Saving over a file the person broke keeps its text beside, privately.
    replace_file(config(), "not toml [[[");
    replace_file(store::HOME() / "stops.json", "not json");
    store::save_config(store::DEFAULT());
    (void)stops::add(Json::parse(R"({"coin": "BTC", "side": "long", "stop": 1.0})"));
    EXPECT_EQ(mode_of(store::HOME() / "config.toml.unreadable"), 0600u);
    EXPECT_EQ(mode_of(store::HOME() / "stops.json.unreadable"), 0600u);

    // Modes the person chose stay, except on the keys.
    testing::clear_home();
    ASSERT_EQ(::mkdir(store::HOME().c_str(), 0750), 0);
    for (const char* name : {"config.toml", "journal.md", "stops.json", "secrets.json"}) {
        replace_file(store::HOME() / name, std::string(name) == "stops.json" ? "[]" : "", 0644);
    }
    store::save_config(store::DEFAULT());
    journal::add("BTC", "body");
    (void)stops::add(Json::parse(R"({"coin": "BTC", "side": "long", "stop": 1.0})"));
    store::save_secrets(Json::object());
    EXPECT_EQ(mode_of(store::HOME()), 0750u);
    for (const char* name : {"config.toml", "journal.md", "stops.json"}) {
        EXPECT_EQ(mode_of(store::HOME() / name), 0644u) << name;
    }
    EXPECT_EQ(mode_of(secrets()), 0600u);
    ::umask(old_umask);
}

TEST_F(StoreTest, SecretLooksAtTheEnvironmentFirst) {
    const Json secrets = Json::parse(R"({"model": "from-file", "check": ""})");
    ::unsetenv("VARNEL_MODEL_KEY");
    // A non-empty environment variable wins over the file. An empty or unset one falls back to the
    // file's key. A key that is in neither, or is empty in the file, gives "".
    EXPECT_EQ(store::secret(secrets, "model", "VARNEL_MODEL_KEY"), "from-file");
    ::setenv("VARNEL_MODEL_KEY", "", 1);
    EXPECT_EQ(store::secret(secrets, "model", "VARNEL_MODEL_KEY"), "from-file");
    ::setenv("VARNEL_MODEL_KEY", "from-env", 1);
    EXPECT_EQ(store::secret(secrets, "model", "VARNEL_MODEL_KEY"), "from-env");
    ::unsetenv("VARNEL_MODEL_KEY");
    EXPECT_EQ(store::secret(secrets, "check", "VARNEL_CHECK_KEY"), "");
    EXPECT_EQ(store::secret(secrets, "xai", "XAI_API_KEY"), "");
}

}  // namespace
}  // namespace varnel::store_test
