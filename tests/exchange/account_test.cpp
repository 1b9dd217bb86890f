// The account as the exchange sees it, against the in-process fake transport:
// equity by the account's mode, today's realized result from the fills, the
// daily loss stop that counts the larger loss, closes that no loss limit
// blocks, and every new read joining the round of reads already made.
#include "exchange/account.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/market.h"
#include "platform/files.h"
#include "records/journal.h"
#include "records/store.h"
#include "service/preflight.h"
#include "support.h"
#include "trade/engine.h"
#include "trade/wallet_guard.h"

namespace varnel::account_test {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttp;

// An address in small letters; a later case asks for "0xABC" to show that one kept mode serves
// both spellings.
const std::string ADDRESS = "0xabc";

// A perpetual summary with no positions, in which accountValue, totalRawUsd and withdrawable all
// equal value.
std::string perp_with(const std::string& value) {
    return R"({"marginSummary": {"accountValue": ")" + value + R"(", "totalNtlPos": "0.0", "totalRawUsd": ")" + value +
           R"(", "totalMarginUsed": "0.0"}, "withdrawable": ")" + value + R"(", "assetPositions": []})";
}
// A spot balance that holds only the given amount of USDC.
std::string spot_with(const std::string& usdc) {
    return R"({"balances": [{"coin": "USDC", "token": 0, "total": ")" + usdc + R"(", "hold": "0.0", "entryNtl": "0.0"}]})";
}
// The exchange answers the mode as a JSON string, so the mode is wrapped in quotes.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// One BTC fill with its closed result, its fee and the token the fee was paid in; amounts are
// texts, as the exchange sends them.
Json fill(const std::string& closed, const std::string& fee, const std::string& token = "USDC") {
    return Json{{"coin", "BTC"}, {"time", 1}, {"closedPnl", closed}, {"fee", fee}, {"feeToken", token}};
}

// Counts recorded requests whose body holds the type in quotes, so a body with
// "spotClearinghouseState" does not count as "clearinghouseState".
std::size_t count_of(const FakeHttp& fake, const std::string& type) {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.body.find("\"" + type + "\"") != std::string::npos;
    return n;
}

// Holds every answer until `expected` requests have arrived (or a generous
// limit passes), and keeps how many had arrived when the first was let go:
// reads that run together all arrive before any answer, reads one after
// another arrive one at a time.
class Round {
public:
    // The state is shared by this object and every handler it registers. Each handler keeps a copy
    // of the pointer and runs on a reader's thread.
    explicit Round(std::size_t expected) : state_(std::make_shared<State>()) { state_->expected = expected; }

    void answer(FakeHttp& fake, const std::string& body_part, const std::string& body) {
        // Each handler counts its arrival and wakes the others. It then waits up to 20 seconds for
        // the expected number of arrivals, or for an earlier release.
        fake.on("/info", body_part, [state = state_, body](const HttpRequest&) {
            std::unique_lock lock(state->mutex);
            ++state->arrived;
            state->changed.notify_all();
            // Five reads sent together all arrive within the wait, so the first one released sees
            // 5. Reads made one after another leave the first waiting the full 20 seconds alone,
            // and 1 is kept.
            state->changed.wait_for(lock, 20s, [&] { return state->arrived >= state->expected || state->released; });
            // Only the first request let go records the count; later ones find released set and
            // are answered at once.
            if (!state->released) state->at_release = state->arrived;
            state->released = true;
            state->changed.notify_all();
            return HttpResponse{200, body};
        });
    }

    // The arrival count at the first release, or 0 before any request has come.
    std::size_t together() const {
        std::lock_guard lock(state_->mutex);
        return state_->at_release;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t expected = 0, arrived = 0, at_release = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

class AccountTest : public ::testing::Test {
protected:
    // Account modes and wallet roles are kept between reads, so each test forgets them first.
    void SetUp() override {
        testing::clear_home();
        account::_forget_modes();
        wallet_guard::_forget_roles();
    }
    void TearDown() override { account::_forget_modes(); }
};

// --- equity by mode ---------------------------------------------------------------

TEST_F(AccountTest, EquityComesFromTheFigureOfTheAccountsMode) {
    struct Case {
        std::string mode, perp, spot;
        double equity;
    };
    const std::vector<Case> cases = {
        // the perpetual summary of a unified account reads all zeros
        {"unifiedAccount", "0.0", "1234.5", 1234.5},
        // never the two added: the perpetual figure is a view of the same money
        {"portfolioMargin", "300.0", "800.0", 800.0},
        // an ordinary account's spot USDC is separate money, not counted
        {"default", "1000.0", "500.0", 1000.0},
        {"disabled", "1000.0", "500.0", 1000.0},
        {"dexAbstraction", "1000.0", "500.0", 1000.0},
    };
    for (const auto& c : cases) {
        // The mode is kept per account and network, so each case forgets it before reading with
        // its own fake.
        account::_forget_modes();
        FakeHttp fake;
        fake.on("/info", "userAbstraction", 200, quoted(c.mode));
        fake.on("/info", "spotClearinghouseState", 200, spot_with(c.spot));
        fake.on("/info", "clearinghouseState", 200, perp_with(c.perp));
        // The last argument reads the perpetual summary; read adds the mode and, where the mode
        // needs it, the spot balance.
        const account::Reading r = account::read(ADDRESS, "testnet", [] { return market::account(ADDRESS, "testnet"); });
        EXPECT_EQ(r.equity, c.equity) << c.mode;
        EXPECT_EQ(r.summary["equity"], c.equity) << c.mode;
        EXPECT_EQ(r.mode.value_or(""), c.mode);
        EXPECT_EQ(r.mode_failure, "");
    }
}

TEST_F(AccountTest, AFailedModeReadFallsBackToThePerpetualValueAndSaysSo) {
    FakeHttp fake;
    fake.on("/info", "userAbstraction", 500, "busy");
    fake.on("/info", "spotClearinghouseState", 200, spot_with("900"));
    fake.on("/info", "clearinghouseState", 200, perp_with("0.0"));
    const account::Reading r = account::read(ADDRESS, "testnet", [] { return market::account(ADDRESS, "testnet"); });
    // The perpetual accountValue of 0 is taken as it stands, although the spot balance holds 900.
    EXPECT_EQ(r.equity, 0.0) << "no equity is invented";
    EXPECT_FALSE(r.mode.has_value());
    EXPECT_EQ(account::mode_sentence(r),
              "The account's mode could not be read (The exchange is not answering (500). Try again in a minute; nothing was sent), so its equity is "
              "its perpetual account's value alone.");
    // a failed read is not remembered
    (void)account::read(ADDRESS, "testnet", [] { return market::account(ADDRESS, "testnet"); });
    // Two mode requests: the first read's failure was not kept, so the second read asked again.
    EXPECT_EQ(count_of(fake, "userAbstraction"), 2u);
}

TEST_F(AccountTest, ASpotReadThatFailsForAUnifiedAccountFailsTheRead) {
    FakeHttp fake;
    fake.on("/info", "userAbstraction", 200, quoted("unifiedAccount"));
    fake.on("/info", "spotClearinghouseState", 502, "");
    fake.on("/info", "clearinghouseState", 200, perp_with("0.0"));
    // A unified account's equity is its spot USDC, so without the spot answer there is no equity
    // to give.
    EXPECT_THROW((void)account::read(ADDRESS, "testnet", [] { return market::account(ADDRESS, "testnet"); }),
                 std::runtime_error);
    // an ordinary account does not need it
    account::_forget_modes();
    FakeHttp plain;
    plain.on("/info", "userAbstraction", 200, quoted("default"));
    plain.on("/info", "spotClearinghouseState", 502, "");
    plain.on("/info", "clearinghouseState", 200, perp_with("70"));
    // The same failing spot read does not matter for a default account, whose equity is its
    // perpetual value of 70.
    EXPECT_EQ(account::read(ADDRESS, "testnet", [] { return market::account(ADDRESS, "testnet"); }).equity, 70.0);
}

TEST_F(AccountTest, TheModeIsReadOncePerAccountAndNetworkForTenMinutes) {
    FakeHttp fake;
    fake.on("/info", "userAbstraction", 200, quoted("default"));
    fake.on("/info", "spotClearinghouseState", 200, spot_with("5"));
    fake.on("/info", "clearinghouseState", 200, perp_with("70"));
    const auto read = [](const std::string& address, const std::string& network) {
        return account::read(address, network, [&] { return market::account(address, network); });
    };
    (void)read(ADDRESS, "testnet");
    (void)read("0xABC", "testnet");  // the same account in capitals
    // "0xabc" and "0xABC" on testnet share one kept mode, so the mode was asked for once.
    EXPECT_EQ(count_of(fake, "userAbstraction"), 1u);
    // The first read asked for spot before the mode was known; the second, knowing the account is
    // default, did not.
    EXPECT_EQ(count_of(fake, "spotClearinghouseState"), 1u) << "a known ordinary account needs no spot read";
    (void)read(ADDRESS, "mainnet");
    (void)read("0xdef", "testnet");
    // A new network and a new account each need their own mode read, which makes 3.
    EXPECT_EQ(count_of(fake, "userAbstraction"), 3u);
    // Aged to one second short of MODE_KEPT, the kept mode still serves, so the count stays at 3.
    account::_age_modes(std::chrono::duration_cast<std::chrono::seconds>(account::MODE_KEPT) - 1s);
    (void)read(ADDRESS, "testnet");
    EXPECT_EQ(count_of(fake, "userAbstraction"), 3u);
    // One more second reaches MODE_KEPT, so the next read asks again and the count is 4.
    account::_age_modes(1s);
    (void)read(ADDRESS, "testnet");
    EXPECT_EQ(count_of(fake, "userAbstraction"), 4u);
}

// --- today's realized result ---------------------------------------------------------

TEST(AccountDay, ClosedPnlLessFeesInUsdc) {
    struct Case {
        const char* what;
        Json fills;
        double realized, closed, fees;
    };
    // For the second case, closed is 0 + -200 = -200 and fees are 1.5 + 2.5 = 4, so realized is
    // -204. A negative fee is a rebate: 10 - (-0.5) = 10.5.
    const std::vector<Case> cases = {
        {"none", Json::array(), 0, 0, 0},
        {"an open and a losing close", Json::array({fill("0.0", "1.5"), fill("-200.0", "2.5")}), -204, -200, 4},
        {"a rebate adds", Json::array({fill("10", "-0.5")}), 10.5, 10, -0.5},
        {"a fee in another token is left out", Json::array({fill("0", "0.1", "HYPE"), fill("-5", "1")}), -6, -5, 1},
        {"missing amounts count as 0", Json::array({Json{{"coin", "BTC"}}}), 0, 0, 0},
    };
    for (const auto& c : cases) {
        const account::Day day = account::day_of(c.fills);
        EXPECT_DOUBLE_EQ(day.realized, c.realized) << c.what;
        EXPECT_DOUBLE_EQ(day.closed_pnl, c.closed) << c.what;
        EXPECT_DOUBLE_EQ(day.fees, c.fees) << c.what;
    }
    // An amount that is not a number, NaN included, fails the whole day instead of counting as 0.
    EXPECT_THROW((void)account::day_of(Json::array({fill("lots", "0")})), std::runtime_error);
    EXPECT_THROW((void)account::day_of(Json::array({fill("0", "NaN")})), std::runtime_error);
}

// day_start_ms rounds a time in milliseconds down to a whole number of 86,400,000 ms days.
TEST(AccountDay, TheDayStartsAtMidnightUtc) {
    EXPECT_EQ(account::day_start_ms(0), 0);
    EXPECT_EQ(account::day_start_ms(86'399'999), 0);
    EXPECT_EQ(account::day_start_ms(86'400'000), 86'400'000);
    // 1,797,250,000,000 over 86,400,000 is 20,801.5..., and 20,801 whole days is
    // 1,797,206,400,000.
    EXPECT_EQ(account::day_start_ms(1'797'250'000'000), 1'797'206'400'000);  // 2026-12-14 12:06:40 UTC
}

// counted_day takes the lower of the journal's figure and the fills' realized figure. Equal
// figures give the source both; no fills give the journal.
TEST(AccountDay, TheStopCountsTheLargerLossNeverTheSum) {
    using Source = account::Counted::Source;
    struct Case {
        double journal;
        std::optional<double> fills;
        double counted;
        Source source;
    };
    // In {50, -10} the journal shows a gain and the fills a loss, so -10 is counted from the
    // exchange. {-10, 40} is the other way round, and -10 comes from the journal.
    const std::vector<Case> cases = {
        {0, std::nullopt, 0, Source::journal},
        {-120, std::nullopt, -120, Source::journal},
        {0, -250, -250, Source::exchange},
        {-300, -250, -300, Source::journal},
        {-150, -150, -150, Source::both},
        {50, -10, -10, Source::exchange},
        {-10, 40, -10, Source::journal},
    };
    for (const auto& c : cases) {
        std::optional<account::Day> day;
        // The fills figure goes into the first two fields of Day and 0 into the third.
        if (c.fills) day = account::Day{*c.fills, *c.fills, 0};
        const account::Counted counted = account::counted_day(c.journal, day);
        EXPECT_EQ(counted.day_pnl, c.counted) << c.journal;
        EXPECT_EQ(counted.source, c.source) << c.journal;
    }
}

// --- the proposal -----------------------------------------------------------------

std::string book() {
    return R"([{"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40},
                             {"name": "ETH", "szDecimals": 4, "maxLeverage": 25}]},
              [{"markPx": "60000.0", "funding": "0.0", "openInterest": "10"},
               {"markPx": "3000.0", "funding": "0.0", "openInterest": "5"}]])";
}

void save_settings(const std::function<void(Json&)>& change = {}) {
    Json config = store::DEFAULT();
    config["account_address"] = ADDRESS;
    if (change) change(config);
    store::save_config(config);
}

// An ordinary account with 10,000 in its perpetual account, unless a case says otherwise.
struct Exchange {
    std::string mode = "default", perp = "10000", spot = "0";
    Json fills = Json::array();
};

// Scripts every read a proposal makes: the book, the mode, the spot and perpetual summaries, and
// the fills.
void script(FakeHttp& fake, const Exchange& e) {
    fake.on("/info", "metaAndAssetCtxs", 200, book());
    fake.on("/info", "userAbstraction", 200, quoted(e.mode));
    fake.on("/info", "spotClearinghouseState", 200, spot_with(e.spot));
    fake.on("/info", "clearinghouseState", 200, perp_with(e.perp));
    fake.on("/info", "userFillsByTime", 200, dump_line(e.fills));
}

// The first note of every proposal here whose text sets no condition.
const std::string NO_CONDITION = "no extra condition; the plan can be sent once you approve it";

TEST_F(AccountTest, EachModeIsSizedAndCheckedFromItsOwnFigure) {
    struct Case {
        Exchange exchange;
        double equity, notional;
        std::vector<std::string> blocked;
    };
    // A closed -45 less a fee of 5 is a realized -50.
    const Json losing_day = Json::array({fill("-45", "5")});  // 50 lost
    const std::vector<Case> cases = {
        // 2,000 of spot USDC: 20 at risk over 1% is 2,000; 50 lost is 2.5% of it
        {{"unifiedAccount", "0.0", "2000", losing_day}, 2000, 2000, {"Today's loss is 2.50%, at the 2% daily stop."}},
        {{"portfolioMargin", "0.0", "2000", losing_day}, 2000, 2000, {"Today's loss is 2.50%, at the 2% daily stop."}},
        // the same loss is 0.5% of an ordinary account's 10,000; its spot USDC is not counted
        {{"default", "10000", "2000", losing_day}, 10000, 5000, {}},
    };
    for (const auto& c : cases) {
        account::_forget_modes();
        FakeHttp fake;
        script(fake, c.exchange);
        save_settings();
        // A stop at 59,400 lies 1% under BTC's mark of 60,000, so the risk sets the size from the
        // equity of the account's mode.
        const Json p = engine::propose("long BTC stop 59400 risk 1%", false);
        EXPECT_EQ(p["equity"], c.equity) << c.exchange.mode;
        EXPECT_EQ(p["notional"], c.notional) << c.exchange.mode;
        EXPECT_EQ(p["blocked"], Json(c.blocked)) << c.exchange.mode;
    }
}

TEST_F(AccountTest, AUnifiedAccountWithAnAllZeroPerpetualSummaryIsNotEmpty) {
    FakeHttp fake;
    script(fake, {"unifiedAccount", "0.0", "1000", Json::array()});
    save_settings();
    const Json p = engine::propose("long BTC stop 59400 risk 1%", false);
    EXPECT_EQ(p["equity"], 1000.0);
    // No size note is given, so the zero perpetual summary is not taken as an empty account.
    EXPECT_EQ(p["size_note"], nullptr);
    EXPECT_EQ(p["ready"], true) << dump_line(p["blocked"]);
}

TEST_F(AccountTest, FillsThatLostPastTheLimitStopNewTradesWithoutAnyPnlLine) {
    FakeHttp fake;
    // Closed is -240 and fees are 3 + 7 = 10, so realized is -250. That is 2.5% of the 10,000
    // equity, past the 2% stop.
    script(fake, {"default", "10000", "0", Json::array({fill("0.0", "3"), fill("-240", "7")})});
    save_settings();
    const Json p = engine::propose("long BTC stop 59400 risk 1%", false);
    EXPECT_EQ(p["blocked"], Json::array({"Today's loss is 2.50%, at the 2% daily stop."}));
    EXPECT_EQ(p["notes"], Json::array({NO_CONDITION,
                                       "The daily loss stop counted the exchange's fills since 00:00 UTC: realized "
                                       "-250.00 (closed -240.00, fees 10.00)."}));
    // The loss comes from the exchange alone; no pnl: line is read for it or written.
    EXPECT_EQ(journal::day_pnl(), 0.0) << "the journal holds no pnl: line, and none is written";

    // the fills are read on the configured network from 00:00 UTC today
    bool asked = false;
    for (const auto& r : fake.requests()) {
        if (r.body.find("userFillsByTime") == std::string::npos) continue;
        asked = true;
        // Fills are read on testnet, the network of the default settings.
        EXPECT_EQ(r.url, "https://api.hyperliquid-testnet.xyz/info");
        const Json body = Json::parse(r.body);
        EXPECT_EQ(body["user"], ADDRESS);
        // startTime is a whole number of days in milliseconds, which is midnight UTC.
        EXPECT_EQ(body["startTime"].get<std::int64_t>() % 86'400'000, 0);
    }
    EXPECT_TRUE(asked);
}

TEST_F(AccountTest, TheJournalsLargerLossStopsTheDayAndTheTwoAreNeverAdded) {
    struct Case {
        const char* what;
        std::string pnl_line;
        Json fills;
        std::vector<std::string> blocked;
        std::string note;  // "" when the day is not stopped
    };
    const std::vector<Case> cases = {
        {"the journal's loss is larger", "pnl: -300\n", Json::array({fill("-100", "0")}),
         {"Today's loss is 3.00%, at the 2% daily stop."},
         "The daily loss stop counted the journal's pnl: lines for today: -300.00."},
        {"the same trades typed in too", "pnl: -250\n", Json::array({fill("-250", "0")}),
         {"Today's loss is 2.50%, at the 2% daily stop."},
         "The daily loss stop counted -250.00, the journal's pnl: lines and the exchange's fills alike."},
        // 1.5% each, 3% if added
        {"never their sum", "pnl: -150\n", Json::array({fill("-150", "0")}), {}, ""},
    };
    for (const auto& c : cases) {
        // The journal keeps its entries across proposals, so each case starts from an empty HOME.
        testing::clear_home();
        FakeHttp fake;
        script(fake, {"default", "10000", "0", c.fills});
        save_settings();
        // An entry for today, to which the pnl: line is then appended as a person would type it.
        journal::add("BTC", "long BTC");
        append_file(journal::path(), c.pnl_line);
        const Json p = engine::propose("long BTC stop 59400 risk 1%", false);
        EXPECT_EQ(p["blocked"], Json(c.blocked)) << c.what;
        std::vector<std::string> notes = {NO_CONDITION};
        if (!c.note.empty()) notes.push_back(c.note);
        EXPECT_EQ(p["notes"], Json(notes)) << c.what;
    }
}

TEST_F(AccountTest, AFailedFillsReadDoesNotBlockAndTheJournalsFigureApplies) {
    FakeHttp fake;
    // This 500 is registered ahead of script's answer for the same read, and it is what the fills
    // read gets, as the expected note shows.
    fake.on("/info", "userFillsByTime", 500, "down");
    script(fake, {});
    save_settings();
    const std::string unread =
        "The exchange's figure for today's realized result could not be read (The exchange is not answering "
        "(500). Try again in a minute; nothing was sent); the daily loss stop counted the journal's pnl: lines alone.";
    Json p = engine::propose("long BTC stop 59400 risk 1%", false);
    // A failed fills read blocks nothing; the proposal says so in a note.
    EXPECT_EQ(p["ready"], true);
    EXPECT_EQ(p["notes"], Json::array({NO_CONDITION, unread}));

    journal::add("BTC", "long BTC");
    append_file(journal::path(), "pnl: -250\n");
    // With the fills unread, the journal's -250 alone reaches the stop.
    p = engine::propose("long BTC stop 59400 risk 1%", false);
    EXPECT_EQ(p["blocked"], Json::array({"Today's loss is 2.50%, at the 2% daily stop."}));
    EXPECT_EQ(p["notes"], Json::array({NO_CONDITION, unread,
                                       "The daily loss stop counted the journal's pnl: lines for today: -250.00."}));
}

TEST_F(AccountTest, ACloseIsReadyOnAStoppedDayAndOffTheList) {
    FakeHttp fake;
    // A closed loss of 900 is 9% of 10,000, well past the stop.
    script(fake, {"default", "10000", "0", Json::array({fill("-900", "0")})});
    // Only ETH is allowed, so BTC is off the list.
    save_settings([](Json& c) { c["guardrails"]["allowed_markets"] = Json::array({"ETH"}); });
    const Json close = engine::propose("close BTC", false);
    EXPECT_EQ(close["blocked"], Json::array());
    EXPECT_EQ(close["ready"], true);
    // a new position on the same day still is not
    const Json open = engine::propose("long ETH stop 2970 risk 1%", false);
    EXPECT_EQ(open["blocked"], Json::array({"Today's loss is 9.00%, at the 2% daily stop."}));
    const Json off_list = engine::propose("long BTC stop 59400 risk 1%", false);
    // A new BTC position gets both refusals, the allowed list first.
    EXPECT_EQ(off_list["blocked"],
              Json::array({"BTC is not in the allowed markets.", "Today's loss is 9.00%, at the 2% daily stop."}));
}

// --- one round of reads ------------------------------------------------------------

TEST_F(AccountTest, AProposalStaysOneRoundOfReads) {
    FakeHttp fake;
    // A proposal makes five reads, and all five must arrive before any of them is answered.
    Round round(5);
    round.answer(fake, "metaAndAssetCtxs", book());
    round.answer(fake, "userAbstraction", quoted("unifiedAccount"));
    round.answer(fake, "spotClearinghouseState", spot_with("2000"));
    round.answer(fake, "clearinghouseState", perp_with("0.0"));
    round.answer(fake, "userFillsByTime", "[]");
    save_settings();
    const Json p = engine::propose("long BTC stop 59400 risk 1%", false);
    // A count of 5 shows the spot read went out before the mode came back.
    EXPECT_EQ(round.together(), 5u) << "every read was asked before any answer came";
    EXPECT_EQ(p["equity"], 2000.0);
    // No read was made again once the answers came.
    EXPECT_EQ(fake.requests().size(), 5u);
}

TEST_F(AccountTest, TheSetupChecksStayOneRoundAndNameTheMode) {
    const std::string account = "0x5e9ee1089755c3435139848e47e6635505d5a13a";
    const std::string key = "0x0123456789012345678901234567890123456789012345678901234567890123";
    FakeHttp fake;
    Round round(5);
    round.answer(fake, "userAbstraction", quoted("unifiedAccount"));
    round.answer(fake, "spotClearinghouseState", spot_with("1234.5"));
    round.answer(fake, "clearinghouseState", perp_with("0.0"));
    // This body part names the account as the role request's user and answers it as a user. The
    // shorter part below answers the other role request with the wallet as the account's agent.
    round.answer(fake, "userRole\", \"user\": \"" + account, R"({"role": "user"})");
    round.answer(fake, "userRole", R"({"role": "agent", "data": {"user": ")" + account + R"("}})");
    Json config = store::DEFAULT();
    config["account_address"] = account;
    // The checklist makes the funds reads and both role reads in one round of five.
    const Json list = preflight::checklist(config, Json{{"api_wallet_key", key}});
    EXPECT_EQ(round.together(), 5u);
    // Only the funds check is looked at here.
    for (const Json& c : list["checks"]) {
        if (c["name"] != "funds") continue;
        EXPECT_EQ(c["status"], "ok");
        EXPECT_EQ(c["text"], "The account holds $1,234.50 on testnet. The account's mode is \"unifiedAccount\", so "
                             "its equity is the USDC in its spot balance.");
    }
    EXPECT_EQ(list["account_mode"], "unifiedAccount");
}

TEST_F(AccountTest, TheSetupChecksWarnWhenTheModeCannotBeRead) {
    const std::string account = "0x5e9ee1089755c3435139848e47e6635505d5a13a";
    FakeHttp fake;
    fake.on("/info", "userAbstraction", 500, "busy");
    fake.on("/info", "spotClearinghouseState", 200, spot_with("1234.5"));
    fake.on("/info", "clearinghouseState", 200, perp_with("0.0"));
    fake.on("/info", "userRole", 200, R"({"role": "user"})");
    Json config = store::DEFAULT();
    config["account_address"] = account;
    // With no secrets and an unread mode, the funds check warns rather than passing.
    const Json list = preflight::checklist(config, Json::object());
    for (const Json& c : list["checks"]) {
        if (c["name"] != "funds") continue;
        EXPECT_EQ(c["status"], "warn");
        EXPECT_EQ(c["text"], "The account's perpetual account holds $0.00 on testnet. The account's mode could not be "
                             "read (The exchange is not answering (500). Try again in a minute; nothing was sent), so its equity is its perpetual "
                             "account's value alone.");
    }
    // An unread mode is given as null.
    EXPECT_EQ(list["account_mode"], nullptr);
}

TEST_F(AccountTest, ThePositionsViewShowsModeAndTodayBesideEquityInOneRound) {
    FakeHttp fake;
    // The view reads no book, so four reads go in one round.
    Round round(4);
    round.answer(fake, "userAbstraction", quoted("portfolioMargin"));
    round.answer(fake, "spotClearinghouseState", spot_with("800"));
    round.answer(fake, "clearinghouseState", perp_with("0.0"));
    // Closed is -20 + 5 = -15 and fees are 1.25 + 0.25 = 1.5, so realized is -16.5.
    round.answer(fake, "userFillsByTime", dump_line(Json::array({fill("-20", "1.25"), fill("5", "0.25")})));
    const Json view = account::view(ADDRESS, "testnet");
    EXPECT_EQ(round.together(), 4u);
    EXPECT_EQ(dump_line(view),
              R"({"equity": 800.0, "positions": [], "account_mode": "portfolioMargin", )"
              R"("account_mode_text": "The account's mode is \"portfolioMargin\", so its equity is the USDC in its spot balance.", )"
              R"("realized_today": -16.5, "fees_today": 1.5, "realized_today_text": null})");

    Json answer = Json{{"network", "testnet"}, {"equity", 800.0}, {"positions", Json::array()}};
    // add_view_figures copies the view's five mode and day figures into an answer of three, which
    // makes eight.
    account::add_view_figures(answer, view);
    EXPECT_EQ(answer.size(), 8u);
    EXPECT_EQ(answer["fees_today"], 1.5);

    account::_forget_modes();
    FakeHttp failing;
    // No spot answer is scripted, yet the default account's equity of 10 still comes from its
    // perpetual figure.
    failing.on("/info", "userAbstraction", 200, quoted("default"));
    failing.on("/info", "clearinghouseState", 200, perp_with("10"));
    failing.on("/info", "userFillsByTime", 500, "down");
    const Json without = account::view(ADDRESS, "testnet");
    EXPECT_EQ(without["equity"], 10.0);
    // A failed fills read leaves realized_today null and explains itself in realized_today_text.
    EXPECT_EQ(without["realized_today"], nullptr);
    EXPECT_EQ(without["realized_today_text"],
              "Today's realized result could not be read: The exchange is not answering (500). Try again in a minute; nothing was sent.");
}

}  // namespace
}  // namespace varnel::account_test
