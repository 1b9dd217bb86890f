#include <filesystem>
#include <gtest/gtest.h>
#include <set>

#include "platform/files.h"
#include "platform/text.h"
#include "records/journal.h"
#include "records/stops.h"
#include "support.h"

namespace varnel::journal_stops_test {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view HEADER = "# Varnel journal\n\nPlain text. You can edit this file.\n";

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override { testing::clear_home(); }
    void write_journal(const std::string& text) {
        make_folder(store::HOME());
        replace_file(store::HOME() / "journal.md", text);
    }
};

TEST_F(JournalTest, CreatesTheHeaderOnFirstUse) {
    EXPECT_EQ(journal::read(), HEADER);
    EXPECT_EQ(journal::day_pnl(), 0.0);
    EXPECT_EQ(read_file(journal::path()), HEADER);
}

TEST_F(JournalTest, AppendsAnEntryWithStampAndTrimmedBody) {
    journal::add("SOL", "\n  long SOL\n\nentry: 150.0  \n\n");
    const std::string text = journal::read();
    ASSERT_TRUE(text.starts_with(std::string(HEADER) + "\n## " + today() + " "));
    const std::string entry = text.substr(HEADER.size());
    // "\n## YYYY-MM-DD HH:MM UTC — SOL\n\nlong SOL\n\nentry: 150.0\n"
    EXPECT_EQ(entry.substr(20, 4), " UTC");
    EXPECT_EQ(entry.substr(24), " \u2014 SOL\n\nlong SOL\n\nentry: 150.0\n");
}

TEST_F(JournalTest, AnEntryAfterALastLineWithoutNewlineFollowsDirectly) {
    write_journal("# mine\nlast line");
    journal::add("BTC", "x");
    EXPECT_TRUE(journal::read().starts_with("# mine\nlast line\n## ")) << journal::read();
}

TEST_F(JournalTest, ReadsLineEndsAsLineFeedsAndRefusesBrokenText) {
    write_journal("a\r\nb\rc\n");
    EXPECT_EQ(journal::read(), "a\nb\nc\n");
    write_journal("bad \xff\n");
    EXPECT_THROW((void)journal::read(), std::runtime_error);
    EXPECT_THROW((void)journal::day_pnl(), std::runtime_error);
}

TEST_F(JournalTest, TheTailIsTheEndOfTheWholeTextReadFromTheFilesEndOnly) {
    const std::string e_acute = "\xc3\xa9";
    const std::string euro = "\xe2\x82\xac";
    const std::string smile = "\xf0\x9f\x98\x80";
    auto times = [](const std::string& piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"short", "# journal\nshort\n"},
        {"empty", ""},
        {"ascii, long", times("abcdefghij", 2000)},
        {"exactly 4000", times("x", 4000)},
        {"four-byte characters only", times(smile, 5000)},
        {"a four-byte character cut by the byte window", "x" + times(smile, 4000) + "y"},
        {"two-byte characters", times("a" + e_acute, 3000)},
        {"three-byte characters at every offset", times(euro + "a", 3000) + "b"},
        {"CR LF pairs", times("ab\r\n", 3000)},
        {"CR LF at the window's edge", times("\r\n", 8002)},
        {"lone CR", times("a\r", 5000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_journal(c.text);
        for (std::size_t count : {std::size_t{1}, std::size_t{3}, std::size_t{4000}}) {
            EXPECT_EQ(journal::tail(count), last_code_points(journal::read(), count)) << count;
        }
    }
    // only the tail is read: broken text before it does not matter, inside it does
    write_journal("bad \xff\n" + times("x", 20000));
    EXPECT_EQ(journal::tail(4000), times("x", 4000));
    write_journal(times("x", 20000) + "bad \xff\n");
    EXPECT_THROW((void)journal::tail(4000), std::runtime_error);
    // a missing journal is made with its header first, as read() does
    testing::clear_home();
    EXPECT_EQ(journal::tail(4000), HEADER);
}

TEST_F(JournalTest, DayPnlCountsOnlyTodaysSections) {
    const std::string d = today();
    struct Case {
        std::string text;
        double expected;
    };
    const Case cases[] = {
        {"## " + d + " 09:05 UTC \u2014 BTC\n\nlong BTC\npnl: -120.5\npnl: 20\n", -100.5},
        {"## 1999-01-01 09:05 UTC \u2014 BTC\npnl: -120.5\npnl: 20\n", 0.0},
        {"pnl: -5\n## notes for " + d + " by me\npnl: -5\n", -5.0},  // before the first heading: nothing
        {"## " + d + "\n### sub\npnl: -1\n## 1999-01-01\npnl: -7\n", -1.0},
        {"## " + d + "\nPnL: -50\n pnl: -50\npnl: -50 USD\npnl: $-50\npnl: 1,000\npnl: 0x10\n", 0.0},
        {"## " + d + "\npnl:-50\npnl: +5\npnl: 1e3\npnl: 1_000\npnl: .5\npnl: 5.\n", -50 + 5 + 1000 + 1000 + 0.5 + 5},
        {"## " + d + "\npnl: 1__0\npnl: _1\npnl: 1_\npnl: .\npnl: e5\npnl: 1e\npnl: infinite\n", 0.0},
        {"## " + d + "\vpnl: -3\u2028pnl: -4\x1cpnl: -5\n", -12.0},
        {"## 1999-01-01\npnl: nan\npnl: -infinity\n## " + d + "\npnl: -2\n", -2.0},
    };
    for (const auto& c : cases) {
        write_journal(c.text);
        EXPECT_EQ(journal::day_pnl(), c.expected) << c.text;
    }
}

// The regression: "pnl: nan" made every proposal fail with a sentence that
// said nothing of where the trouble was.
TEST_F(JournalTest, DayPnlNamesTheLineThatGivesNoUsableAmount) {
    const std::string d = today();
    const std::string file = (store::HOME() / "journal.md").string();
    const std::pair<std::string, std::string> cases[] = {
        {"## " + d + "\npnl: -5\npnl: nan\n", "line 3 (\"pnl: nan\")"},
        {"## " + d + "\npnl: -NaN\n", "line 2 (\"pnl: -NaN\")"},
        {"# x\n\n## " + d + " \u2014 BTC\r\npnl:   inf\n", "line 4 (\"pnl:   inf\")"},
        {"## " + d + "\npnl: -infinity\n", "line 2 (\"pnl: -infinity\")"},
        {"## " + d + "\npnl: -1e308\npnl: -1e308\n", "line 3 (\"pnl: -1e308\")"},
    };
    for (const auto& [text, where] : cases) {
        write_journal(text);
        try {
            (void)journal::day_pnl();
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), file + " " + where + " is not a usable amount; mend it so today's loss can be counted.");
        }
    }
}

TEST(PnlNumber, ReadsDecimalNotationOnly) {
    // beyond a double's range, the size of the number decides, not the exponent's sign
    const std::string tiny = "0." + std::string(400, '0') + "1";
    const std::string huge = "-1" + std::string(400, '0') + "e-10";
    const std::pair<const char*, double> good[] = {
        {tiny.c_str(), 0.0}, {huge.c_str(), -INFINITY}, {"1e-99999999999999999999", 0.0},
        {"-50", -50}, {"+5", 5}, {"1e3", 1000}, {"1E-2", 0.01}, {"1_000.5", 1000.5}, {".5", 0.5}, {"5.", 5},
        {"INF", INFINITY}, {"-Infinity", -INFINITY}, {"1e999", INFINITY}, {"-1e999", -INFINITY},
    };
    for (auto [text, value] : good) EXPECT_EQ(journal::_pnl_number(text), value) << text;
    EXPECT_TRUE(std::isnan(*journal::_pnl_number("NaN")));
    for (const char* bad : {"", "-", "1,000", "$5", "5 USD", "0x10", "1__0", "_1", "1_", "1e", "e5", ".", "++1", "١٢"}) {
        EXPECT_FALSE(journal::_pnl_number(bad).has_value()) << bad;
    }
}

class StopsTest : public ::testing::Test {
protected:
    void SetUp() override { testing::clear_home(); }
    static Json proposal() {
        return Json::parse(R"({"text": "long SOL", "side": "long", "coin": "SOL", "entry": 150.0,
                               "stop": 140.0, "size": 2.5, "blocked": []})");
    }
};

TEST_F(StopsTest, CreatesAnEmptyListFile) {
    EXPECT_EQ(stops::all_stops(), Json::array());
    EXPECT_EQ(read_file(stops::file()), "[]");
}

TEST_F(StopsTest, AddsRecordsInOrderWithFreshIdsInTheIndentedLayout) {
    const Json first = stops::add(proposal());
    Json second_proposal = proposal();
    second_proposal["coin"] = "BTC";
    second_proposal["take_profit"] = 70000;
    const Json second = stops::add(second_proposal);

    EXPECT_EQ(first["id"].get<std::string>().size(), 8u);
    EXPECT_NE(first["id"], second["id"]);
    EXPECT_EQ(first["take_profit"], nullptr);
    EXPECT_EQ(dump_line(stops::all_stops()), dump_line(Json::array({first, second})));
    const std::string expected = "[\n  {\n    \"id\": \"" + first["id"].get<std::string>() +
                                 "\",\n    \"coin\": \"SOL\",\n    \"side\": \"long\",\n    \"size\": 2.5,\n"
                                 "    \"stop\": 140.0,\n    \"take_profit\": null,\n    \"entry\": 150.0\n  },\n  {\n";
    EXPECT_TRUE(read_file(stops::file()).starts_with(expected)) << read_file(stops::file());
    EXPECT_TRUE(read_file(stops::file()).ends_with("    \"take_profit\": 70000,\n    \"entry\": 150.0\n  }\n]"));
}

TEST_F(StopsTest, ABrokenFileReadsEmptyAndIsKeptBesideOnTheNextAdd) {
    make_folder(store::HOME());
    replace_file(stops::file(), "not json");
    EXPECT_EQ(stops::all_stops(), Json::array());
    const Json added = stops::add(proposal());
    EXPECT_EQ(stops::all_stops(), Json::array({added}));
    EXPECT_EQ(read_file(store::HOME() / "stops.json.unreadable"), "not json");
    replace_file(stops::file(), std::string(100000, '[') + std::string(100000, ']'));
    EXPECT_EQ(stops::all_stops(), Json::array()) << "nested past any use: read as not JSON";
}

TEST_F(StopsTest, RemoveDropsEveryMatchAndRewritesTheRest) {
    replace_file(stops::file(), R"([{"id": "a", "coin": "BTC"}, {"id": "b"}, {"id": "a"}])");
    EXPECT_TRUE(stops::remove("a"));
    EXPECT_EQ(read_file(stops::file()), "[\n  {\n    \"id\": \"b\"\n  }\n]");
    EXPECT_FALSE(stops::remove("zz"));
    EXPECT_EQ(read_file(stops::file()), "[\n  {\n    \"id\": \"b\"\n  }\n]");
    replace_file(stops::file(), R"([{"id": "a"}, {"coin": "BTC"}])");
    EXPECT_THROW(stops::remove("a"), std::runtime_error);
    EXPECT_EQ(read_file(stops::file()), R"([{"id": "a"}, {"coin": "BTC"}])") << "nothing saved";
}

TEST_F(StopsTest, AddRefusesAProposalWithoutMarketOrSide) {
    EXPECT_THROW((void)stops::add(Json::parse(R"({"side": "long"})")), std::invalid_argument);
    EXPECT_EQ(read_file(stops::file()), "[]");
}

}  // namespace
}  // namespace varnel::journal_stops_test
