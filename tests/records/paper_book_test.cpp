/*
 * Tests the paper account: reading its settings from a config JSON, checking whether the home
 * config.toml turns it on, saving the book to a private file and loading it back, and keeping its
 * fill and payment history within 30 days and a count. A broken book file must fail with advice.
 * The fixture clears the home and makes a private folder before every test, so each test starts
 * with no config.toml and no saved book.
 */
#include "records/paper_book.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "support.h"

namespace varnel::paper_book_test {
namespace {

class PaperBookTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_home();
        make_private_folder(store::HOME());
    }
};

TEST_F(PaperBookTest, TheSettingsAreReadInOnePlace) {
    // Only a JSON true turns paper trading on; the string "yes" does not.
    EXPECT_FALSE(paper::enabled(Json::object()));
    EXPECT_FALSE(paper::enabled(Json::parse(R"({"paper": {"enabled": "yes"}})")));
    EXPECT_TRUE(paper::enabled(Json::parse(R"({"paper": {"enabled": true}})")));
    EXPECT_EQ(paper::starting_balance(Json::object()), paper::DEFAULT_BALANCE);
    EXPECT_EQ(paper::starting_balance(Json::parse(R"({"paper": {"balance": 2500}})")), 2500.0);
    // Zero and a non-number are both refused with the same sentence naming config.toml.
    for (const char* wrong : {R"({"paper": {"balance": 0}})", R"({"paper": {"balance": "lots"}})"}) {
        EXPECT_EQ(testing::failure_of([&] { (void)paper::starting_balance(Json::parse(wrong)); }),
                  "The setting paper.balance must be a number above 0 in config.toml.")
            << wrong;
    }
}

TEST_F(PaperBookTest, EnabledInHomeReadsTheFileAsItIs) {
    // A missing config.toml reads as off and is not created. A broken one (the unclosed "[paper")
    // also reads as off rather than throwing.
    EXPECT_FALSE(paper::enabled_in_home());  // no config.toml: nothing is created either
    EXPECT_FALSE(std::filesystem::exists(store::HOME() / "config.toml"));
    replace_file(store::HOME() / "config.toml", "network = \"testnet\"\n[paper]\nenabled = true\n");
    EXPECT_TRUE(paper::enabled_in_home());
    replace_file(store::HOME() / "config.toml", "[paper\nenabled = true\n");
    EXPECT_FALSE(paper::enabled_in_home());
}

TEST_F(PaperBookTest, ARestartKeepsTheAccountInAPrivateFile) {
    const Json config = Json::parse(R"({"paper": {"balance": 5000}})");
    // With no book file, load builds a fresh account from the config's balance and writes nothing.
    paper::Book first = paper::load(config);  // no file yet: a fresh account at the configured balance
    EXPECT_EQ(first.balance, 5000.0);
    EXPECT_FALSE(std::filesystem::exists(paper::path()));
    first.balance = 4990.5;
    first.fees = 2.25;
    first.realized = -7.25;
    first.day_ms = 86'400'000;
    first.day_closed = -7.25;
    first.positions.push_back({"ETH", -1.5, 3012.5, 1234});
    paper::save(first);

    struct stat st {};
    ASSERT_EQ(::stat(paper::path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Loaded with an empty config, so every value must come from the saved file, not the defaults.
    // The two books are compared through their JSON.
    const paper::Book again = paper::load(Json::object());
    EXPECT_EQ(dump_line(paper::to_json(again)), dump_line(paper::to_json(first)));

    // reset returns a fresh book at the configured balance. A load after it finds no positions.
    const paper::Book reset = paper::reset(config);
    EXPECT_EQ(reset.balance, 5000.0);
    EXPECT_TRUE(paper::load(config).positions.empty());
}

TEST_F(PaperBookTest, ThirtyDaysOfFillsAndPaymentsAreKeptAndABookWrittenWithoutThemStillReads) {
    constexpr std::int64_t DAY = 24LL * 60 * 60 * 1000;
    const std::int64_t now = 100 * DAY;
    paper::Book book = paper::fresh(1000);
    // The fill of 31 days ago is dropped because it is past the window. The fills of a day ago
    // (oid 2) and of now (oid 3) stay.
    paper::keep_fill(book, Json{{"time", now - 31 * DAY}, {"oid", 1}}, now - 31 * DAY);
    paper::keep_fill(book, Json{{"time", now - DAY}, {"oid", 2}}, now - DAY);
    paper::keep_fill(book, Json{{"time", now}, {"oid", 3}}, now);
    ASSERT_EQ(book.fills.size(), 2u) << "the fill of 31 days ago is past the window";
    EXPECT_EQ(book.fills[0]["oid"], 2);
    paper::keep_payment(book, Json{{"time", now}, {"delta", {{"coin", "ETH"}, {"usdc", -0.5}}}}, now);
    // Adds HISTORY_KEPT more fills to the two already kept. The count cap then drops the oldest, 2
    // and 3, so the list starts at oid 10.
    for (int i = 0; i < static_cast<int>(paper::HISTORY_KEPT); ++i) paper::keep_fill(book, Json{{"time", now}, {"oid", 10 + i}}, now);
    ASSERT_EQ(book.fills.size(), paper::HISTORY_KEPT);
    EXPECT_EQ(book.fills.front()["oid"], 10) << "the oldest (2 and 3) go first";
    book.positions.push_back({"ETH", 1.0, 3000.0, now, 0.75});
    paper::save(book);
    const paper::Book again = paper::load(Json::object());
    EXPECT_EQ(dump_line(paper::to_json(again)), dump_line(paper::to_json(book)));
    EXPECT_EQ(again.positions.at(0).funding, 0.75);

    // A book from before fills, payments and a position's funding were kept.
    Json older = paper::to_json(book);
    older.erase("fills");
    older.erase("payments");
    older["positions"][0].erase("funding");
    const paper::Book read = paper::from_json(older);
    EXPECT_TRUE(read.fills.empty());
    EXPECT_TRUE(read.payments.empty());
    EXPECT_EQ(read.positions.at(0).funding, 0.0);
}

TEST_F(PaperBookTest, ABrokenFileIsRefusedWithWhatToDo) {
    // A book cut off mid-object. The failure must name the file's path and say how to recover.
    replace_file(paper::path(), "{\"balance\": 1", 0600);
    const std::string failure = testing::failure_of([] { (void)paper::load(Json::object()); });
    EXPECT_NE(failure.find("The paper account in " + paper::path().string() + " cannot be read ("), std::string::npos)
        << failure;
    EXPECT_NE(failure.find("Reset it from the page, or remove the file."), std::string::npos) << failure;
}

}  // namespace
}  // namespace varnel::paper_book_test
