// The stop watcher on the paper account: it reads the paper positions at
// mainnet's prices and closes them through the paper fill.
#include <gtest/gtest.h>

#include <mutex>

#include "exchange/exchange_client.h"
#include "platform/clock.h"
#include "records/bindings.h"
#include "records/journal.h"
#include "records/paper_book.h"
#include "records/stops.h"
#include "records/store.h"
#include "trade/paper_fill.h"
#include "trade/paper_orders.h"
#include "support.h"
#include "watcher/watcher.h"

namespace varnel::paper_watch_test {
namespace {

TEST(PaperWatch, AHiddenStopClosesThePaperPositionOnLiveMidsAndNothingReachesTheExchange) {
    testing::clear_home();
    // Forgetting cached markets makes the watcher read this test's meta answers instead of ones
    // cached by an earlier test.
    exchange::forget_markets();
    Json config = store::load().config;
    config["paper"] = Json{{"enabled", true}};
    config["watch"] = Json{{"enabled", true}};
    store::save_config(config);

    // The book starts with a balance of 10,000 and holds a long of 0.01 BTC entered at 100,000,
    // with funding charged up to 0.
    paper::Book book = paper::fresh(10'000);
    book.positions.push_back({"BTC", 0.01, 100'000.0, 0});
    paper::save(book);
    // The hidden long stop sits at 95,000, so a mid of 94,000 lies past it and triggers the close.
    stops::save(Json::array({Json{{"id", "pppp0001"}, {"coin", "BTC"}, {"side", "long"}, {"size", 0.01},
                                  {"stop", 95'000.0}, {"take_profit", nullptr}, {"entry", 100'000.0}}}));

    testing::FakeHttp http;
    // Answers are registered for the mainnet URL alone. Any testnet read would show up in the loop
    // at the end.
    http.on("https://api.hyperliquid.xyz/info", "allMids", 200, R"({"BTC": "94000.0"})");
    http.on("https://api.hyperliquid.xyz/info", "metaAndAssetCtxs", 200,
            R"([{"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40}]},
                [{"markPx": "94000.0", "funding": "0.0", "oraclePx": "94000.0"}]])");
    http.on("https://api.hyperliquid.xyz/info", R"({"type": "meta"})", 200,
            R"({"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40}]})");
    // The bids fill a sell of 0.01 as 0.004 at 93,990 and then 0.006 at 93,980.
    http.on("https://api.hyperliquid.xyz/info", "l2Book", 200,
            R"({"levels": [[{"px": "93990.0", "sz": "0.004", "n": 1}, {"px": "93980.0", "sz": "1", "n": 1}],
                           [{"px": "94010.0", "sz": "1", "n": 1}]]})");

    // With the socket off, prices come only from poll. Watcher time moves only when the test
    // advances the manual clock.
    ManualClock clock;
    watcher::Options options;
    options.use_socket = false;
    options.clock = &clock;
    watcher::Watcher w(options);
    w.poll("mainnet");
    w.check();

    EXPECT_TRUE(paper::load(Json::object()).positions.empty());
    const double realized = paper::load(Json::object()).realized;
    // With the two fills from the book, (93,990 − 100,000) × 0.004 + (93,980 − 100,000) × 0.006 =
    // −24.04 − 36.12 = −60.16.
    EXPECT_NEAR(realized, (93'990.0 - 100'000.0) * 0.004 + (93'980.0 - 100'000.0) * 0.006, 1e-6);
    EXPECT_EQ(stops::all_stops(), Json::array());
    const std::string journal = journal::read();
    EXPECT_NE(journal.find("The stop watcher closed 0.01 BTC of the long position"), std::string::npos) << journal;
    EXPECT_NE(journal.find(paper::JOURNAL_NOTE), std::string::npos) << journal;
    const Json events = w.status()["events"];
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["text"].get<std::string>().rfind("Closed on paper 0.01 BTC (long)", 0), 0u) << events[0];
    // Every request must avoid both /exchange and testnet, even though the close happened.
    for (const auto& r : http.requests()) {
        EXPECT_FALSE(r.url.ends_with("/exchange")) << r.url;
        EXPECT_EQ(r.url.find("testnet"), std::string::npos) << "paper reads mainnet alone: " << r.url;
    }
}

}  // namespace
}  // namespace varnel::paper_watch_test

namespace varnel::paper_watch_test {
namespace {

using namespace std::chrono_literals;

// The paper account with the watcher off: what the once-a-minute look does.
class PaperLook : public ::testing::Test {
protected:
    // Paper is on, the watcher is left off, and backstops are configured. The mid and the book are
    // served from members under the mutex, so a test can change them between checks while reads
    // are answered.
    void SetUp() override {
        testing::clear_home();
        exchange::forget_markets();
        Json config = store::load().config;
        config["paper"] = Json{{"enabled", true}};
        config["protect"] = Json{{"backstop", 50}};
        store::save_config(config);
        const std::string info = "https://api.hyperliquid.xyz/info";
        http.on(info, "allMids", [this](const HttpRequest&) {
            std::lock_guard lock(mutex);
            return HttpResponse{200, R"({"BTC": ")" + mid + R"("})"};
        });
        http.on(info, "metaAndAssetCtxs", 200,
                R"([{"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40}]},
                    [{"markPx": "96000.0", "funding": "0.0001", "oraclePx": "100000.0"}]])");
        http.on(info, R"({"type": "meta"})", 200, R"({"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40}]})");
        http.on(info, "l2Book", [this](const HttpRequest&) {
            std::lock_guard lock(mutex);
            return HttpResponse{200, book};
        });
    }
    // A long of 0.01 BTC from 100,000, its funding charged up to `funded_ms`,
    // and its hidden stop at 95,000 with a paper backstop at 92,500.
    static void holding(std::int64_t funded_ms) {
        // The stop and its binding share the id pppp0001. The binding is for the paper account on
        // mainnet, made a minute earlier, and carries a backstop for the full 0.01.
        paper::Book book = paper::fresh(10'000);
        book.positions.push_back({"BTC", 0.01, 100'000.0, funded_ms});
        paper::save(book);
        stops::save(Json::array({Json{{"id", "pppp0001"}, {"coin", "BTC"}, {"side", "long"}, {"size", 0.01},
                                      {"stop", 95'000.0}, {"take_profit", nullptr}, {"entry", 100'000.0}}}));
        bindings::Binding binding{"mainnet", std::string(paper::ACCOUNT), epoch_ms() - 60'000};
        binding.backstop = bindings::Backstop{"0x000000000000000000000000000000c1", 92'500.0, 0.01, epoch_ms() - 60'000};
        bindings::save({{"pppp0001", binding}});
    }
    watcher::Options options() {
        watcher::Options o;
        o.use_socket = false;
        o.clock = &clock;
        return o;
    }
    std::size_t reads_of(const std::string& type) const {
        std::size_t n = 0;
        for (const auto& r : http.requests()) n += r.body.find(type) != std::string::npos ? 1 : 0;
        return n;
    }
    // Checks that no request, including any from the watcher's closes, went to /exchange.
    void nothing_sent() const {
        for (const auto& r : http.requests()) EXPECT_FALSE(r.url.ends_with("/exchange")) << r.url;
    }

    testing::FakeHttp http;
    std::mutex mutex;
    std::string mid = "96000.0";
    // The default best bid is 92,390 for 1 BTC, which is enough to fill the whole 0.01 at one
    // price.
    std::string book = R"({"levels": [[{"px": "92390.0", "sz": "1", "n": 1}], [{"px": "92410.0", "sz": "1", "n": 1}]]})";
    ManualClock clock;
};

TEST_F(PaperLook, FundingIsChargedByTheHourOnceAcrossARestartAndNotByAReadOfTheAccount) {
    // Start two hours back so at least two whole hours are due.
    const std::int64_t start = epoch_ms() - 2 * paper::HOUR_MS;
    holding(start);
    (void)paper::summary_now(Json::object());
    EXPECT_EQ(paper::load(Json::object()).funding, 0.0) << "a read of the account charges nothing";
    // 0.01 × 100,000 × 0.0001 for each hour charged: at least the two that passed.
    const auto charged_as_kept = [start] {
        const paper::Book book = paper::load(Json::object());
        // The hours charged are the whole hours between the start and the funded_ms the book kept.
        // For example, with funded_ms moved up to now, hours is at least 2 and the funding is 0.2.
        const std::int64_t hours = book.positions.at(0).funded_ms / paper::HOUR_MS - start / paper::HOUR_MS;
        EXPECT_GE(hours, 2);
        EXPECT_NEAR(book.funding, 0.1 * static_cast<double>(hours), 1e-9);
        EXPECT_NEAR(book.balance, 10'000 - book.funding, 1e-9);
    };
    {
        watcher::Watcher w(options());
        w.check();
        charged_as_kept();
        // The second check comes one manual minute later. It adds one metaAndAssetCtxs read for
        // the account look, and one more only if the wall clock crossed an hour boundary in
        // between.
        const std::size_t reads = reads_of("metaAndAssetCtxs");
        const std::int64_t hour = epoch_ms() / paper::HOUR_MS;
        clock.advance(60s);
        w.check();
        // The wall clock may have passed the hour meanwhile: then that hour is charged too.
        const std::size_t rate_reads = epoch_ms() / paper::HOUR_MS == hour ? 0 : 1;
        EXPECT_EQ(reads_of("metaAndAssetCtxs"), reads + 1 + rate_reads)
            << "the minute's look reads the account, not the rates";
    }
    // A new watcher over the same stored book must see funded_ms and charge nothing again.
    watcher::Watcher restarted(options());
    restarted.check();
    charged_as_kept();  // no hour twice
    nothing_sent();
}

TEST_F(PaperLook, ThePaperBackstopClosesThePositionOnceTheMidReachesItWithTheWatcherOff) {
    holding(epoch_ms());
    watcher::Watcher w(options());
    struct Step {
        const char* mid;
        bool closed;
    };
    // A mid of 92,600 is still above the 92,500 backstop, so nothing happens. At 92,500 the
    // position closes, filled at the best bid of 92,390 rather than at the trigger.
    for (const Step& step : {Step{"92600.0", false}, Step{"92500.0", true}}) {
        SCOPED_TRACE(step.mid);
        {
            std::lock_guard lock(mutex);
            mid = step.mid;
        }
        // Advancing the manual clock by a minute lets the once-a-minute look run again on this
        // check.
        clock.advance(60s);
        w.check();
        EXPECT_EQ(paper::load(Json::object()).positions.empty(), step.closed);
        EXPECT_EQ(stops::all_stops().empty(), step.closed);
        // The position, the hidden stop and the binding go together, and none of them is left
        // behind.
        EXPECT_EQ(bindings::all().empty(), step.closed);
    }
    const std::string journal = journal::read();
    const auto entry = journal.find("The long BTC position was closed by the exchange backstop at 92,390.\n"
                                    "hidden stop: pppp0001 (removed)\n");
    ASSERT_NE(entry, std::string::npos) << journal;
    EXPECT_NE(journal.find(paper::JOURNAL_NOTE, entry), std::string::npos) << journal;
    const Json events = w.status()["events"];
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["text"].get<std::string>().rfind("Closed on paper BTC (long) by the paper backstop at 92,390", 0),
              0u)
        << events[0];
    nothing_sent();
}

TEST_F(PaperLook, APaperBackstopThatTheBookFillsInPartStaysForTheRest) {
    // The mid equals the 92,500 trigger. Taking 1% of 92,500 gives a floor of 91,575, which leaves
    // the bid at 90,000 out of reach.
    holding(epoch_ms());
    {
        std::lock_guard lock(mutex);
        mid = "92500.0";
        // 0.004 within the order's 1% bound; the rest lies past it.
        book = R"({"levels": [[{"px": "92390.0", "sz": "0.004", "n": 1}, {"px": "90000.0", "sz": "1", "n": 1}],
                              [{"px": "92410.0", "sz": "1", "n": 1}]]})";
    }
    watcher::Watcher w(options());
    w.check();
    ASSERT_EQ(paper::load(Json::object()).positions.size(), 1u);
    // The unfilled 0.006 stays open, and the backstop is resized to it. The trigger is unchanged,
    // but the backstop's cloid is new.
    EXPECT_NEAR(paper::load(Json::object()).positions[0].size, 0.006, 1e-12);
    EXPECT_EQ(stops::all_stops().size(), 1u);
    const auto kept = bindings::all().at("pppp0001").backstop;
    ASSERT_TRUE(kept);
    EXPECT_NEAR(kept->size, 0.006, 1e-12);
    EXPECT_EQ(kept->trigger, 92'500.0);
    EXPECT_NE(kept->cloid, "0x000000000000000000000000000000c1");
    const Json events = w.status()["events"];
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["text"].get<std::string>().rfind(
                  "Closed on paper 0.004 BTC (long) by the paper backstop at 92,390; 0.006 left, hidden stop pppp0001 kept.",
                  0),
              0u)
        << events[0];
    EXPECT_NE(journal::read().find(paper::JOURNAL_NOTE), std::string::npos);
    nothing_sent();
}

TEST_F(PaperLook, APaperBackstopOfAFlatPositionIsDropped) {
    holding(epoch_ms());
    // A fresh book leaves the position flat while its stop and binding remain. The binding is
    // kept, but its backstop is cleared.
    paper::save(paper::fresh(10'000));
    watcher::Watcher w(options());
    w.check();
    ASSERT_TRUE(bindings::all().contains("pppp0001"));
    EXPECT_FALSE(bindings::all().at("pppp0001").backstop);
    nothing_sent();
}


// Unlike the other PaperLook tests, the watcher is on here. A mid of 94,000 lies past the 95,000
// stop but short of the 92,500 backstop, so the watcher acts and the backstop does not.
TEST_F(PaperLook, TheWatchersFailuresAndRemovalsOnPaperSayPaper) {
    Json config = store::load().config;
    config["watch"] = Json{{"enabled", true}};
    store::save_config(config);
    {
        std::lock_guard lock(mutex);
        mid = "94000.0";  // past the hidden stop, short of the backstop
    }
    struct Case {
        const char* name;
        bool flat;
        const char* event;
        const char* journal;
    };
    const Case cases[] = {
        {"a close that fails", false, "Could not close on paper BTC (long) at the hidden stop 95,000: The exchange is away.",
         "The stop watcher could not close the long BTC position"},
        {"a position gone", true, "Hidden stop pppp0001 removed: the BTC long it protected on the paper account was closed.",
         "Hidden stop pppp0001 removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty home. The config is saved again before holding rewrites
        // the book, stop and binding.
        testing::clear_home();
        store::save_config(config);
        holding(epoch_ms());
        if (c.flat) paper::save(paper::fresh(10'000));
        watcher::Options o = options();
        // Every close through the send hook throws this message, and the first case's event ends
        // with it.
        o.send = [](const Json&, const Json&, std::string_view, std::optional<double>, std::string_view) -> Json {
            throw std::runtime_error("The exchange is away.");
        };
        watcher::Watcher w(o);
        w.poll("mainnet");
        w.check();
        const Json events = w.status()["events"];
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0]["text"].get<std::string>().rfind(c.event, 0), 0u) << events[0];
        const std::string journal = journal::read();
        const auto entry = journal.find(c.journal);
        ASSERT_NE(entry, std::string::npos) << journal;
        EXPECT_NE(journal.find(paper::JOURNAL_NOTE, entry), std::string::npos) << journal;
    }
    // Even with the throwing send hook, nothing reached /exchange.
    nothing_sent();
}

}  // namespace
}  // namespace varnel::paper_watch_test
