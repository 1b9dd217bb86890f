// The stop watcher, one step at a time against the fake transport (the
// polling path) with a clock of the test's own, and whole against a local
// WebSocket server that pushes allMids and drops the connection once.
#include "watcher/watch_decision.h"
#include "watcher/watcher.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exchange/account.h"
#include "exchange/exchange_client.h"
#include "exchange/market.h"
#include "exchange/order_fate.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "records/bindings.h"
#include "records/journal.h"
#include "records/order_log.h"
#include "records/stops.h"
#include "records/store.h"
#include "service/server.h"
#include "stream_servers.h"
#include "support.h"
#include "trade/broker.h"
#include "trade/wallet_guard.h"

namespace varnel::watcher_test {
namespace {

using testing::FakeHttp;
using namespace std::chrono_literals;

// Drives watcher::Watcher step by step: the WatcherTest fixture answers each info request type
// from members under one mutex, sends closes through a recording send function that can also fail
// or lose its answer, and moves time only through a ManualClock. A test arranges stops, the
// account and mids, calls poll and check, and reads back the stop file, bindings, journal and
// status events. Some tests clear send so the real broker signs for the fake transport; others
// start the runner threads, a local price stream on the real clock, or reach the routes through a
// server::Service over a raw socket. Free tests check flat_since and market::positions directly.
const std::string TEST_INFO = "https://api.hyperliquid-testnet.xyz/info";
const std::string MAIN_INFO = "https://api.hyperliquid.xyz/info";

// A full fill of 0.01 at 94,010.5, the price results are worked from.
const std::string FILLED_001 =
    R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"filled": {"totalSz": "0.01", "avgPx": "94010.5", "oid": 7}}]}}})";
// A refused order, carried in the statuses rather than as an error status.
const std::string REJECTED =
    R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"error": "Order could not immediately match against any resting orders."}]}}})";

// One position of the account as the exchange reports it.
std::string position(const std::string& coin, const std::string& szi) {
    // The fixed positionValue 1880 over a szi of 0.02 gives a mark of 94,000.
    return R"({"type": "oneWay", "position": {"coin": ")" + coin + R"(", "szi": ")" + szi +
           R"(", "entryPx": "100000.0", "positionValue": "1880.0", "unrealizedPnl": "-120.0", "liquidationPx": "50000.0", "leverage": {"type": "cross", "value": 5}}})";
}

// Joins the positions with commas; an empty list is a flat account.
std::string account_with(const std::vector<std::string>& positions) {
    std::string list;
    for (const auto& p : positions) list += (list.empty() ? "" : ", ") + p;
    return R"({"marginSummary": {"accountValue": "1000.0"}, "assetPositions": [)" + list + "]}";
}

// A close the watcher asked the broker for.
struct Close {
    std::string coin;
    // nullopt asks for the whole position.
    std::optional<double> size;
    std::string network;
    // The client order id the watcher gave the close, used to settle a lost answer.
    std::string cloid;
};

// Settings, hidden stops, the fake exchange and the fake broker of one test.
class WatcherTest : public ::testing::Test {
protected:
    // Watch on, testnet, and one handler per info type reading the fixture's current text.
    void SetUp() override {
        testing::clear_home();
        settings(true, "testnet");
        http.on("", "allMids", [this](const HttpRequest&) {
            std::lock_guard lock(mutex);
            // mids_source, when set, answers instead of mids, so a test can change prices by
            // another condition.
            return HttpResponse{200, mids_source ? mids_source() : mids};
        });
        http.on(TEST_INFO, "clearinghouseState", [this](const HttpRequest&) {
            std::lock_guard lock(mutex);
            return HttpResponse{200, account};
        });
        // Mainnet holds nothing unless a test says so, which keeps testnet stops from meeting a
        // mainnet position by accident.
        http.on(MAIN_INFO, "clearinghouseState", [this](const HttpRequest&) {
            std::lock_guard lock(mutex);
            return HttpResponse{200, mainnet_account};
        });
        http.on("", "userFillsByTime", [this](const HttpRequest&) {
            std::lock_guard lock(mutex);
            return HttpResponse{200, fills};
        });
        http.on("", "orderStatus", [this](const HttpRequest&) {
            std::lock_guard lock(mutex);
            return HttpResponse{200, status_answer};
        });
        http.on("", "userFills", [this](const HttpRequest&) {
            std::lock_guard lock(mutex);
            return HttpResponse{200, order_fills};
        });
    }

    // with_watch false removes the [watch] table entirely instead of writing enabled = false.
    static void settings(bool enabled, const std::string& network, bool with_watch = true) {
        Json config = store::load().config;
        config["network"] = network;
        config["account_address"] = "0x00000000000000000000000000000000000000aa";
        if (with_watch) {
            config["watch"] = Json::object();
            config["watch"]["enabled"] = enabled;
        } else {
            config.erase("watch");
        }
        store::save_config(config);
    }

    // Every record is entered at 100,000, the entry results are measured from.
    static Json record(const std::string& id, const std::string& coin, const std::string& side, Json size, Json stop,
                       Json take_profit) {
        Json r = Json::object();
        r["id"] = id;
        r["coin"] = coin;
        r["side"] = side;
        r["size"] = std::move(size);
        r["stop"] = std::move(stop);
        r["take_profit"] = std::move(take_profit);
        r["entry"] = 100000.0;
        return r;
    }

    void set_mids(const std::string& text) {
        std::lock_guard lock(mutex);
        mids = text;
    }
    void set_account(const std::string& text) {
        std::lock_guard lock(mutex);
        account = text;
    }

    // Polling only and the manual clock; closes are recorded by send instead of reaching an
    // exchange.
    watcher::Options options() {
        watcher::Options o;
        o.use_socket = false;
        o.clock = &clock;
        o.send = [this](const Json& config, const Json&, std::string_view coin, std::optional<double> size,
                        std::string_view cloid) {
            std::lock_guard lock(mutex);
            // Recorded before any throw, so a failed or lost close still counts as an attempt.
            closes.push_back({std::string(coin), size, config.value("network", ""), std::string(cloid)});
            // Wakes a test waiting on sent for the first close.
            sent.notify_all();
            // NotReady stands for a close that was not sent at all.
            if (send_failure) throw NotReady(*send_failure);
            // Unanswered stands for a close that left with this cloid and whose answer was lost.
            if (send_lost) throw broker::Unanswered(*send_lost, std::string(cloid));
            // Otherwise the configured answer, a fill by default.
            return Json::parse(answer);
        };
        return o;
    }

    std::vector<Close> sent_closes() {
        std::lock_guard lock(mutex);
        return closes;
    }

    // Each request body that contains part adds one.
    std::size_t requests_with(const std::string& part) {
        std::size_t n = 0;
        for (const auto& r : http.requests()) n += r.body.find(part) != std::string::npos;
        return n;
    }

    // A poll of the configured network and a check, as the runner does.
    void step(watcher::Watcher& w) {
        w.poll("testnet");
        w.check();
    }

    // Counts occurrences, overlapping ones too, since each search starts one character past the
    // last find.
    static std::size_t journal_count(const std::string& part) {
        const std::string text = journal::read();
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    FakeHttp http;
    std::mutex mutex;
    // Notified each time send records a close.
    std::condition_variable sent;
    // @107 is priced but named by no record, so it plays no part.
    std::string mids = R"({"BTC": "96000.0", "ETH": "3100.0", "@107": "1.5"})";
    std::function<std::string()> mids_source;  // answers instead of `mids` when set
    std::string account = account_with({position("BTC", "0.02")});
    std::string mainnet_account = account_with({});
    std::string answer = FILLED_001;
    // Set, the next close throws NotReady with this text.
    std::optional<std::string> send_failure;  // nothing was sent
    // Set, the next close throws Unanswered with this text.
    std::optional<std::string> send_lost;     // the order left and its answer was lost
    std::string fills = "[]";                 // the account's fills since a binding
    std::string status_answer = R"({"status": "unknownOid"})";  // orderStatus
    std::string order_fills = "[]";                             // userFills (of one order)
    std::vector<Close> closes;
    // Time moves only through advance, so freshness and back-offs are exact.
    ManualClock clock;  // moved by the test alone
};

// A long's stop fires once for the record's size; the record is removed and the other coin's
// record stays.
TEST_F(WatcherTest, ALongPositionWhoseMidFallsThroughItsStopIsClosedOnceForTheRecordsSizeAndTheRecordIsRemoved) {
    const Json btc = record("aaaa0001", "BTC", "long", 0.01, 95000.0, nullptr);
    const Json eth = record("aaaa0002", "ETH", "long", 1.0, 3000.0, nullptr);
    stops::save(Json::array({btc, eth}));
    watcher::Watcher w(options());

    // At 96,000 nothing fires, but this look binds the BTC record to the 0.02 long.
    step(w);
    EXPECT_TRUE(sent_closes().empty()) << "96000 is above the stop";
    EXPECT_EQ(requests_with("clearinghouseState"), 1u) << "one look at the positions binds the record";

    // 94,000 is below the 95,000 stop.
    set_mids(R"({"BTC": "94000.0", "ETH": "3100.0"})");
    step(w);
    ASSERT_EQ(sent_closes().size(), 1u);
    EXPECT_EQ(sent_closes()[0].coin, "BTC");
    EXPECT_EQ(sent_closes()[0].size, 0.01);
    EXPECT_EQ(sent_closes()[0].network, "testnet");
    // Before firing the watcher reads the mid again; the crossing must hold on that read too.
    EXPECT_EQ(requests_with("allMids"), 3u) << "two polls and the confirming read";
    EXPECT_EQ(stops::all_stops(), Json::array({eth}));
    // The result is (94,010.5 - 100,000) * 0.01 = -59.895, from the fill price, not the mid.
    EXPECT_EQ(journal_count("The stop watcher closed 0.01 BTC of the long position: the mid 94000.0 crossed the "
                            "hidden stop 95000.0.\naverage price: 94010.5\n"
                            "result: -59.895 (from the entry 100000.0, before fees)\nhidden stop: aaaa0001 (removed)\n"
                            "exchange: {'status': 'ok', 'response': {'type': 'order', 'data': {'statuses': [{'filled': {'totalSz': "
                            "'0.01', 'avgPx': '94010.5', 'oid': 7}}]}}}\n"),
              1u)
        << journal::read();
    const Json status = w.status();
    ASSERT_FALSE(status["events"].empty());
    EXPECT_EQ(status["events"][0]["kind"], "fired");
    // The fill price and what the close lost from the entry 100,000, not the mid alone.
    EXPECT_EQ(status["events"][0]["text"],
              "Closed 0.01 BTC (long) at 94,010.5 (the mid was 94,000): the hidden stop 95,000 was crossed. "
              "Result -$59.90 before fees.");

    // Two more looks at the same low mid send nothing more: the record is gone.
    step(w);
    step(w);
    EXPECT_EQ(sent_closes().size(), 1u) << "once";
}

// A short's take-profit fires when the mid falls to or through it, and a null size closes the
// whole position.
TEST_F(WatcherTest, ATakeProfitOnAShortClosesTheWholePositionWhenTheSizeIsNull) {
    stops::save(Json::array({record("bbbb0001", "ETH", "short", nullptr, 3300.0, 3000.0)}));
    // A short of 1.5 ETH matches the short record.
    set_account(account_with({position("BTC", "0.02"), position("ETH", "-1.5")}));
    answer = R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"filled": {"totalSz": "1.5", "avgPx": "2991.0", "oid": 8}}]}}})";
    watcher::Watcher w(options());

    // 2,990 is at or below the 3,000 take-profit.
    set_mids(R"({"ETH": "2990.0"})");
    step(w);
    ASSERT_EQ(sent_closes().size(), 1u);
    EXPECT_EQ(sent_closes()[0].coin, "ETH");
    EXPECT_EQ(sent_closes()[0].size, std::nullopt) << "the whole position";
    EXPECT_EQ(stops::all_stops(), Json::array());
    EXPECT_EQ(journal_count("the mid 2990.0 crossed the hidden take-profit 3000.0"), 1u);
}

// Each level fires when the mid reaches it or passes it on the side that closes the position, and
// not a tick before.
TEST_F(WatcherTest, LevelsFireAtOrBeyondThemOnTheirOwnSide) {
    struct Case {
        std::string side;
        Json stop;
        Json take_profit;
        std::string mid;
        bool fires;
    };
    // Long stops fire at or below, long take-profits at or above; shorts the reverse. A stop of 0
    // and a stop written as text never fire.
    const std::vector<Case> cases = {
        {"long", 95000.0, nullptr, "95000.0", true},   {"long", 95000.0, nullptr, "95000.5", false},
        {"long", nullptr, 99000, "99000", true},        {"long", nullptr, 99000, "98999.9", false},
        {"short", 95000.0, nullptr, "95000.0", true},  {"short", 95000.0, nullptr, "94999.0", false},
        {"short", nullptr, 90000.0, "90000.0", true},  {"short", nullptr, 90000.0, "90000.1", false},
        {"short", 0.0, nullptr, "94000.0", false},     {"long", "95000", nullptr, "90000.0", false},
    };
    // A fresh home and no recorded closes for each case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.side + " " + dump_line(c.stop) + " " + dump_line(c.take_profit) + " at " + c.mid);
        testing::clear_home();
        settings(true, "testnet");
        closes.clear();
        stops::save(Json::array({record("cccc0001", "BTC", c.side, nullptr, c.stop, c.take_profit)}));
        // The position's side matches the record's, so only the level decides.
        set_account(account_with({position("BTC", c.side == "long" ? "0.02" : "-0.02")}));
        set_mids(R"({"BTC": ")" + c.mid + R"("})");
        watcher::Watcher w(options());
        step(w);
        EXPECT_EQ(sent_closes().size(), c.fires ? 1u : 0u);
    }
}

// A price older than 5 seconds fires nothing, and even a fresh crossing fires only if the
// confirming read still crosses.
TEST_F(WatcherTest, AStalePriceFiresNothingAndTheConfirmingReadMustStillCross) {
    stops::save(Json::array({record("dddd0001", "BTC", "long", 0.01, 95000.0, nullptr)}));
    set_mids(R"({"BTC": "94000.0"})");
    watcher::Watcher w(options());

    // The poll records 94,000 at the clock's time; 5,001 ms later it is stale at the check.
    w.poll("testnet");
    clock.advance(5001ms);
    w.check();
    EXPECT_TRUE(sent_closes().empty()) << "a price older than 5 seconds";
    // The only account read is the one that binds the record; a stale price does not reach a
    // close.
    EXPECT_EQ(requests_with("clearinghouseState"), 1u) << "only the look that binds the record";
    // With the only price stale, status no longer reports prices flowing.
    EXPECT_FALSE(w.status()["flowing"].get<bool>());

    // Crossed on the polled price, back above the stop on the fresh read.
    w.poll("testnet");
    // Changed after the poll: the confirming read sees 95,500, back above the stop.
    set_mids(R"({"BTC": "95500.0"})");
    w.check();
    EXPECT_TRUE(sent_closes().empty());
    EXPECT_EQ(stops::all_stops().size(), 1u);

    // The same crossing, polled and checked exactly 5,000 ms later.
    set_mids(R"({"BTC": "94000.0"})");
    w.poll("testnet");
    clock.advance(5000ms);
    w.check();
    EXPECT_EQ(sent_closes().size(), 1u) << "5 seconds old is still fresh";
}

// A refused close keeps the record, is journaled once and retried no sooner than 30 seconds later.
TEST_F(WatcherTest, AnExchangeRejectionKeepsTheRecordJournalsItOnceAndWaitsThirtySeconds) {
    const Json btc = record("eeee0001", "BTC", "long", 0.01, 95000.0, nullptr);
    stops::save(Json::array({btc}));
    set_mids(R"({"BTC": "94000.0"})");
    answer = REJECTED;
    watcher::Watcher w(options());
    // The journal entry for this failure, matched whole.
    const std::string failure = "The stop watcher could not close the long BTC position: the mid 94000.0 crossed the "
                                "hidden stop 95000.0.\nhidden stop: eeee0001\nerror: The exchange refused the order: "
                                "Order could not immediately match against any resting orders.";

    step(w);
    ASSERT_EQ(sent_closes().size(), 1u);
    EXPECT_EQ(stops::all_stops(), Json::array({btc}));
    EXPECT_EQ(journal_count(failure), 1u) << journal::read();
    Json status = w.status();
    EXPECT_EQ(status["events"][0]["kind"], "failed");
    EXPECT_EQ(status["events"][0]["text"],
              "Could not close BTC (long) at the hidden stop 95,000: The exchange refused the order: Order could "
              "not immediately match against any resting orders. The stop 95,000 stays; the watcher tries again "
              "after 30 seconds.");

    // One millisecond short of the back-off: no second try.
    clock.advance(29'999ms);
    step(w);
    EXPECT_EQ(sent_closes().size(), 1u) << "waits 30 seconds";
    // At 30 seconds the close is tried again.
    clock.advance(1ms);
    step(w);
    EXPECT_EQ(sent_closes().size(), 2u);
    // The repeat of the same failure adds no journal line and no event.
    EXPECT_EQ(journal_count(failure), 1u) << "the same failure is journaled once";
    EXPECT_EQ(w.status()["events"].size(), 1u);

    // A failed call (nothing sent) counts the same way; then a fill removes it.
    send_failure = "Add an API wallet key and your account address. Nothing was sent.";
    // A new failure text is journaled once on its own; the record still stays.
    clock.advance(30'000ms);
    step(w);
    EXPECT_EQ(sent_closes().size(), 3u);
    EXPECT_EQ(journal_count("error: Add an API wallet key and your account address. Nothing was sent."), 1u);
    EXPECT_EQ(stops::all_stops(), Json::array({btc}));
    send_failure.reset();
    answer = FILLED_001;
    // With a fill the record is removed after this fourth try.
    clock.advance(30'000ms);
    step(w);
    EXPECT_EQ(sent_closes().size(), 4u);
    EXPECT_EQ(stops::all_stops(), Json::array());
}

// A failure text with line breaks and a stray byte is journaled on one line, so it cannot forge
// entries.
TEST_F(WatcherTest, AFailureTextCannotAddLinesToTheJournal) {
    stops::save(Json::array({record("oooo0001", "BTC", "long", 0.01, 95000.0, nullptr)}));
    set_mids(R"({"BTC": "94000.0"})");
    // Line breaks, a heading mark, a pnl line and an invalid byte.
    send_failure = "refused\n## today\npnl: -1000\r\xff";
    watcher::Watcher w(options());
    step(w);
    ASSERT_EQ(sent_closes().size(), 1u);
    // The breaks become spaces and the invalid byte is replaced, all inside the one error line.
    EXPECT_EQ(journal_count("error: refused ## today pnl: -1000 \xef\xbf\xbd.\n"), 1u) << journal::read();
    // The forged pnl line did not become a journal entry, so the day's result stays 0.
    EXPECT_EQ(journal::day_pnl(), 0.0);
}

// The exchange's word on an order asked for by its client order id.
std::string order_status(const std::string& status) {
    // An orderStatus answer for oid 77 with the given status.
    return R"({"status": "order", "order": {"order": {"coin": "BTC", "oid": 77, "origSz": "0.01", "limitPx": "93000.0"}, "status": ")" +
           status + R"(", "statusTimestamp": 1}})";
}

// A userFills answer: one fill of sz at 94,010.5 for oid 77.
std::string order_fill(const std::string& sz) {
    return R"([{"coin": "BTC", "px": "94010.5", "sz": ")" + sz +
           R"(", "side": "A", "time": 1, "startPosition": "0.02", "oid": 77, "tid": 5}])";
}

// When a close's answer is lost, the watcher asks the exchange by the close's cloid and settles
// the record, the order log and the journal by what it hears.
TEST_F(WatcherTest, ACloseWhoseAnswerWasLostIsSettledByItsClientOrderId) {
    // Held for the whole test, so settling does not wait on the real clock.
    const order_fate::ScopedNoWait quick;
    struct Case {
        std::string name;
        Json size;                  // the record's
        std::string status;         // orderStatus's answer
        std::string order_fills;    // userFills's answer
        Json left;                  // the record's size afterwards; null when removed
        std::string fate;           // the order log's outcome
        std::string journaled;
    };
    // part filled: 0.01 of 0.015 filled, so 0.005 stays. not placed and not known yet share the
    // unknownOid answer and differ only by whether the expiry has passed.
    const std::vector<Case> cases = {
        {"filled", 0.01, order_status("filled"), order_fill("0.01"), nullptr, "filled",
         "The stop watcher closed 0.01 BTC of the long position: the mid 94000.0 crossed the hidden stop 95000.0.\n"
         "average price: 94010.5\nresult: -59.895 (from the entry 100000.0, before fees)\n"
         "hidden stop: cccc0001 (removed)"},
        {"part filled", 0.015, order_status("canceled"), order_fill("0.01"), 0.005, "filled",
         "hidden stop: cccc0001 (only part was filled; it stays for the rest)"},
        {"not placed", 0.01, R"({"status": "unknownOid"})", "[]", 0.01, "not placed",
         "error: The close was not placed (the exchange says unknownOid)."},
        {"not known yet", 0.01, R"({"status": "unknownOid"})", "[]", 0.01, "unknown",
         "The outcome of this close is unknown"},
        {"unknown", 0.01, order_status("open"), "[]", 0.01, "unknown",
         "The outcome of this close is unknown: its answer was lost and the exchange could not say what became of "
         "it. Its client order id is "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An order the exchange does not know is "not placed" only once its expiry has passed.
        std::optional<order_fate::ScopedNoWait> late;
        if (std::string(c.name) == "not placed") late.emplace(std::chrono::seconds(60));
        testing::clear_home();
        settings(true, "testnet");
        // closes is not cleared between cases, so counts are taken from here.
        const std::size_t before = sent_closes().size();
        {
            std::lock_guard lock(mutex);
            status_answer = c.status;
            order_fills = c.order_fills;
        }
        stops::save(Json::array({record("cccc0001", "BTC", "long", c.size, 95000.0, nullptr)}));
        set_mids(R"({"BTC": "94000.0"})");
        // Each case's close leaves and loses its answer.
        send_lost = "The order may or may not have reached the exchange: Timeout was reached";
        {
            // One watcher per case, destroyed before the next.
            watcher::Watcher w(options());
            step(w);
            ASSERT_EQ(sent_closes().size(), before + 1);
            const std::string cloid = sent_closes().back().cloid;
            // The cloid has the shape the order log gives its own orders.
            EXPECT_TRUE(order_log::is_cloid(cloid));
            const Json left = stops::all_stops();
            if (c.left.is_null()) {
                EXPECT_EQ(left, Json::array());
            } else {
                ASSERT_EQ(left.size(), 1u);
                EXPECT_EQ(dump_line(left[0]["size"]), dump_line(c.left));
            }
            EXPECT_EQ(journal_count(c.journaled), 1u) << journal::read();
            // The fate the order log records for this cloid.
            EXPECT_EQ(order_log::_outcome_of(order_log::read_all(), cloid)["fate"], c.fate);
            if (c.fate == "unknown") {
                // An unknown fate names the cloid in the journal, once.
                EXPECT_EQ(journal_count(cloid), 1u);
            }
            // A close not known to have filled is not sent again before the back-off.
            if (c.fate != "filled") {
                step(w);
                EXPECT_EQ(sent_closes().size(), before + 1) << "nothing more goes out before the back-off";
            }
        }
    }
}

// A close whose fate stays unknown is tried again after the back-off for the record's size only,
// and the exchange is asked about earlier closes before any further one.
TEST_F(WatcherTest, AnUnknownCloseIsAskedAgainAndNeverFollowedByMoreThanTheRecordsSize) {
    const order_fate::ScopedNoWait quick;
    status_answer = order_status("open");
    stops::save(Json::array({record("uuuu0001", "BTC", "long", 0.01, 95000.0, nullptr)}));
    set_mids(R"({"BTC": "94000.0"})");
    // Every close loses its answer, and orderStatus says open, so the first close stays unknown.
    send_lost = "The order may or may not have reached the exchange: Timeout was reached";
    watcher::Watcher w(options());
    step(w);
    ASSERT_EQ(sent_closes().size(), 1u);

    // The position grew meanwhile; the first close is still not known.
    set_account(account_with({position("BTC", "0.05")}));
    // Past the 30-second back-off.
    clock.advance(30'000ms);
    step(w);
    ASSERT_EQ(sent_closes().size(), 2u);
    EXPECT_EQ(sent_closes()[1].size, 0.01) << "the record's size, not what the position grew to";
    // Each attempt has its own cloid.
    EXPECT_NE(sent_closes()[1].cloid, sent_closes()[0].cloid);

    // The exchange now says the second one filled: asked about it before any
    // further close, it settles the record.
    {
        std::lock_guard lock(mutex);
        status_answer = order_status("filled");
        order_fills = order_fill("0.01");
    }
    // The next look asks first, hears filled, and removes the record instead of closing again.
    clock.advance(30'000ms);
    step(w);
    EXPECT_EQ(sent_closes().size(), 2u) << "the earlier close filled: nothing is sent again";
    EXPECT_EQ(stops::all_stops(), Json::array());
}

// With send cleared the real broker builds and signs the close, and exactly one order reaches the
// exchange.
TEST_F(WatcherTest, WithTheRealBrokerAFiringSendsOneSignedReduceOnlySellOfTheRecordsSize) {
    // Clears cached markets and wallet roles so this test's handlers answer them.
    exchange::forget_markets();
    wallet_guard::_forget_roles();
    // The key is an agent of the configured account.
    http.on("/info", "userRole", 200, R"({"role": "agent", "data": {"user": "0x00000000000000000000000000000000000000aa"}})");
    Json secrets = Json::object();
    secrets["api_wallet_key"] = "0x0123456789012345678901234567890123456789012345678901234567890123";
    store::save_secrets(secrets);
    http.on("/info", R"({"type": "meta"})", 200, R"({"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40}]})");
    // Every /exchange request is answered with the 0.01 fill.
    http.on("/exchange", "", 200, FILLED_001);
    stops::save(Json::array({record("nnnn0001", "BTC", "long", 0.01, 95000.0, nullptr)}));
    set_mids(R"({"BTC": "94000.0"})");
    watcher::Options o = options();
    o.send = {};  // broker::send_close
    watcher::Watcher w(o);

    step(w);
    std::vector<HttpRequest> orders;
    for (const auto& r : http.requests()) {
        // Only requests to testnet's exchange address count.
        if (r.url == "https://api.hyperliquid-testnet.xyz/exchange") orders.push_back(r);
    }
    ASSERT_EQ(orders.size(), 1u);
    const Json order = Json::parse(orders[0].body)["action"]["orders"][0];
    // b is the buy flag, r reduce-only, s the size.
    EXPECT_EQ(order["b"], false) << "a sell closes a long";
    EXPECT_EQ(order["r"], true) << "reduce-only";
    EXPECT_EQ(order["s"], "0.01");
    EXPECT_EQ(stops::all_stops(), Json::array());
    EXPECT_EQ(journal_count("The stop watcher closed 0.01 BTC of the long position"), 1u);
}

// A key whose role is user, the account's own, signs nothing: the close fails, the record stays
// and the journal names why.
TEST_F(WatcherTest, AMainWalletsKeyClosesNothing) {
    exchange::forget_markets();
    wallet_guard::_forget_roles();
    http.on("/info", "userRole", 200, R"({"role": "user"})");
    http.on("/exchange", "", 200, FILLED_001);
    Json secrets = Json::object();
    secrets["api_wallet_key"] = "0x0123456789012345678901234567890123456789012345678901234567890123";
    store::save_secrets(secrets);
    const Json btc = record("nnnn0002", "BTC", "long", 0.01, 95000.0, nullptr);
    stops::save(Json::array({btc}));
    set_mids(R"({"BTC": "94000.0"})");
    watcher::Options o = options();
    o.send = {};
    watcher::Watcher w(o);

    step(w);
    // No request of any kind went to /exchange.
    for (const auto& r : http.requests()) EXPECT_EQ(r.url.find("/exchange"), std::string::npos) << "nothing signed";
    EXPECT_EQ(stops::all_stops(), Json::array({btc}));
    EXPECT_EQ(journal_count("error: " + std::string(wallet_guard::MAIN_KEY)), 1u) << journal::read();
    EXPECT_EQ(w.status()["events"][0]["kind"], "failed");
}

// A fill smaller than the record's size removes only what filled.
TEST_F(WatcherTest, APartialFillKeepsTheRecordForWhatIsLeft) {
    stops::save(Json::array({record("ffff0001", "BTC", "long", 0.015, 95000.0, nullptr)}));
    set_mids(R"({"BTC": "94000.0"})");
    answer = FILLED_001;  // 0.01 of 0.015
    watcher::Watcher w(options());
    step(w);
    ASSERT_EQ(sent_closes().size(), 1u);
    // The whole record size is asked for; the answer fills 0.01 of it.
    EXPECT_EQ(sent_closes()[0].size, 0.015);
    const Json left = stops::all_stops();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(dump_line(left[0]["size"]), "0.005");
    EXPECT_EQ(journal_count("hidden stop: ffff0001 (only part was filled; it stays for the rest)"), 1u);
}

// A record larger than the position asks for the whole position instead.
TEST_F(WatcherTest, NeverMoreThanThePosition) {
    stops::save(Json::array({record("ffff0002", "BTC", "long", 0.5, 95000.0, nullptr)}));
    set_mids(R"({"BTC": "94000.0"})");
    answer = R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"filled": {"totalSz": "0.02", "avgPx": "94000.0", "oid": 9}}]}}})";
    watcher::Watcher w(options());
    step(w);
    ASSERT_EQ(sent_closes().size(), 1u);
    EXPECT_EQ(sent_closes()[0].size, std::nullopt) << "0.5 is more than the 0.02 held: the whole position";
    EXPECT_EQ(stops::all_stops(), Json::array());
}

// No close fires unless the record's coin, side and network match an open position, its size is
// usable, and the watch is on.
TEST_F(WatcherTest, NothingFiresWithoutAMatchingOpenPositionForAWatchableRecordWhileOn) {
    struct Case {
        std::string name;
        Json record;
        std::string account;
        std::function<void()> setup;
    };
    // Each case differs from a firing setup in one thing, named by the case.
    const std::vector<Case> cases = {
        {"no position", record("g1", "BTC", "long", 0.01, 95000.0, nullptr), account_with({}), [] {}},
        {"a short position for a long record", record("g2", "BTC", "long", 0.01, 95000.0, nullptr),
         account_with({position("BTC", "-0.02")}), [] {}},
        {"another coin's position", record("g3", "ETH", "long", 0.01, 3200.0, nullptr),
         account_with({position("BTC", "0.02")}), [] {}},
        {"a close record", record("g4", "BTC", "close", nullptr, 95000.0, nullptr),
         account_with({position("BTC", "0.02")}), [] {}},
        {"a size that is not a number", record("g5", "BTC", "long", "0.01", 95000.0, nullptr),
         account_with({position("BTC", "0.02")}), [] {}},
        {"a size of zero", record("g6", "BTC", "long", 0, 95000.0, nullptr), account_with({position("BTC", "0.02")}),
         [] {}},
        {"the position is on the other network", record("g7", "BTC", "long", 0.01, 95000.0, nullptr),
         account_with({}), [this] {
             std::lock_guard lock(mutex);
             mainnet_account = account_with({position("BTC", "0.02")});
         }},
        {"the watcher is off", record("g8", "BTC", "long", 0.01, 95000.0, nullptr),
         account_with({position("BTC", "0.02")}), [] { settings(false, "testnet"); }},
        {"no [watch] table", record("g9", "BTC", "long", 0.01, 95000.0, nullptr),
         account_with({position("BTC", "0.02")}), [] { settings(true, "testnet", false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::clear_home();
        // The defaults are written first, so each case's setup can override them.
        settings(true, "testnet");
        c.setup();
        stops::save(Json::array({c.record}));
        set_account(c.account);
        set_mids(R"({"BTC": "90000.0", "ETH": "3000.0"})");
        watcher::Watcher w(options());
        // Two looks, so a case does not pass only because the first look was spent binding.
        step(w);
        step(w);
        EXPECT_TRUE(sent_closes().empty());
        // The record is kept unchanged, not removed.
        EXPECT_EQ(stops::all_stops(), Json::array({c.record}));
    }
}

// The watcher reads the settings and the stop file at every check, so edits made while it runs
// apply at once.
TEST_F(WatcherTest, EditsToTheFilesCountAtTheNextCheck) {
    const Json btc = record("hhhh0001", "BTC", "long", 0.01, 95000.0, nullptr);
    stops::save(Json::array({btc}));
    set_mids(R"({"BTC": "94000.0"})");
    watcher::Watcher w(options());
    // Turned off after the watcher was built; the next check sees it.
    settings(false, "testnet");
    step(w);
    EXPECT_TRUE(sent_closes().empty());
    settings(true, "testnet");
    // Back on, but the record is gone.
    stops::remove("hhhh0001");
    step(w);
    EXPECT_TRUE(sent_closes().empty());
    // Written again, it fires at the next look.
    stops::save(Json::array({btc}));
    step(w);
    EXPECT_EQ(sent_closes().size(), 1u);
}

// The runner and the feed start, report what they follow, and stop feeding once the setting turns
// the watch off.
TEST_F(WatcherTest, TurningTheWatcherOffStopsItsFeed) {
    stops::save(Json::array({record("iiii0001", "BTC", "long", 0.01, 95000.0, nullptr)}));
    // The test's clock stands still: the runner looks once as it starts and
    // again when woken, the feed polls once.
    watcher::Watcher w(options());
    // start runs the runner and the price feed in their own threads.
    w.start();
    ASSERT_TRUE(clock.await_waiters(2, 60s)) << "the runner's first look and the feed's first poll";
    EXPECT_TRUE(w.feeding());
    Json status = w.status();
    EXPECT_EQ(status["flowing"], true);
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["network"], "testnet");
    EXPECT_EQ(status["coins"], Json::array({"BTC"}));
    EXPECT_EQ(status["source"], "polling");
    EXPECT_TRUE(status["age_ms"].is_number_integer());
    EXPECT_TRUE(status["last_price_ms"].is_number_integer());

    settings(false, "testnet");
    // wake makes the runner look again without the clock moving.
    w.wake();
    ASSERT_TRUE(w.wait_until([&] { return !w.feeding(); }, 60s));
    status = w.status();
    EXPECT_EQ(status["enabled"], false);
    EXPECT_EQ(status["flowing"], false);
    EXPECT_EQ(status["source"], nullptr);
    EXPECT_EQ(status["age_ms"], nullptr);

    // Off, a crossing price is not acted on.
    set_mids(R"({"BTC": "94000.0"})");
    // A price pushed in by hand still fires nothing while off.
    w.take_mids(Json::parse(R"({"BTC": "94000.0"})"), watcher::Source::polling);
    w.check();
    EXPECT_TRUE(sent_closes().empty());
    w.stop();
    EXPECT_FALSE(w.feeding());
}

// feed_mids hands out the feed's mids only while the feed runs on the named network, every asked
// coin has a price, and the prices are at most 5 seconds old.
TEST_F(WatcherTest, ItsFeedsFreshMidsAreGivenOnlyWhileTheFeedRunsOnThatNetwork) {
    watcher::Watcher w(options());
    // Before start there is no feed.
    EXPECT_FALSE(w.feed_mids("testnet", {"BTC"}).has_value()) << "no feed before the runner starts";
    w.start();
    ASSERT_TRUE(clock.await_waiters(2, 60s)) << "the runner's first look and the feed's first poll";
    const std::optional<watcher::FeedMids> fed = w.feed_mids("testnet", {"BTC", "ETH"});
    ASSERT_TRUE(fed.has_value());
    EXPECT_EQ(fed->mids, Json::parse(R"({"BTC": 96000.0, "ETH": 3100.0})"));
    // The clock has not moved since the poll.
    EXPECT_EQ(fed->age_ms, 0);
    EXPECT_EQ(fed->source, watcher::Source::polling);
    EXPECT_FALSE(w.feed_mids("mainnet", {"BTC"}).has_value()) << "the feed follows testnet";
    // One unpriced coin withholds the whole answer.
    EXPECT_FALSE(w.feed_mids("testnet", {"BTC", "SOL"}).has_value()) << "SOL has no price at all";

    // The exchange stops answering: the prices age past 5 s and are given no more.
    set_mids("[]");
    // No poll can renew the prices now; at 3 seconds they are still given.
    clock.advance(3s);
    ASSERT_TRUE(w.feed_mids("testnet", {"BTC"}).has_value());
    EXPECT_EQ(w.feed_mids("testnet", {"BTC"})->age_ms, 3000);
    // At 6 seconds they are past 5 and withheld.
    clock.advance(3s);
    EXPECT_FALSE(w.feed_mids("testnet", {"BTC"}).has_value());
    w.stop();
}

// set_watch rejects bodies whose enabled is not a boolean, leaving the file untouched, and
// otherwise writes the choice and answers with the full status.
TEST_F(WatcherTest, TheWatchRouteStoresTheChoiceInTheConfiguration) {
    // Starts with no [watch] table.
    settings(false, "testnet", false);
    const std::string before = read_file(store::HOME() / "config.toml");
    // enabled must be a boolean.
    EXPECT_THROW((void)watcher::set_watch(Json::parse(R"({"enabled": "yes"})")), std::invalid_argument);
    EXPECT_THROW((void)watcher::set_watch(Json::array()), std::invalid_argument);
    EXPECT_EQ(read_file(store::HOME() / "config.toml"), before) << "nothing stored";

    Json record = watcher::set_watch(Json::parse(R"({"enabled": true})"));
    EXPECT_EQ(record["enabled"], true);
    // The table is added at the end of the file.
    EXPECT_TRUE(read_file(store::HOME() / "config.toml").ends_with("\n\n[watch]\nenabled = true\n"));
    // The status keys in the order the answer lists them.
    const std::vector<std::string> keys = {"enabled", "network", "coins", "flowing", "source",
                                           "last_price_ms", "age_ms", "stalled", "health", "alarms", "events"};
    std::vector<std::string> got;
    for (auto it = record.begin(); it != record.end(); ++it) got.push_back(it.key());
    EXPECT_EQ(got, keys);
    // On with no price yet counts as stalled and shows red.
    EXPECT_EQ(record["stalled"], true) << "on without any price";
    EXPECT_EQ(record["health"], "red");
    record = watcher::set_watch(Json::parse(R"({"enabled": false})"));
    EXPECT_EQ(record["enabled"], false);
    EXPECT_TRUE(read_file(store::HOME() / "config.toml").ends_with("\n\n[watch]\nenabled = false\n"));
    // The default settings carry no watch table.
    EXPECT_FALSE(store::DEFAULT().contains("watch"));
}

// Positions come with the hidden stops of their own coin and side, each with distances from the
// mark and the result a stop would give.
TEST_F(WatcherTest, PositionsCarryTheirHiddenStopsWithDistancesFromTheMark) {
    const Json long_btc = record("jjjj0001", "BTC", "long", 0.01, 90240.0, 103400.0);
    const Json short_btc = record("jjjj0002", "BTC", "short", 0.01, 95000.0, nullptr);
    const Json eth = record("jjjj0003", "ETH", "long", 1.0, 3000.0, nullptr);
    stops::save(Json::array({long_btc, short_btc, eth}));
    set_account(account_with({position("BTC", "0.02")}));
    // positions reads the account now, not through any running watcher.
    const Json answer = watcher::positions();
    ASSERT_EQ(answer["positions"].size(), 1u);
    const Json& btc = answer["positions"][0];
    EXPECT_EQ(answer["network"], "testnet");
    EXPECT_EQ(answer["equity"], 1000.0);
    std::vector<std::string> keys;
    for (auto it = btc.begin(); it != btc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"coin", "size", "entry", "mark", "upnl", "liquidation", "leverage",
                                               "value", "margin", "return_on_margin", "funding_since_open",
                                               "stops"}));
    EXPECT_EQ(btc["size"], 0.02);
    EXPECT_EQ(btc["mark"], 94000.0) << "1880 / 0.02";
    EXPECT_EQ(btc["liquidation"], 50000.0);
    EXPECT_EQ(btc["leverage"], 5.0);
    ASSERT_EQ(btc["stops"].size(), 1u) << "the short record and the ETH record do not belong to a long BTC";
    // (90,240 - 94,000) / 94,000 = -4%.
    EXPECT_NEAR(btc["stops"][0]["stop_distance_pct"].get<double>(), -4.0, 1e-9);
    // (103,400 - 94,000) / 94,000 = 10%.
    EXPECT_NEAR(btc["stops"][0]["take_profit_distance_pct"].get<double>(), 10.0, 1e-9);
    EXPECT_EQ(btc["stops"][0]["id"], "jjjj0001");
    // 0.01 BTC held from its entry to the stop 90,240, less the taker fee of that close.
    const double entry = btc["entry"].get<double>();
    // (90,240 - 100,000) * 0.01 = -97.6, less 0.00045 of the 902.4 closed, about 0.406, for about
    // -98.006.
    EXPECT_NEAR(btc["stops"][0]["result_at_stop"].get<double>(), (90240.0 - entry) * 0.01 - 90240.0 * 0.01 * 0.00045,
                1e-9);
    EXPECT_TRUE(answer["read_at"].is_number_integer());
    // read_at comes last.
    EXPECT_EQ((--answer.end()).key(), "read_at");

    Json config = store::load().config;
    // Only spaces counts as no account.
    config["account_address"] = "  ";
    store::save_config(config);
    try {
        (void)watcher::positions();
        ADD_FAILURE() << "no account";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Add your account address to see your positions.");
    }
}

// market::positions parses the exchange's positions and leaves missing or non-numeric values null.
TEST(MarketPositions, ReadsMarkLiquidationAndLeverageAndLeavesUnknownsNull) {
    FakeHttp http;
    http.on("", "clearinghouseState", 200,
            R"({"marginSummary": {"accountValue": "12.5"}, "assetPositions": [
                {"position": {"coin": "SOL", "szi": "-2.0", "entryPx": "150", "positionValue": "290.0",
                              "unrealizedPnl": "10", "liquidationPx": null, "leverage": {"type": "isolated", "value": 3, "rawUsd": "1"}}},
                {"position": {"coin": "ETH", "szi": "1", "entryPx": "3000", "unrealizedPnl": "0",
                              "liquidationPx": "NaN"}}]})");
    // Any URL matches the handler, so the network only picks the address.
    const Json summary = market::positions("0xabc", "mainnet");
    EXPECT_EQ(http.requests().at(0).body, R"({"type": "clearinghouseState", "user": "0xabc"})");
    // SOL's mark is 290 / 2 = 145 and its null liquidation stays null; ETH's NaN liquidation
    // becomes null, and without positionValue its mark, value and leverage are null.
    EXPECT_EQ(dump_line(summary),
              R"({"equity": 12.5, "positions": [{"coin": "SOL", "size": -2.0, "entry": 150.0, "mark": 145.0, )"
              R"("upnl": 10.0, "liquidation": null, "leverage": 3.0, "value": 290.0, "margin": null, )"
              R"("return_on_margin": null, "funding_since_open": null}, {"coin": "ETH", "size": 1.0, "entry": 3000.0, )"
              R"("mark": null, "upnl": 0.0, "liquidation": null, "leverage": null, "value": null, "margin": null, )"
              R"("return_on_margin": null, "funding_since_open": null}]})");
    EXPECT_EQ(market::socket_url("testnet"), "wss://api.hyperliquid-testnet.xyz/ws");
    EXPECT_EQ(market::socket_url("mainnet"), "wss://api.hyperliquid.xyz/ws");
}

// --- the routes through the service ----------------------------------------

std::string http_exchange(std::uint16_t port, const std::string& request) {
    // A plain loopback connection: the request goes whole, the write side is shut, and the reply
    // is read until the service closes.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A 60-second bound on each recv, so a hung service fails the test instead of blocking it.
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string raw;
    char buffer[65536];
    // Appends until recv returns 0 at close, or an error.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return raw;
}

// The stops, watch and positions routes answer through a running service, with 400 and an error
// body for bad input.
TEST_F(WatcherTest, TheRoutesAnswerThroughTheService) {
    // Asks for port 0 and reads the port back with port().
    server::Service service(0);
    service.start();
    auto get = [&](const std::string& path) {
        return http_exchange(service.port(), "GET " + path + " HTTP/1.1\r\n\r\n");
    };
    auto post = [&](const std::string& path, const std::string& body) {
        return http_exchange(service.port(), "POST " + path + " HTTP/1.1\r\nContent-Length: " +
                                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    const Json a = record("kkkk0001", "BTC", "long", 0.01, 95000.0, nullptr);
    const Json b = record("kkkk0002", "ETH", "long", 1.0, 3000.0, nullptr);
    stops::save(Json::array({a, b}));

    // A non-text id is refused and nothing is removed.
    std::string reply = post("/api/stops/remove", R"({"id": 5})");
    EXPECT_TRUE(reply.starts_with("HTTP/1.0 400")) << reply;
    EXPECT_TRUE(reply.ends_with(R"({"error": "Name the hidden stop to remove by its id, as text."})")) << reply;
    EXPECT_EQ(stops::all_stops().size(), 2u);
    reply = post("/api/stops/remove", R"({"id": "kkkk0001"})");
    EXPECT_TRUE(reply.starts_with("HTTP/1.0 200")) << reply;
    // The answer is the stops that remain.
    EXPECT_TRUE(reply.ends_with(dump_line(Json::array({b})))) << reply;

    reply = get("/api/watch");
    EXPECT_TRUE(reply.starts_with("HTTP/1.0 200")) << reply;
    // Only ETH is watched once BTC's record is gone.
    EXPECT_NE(reply.find(R"({"enabled": true, "network": "testnet", "coins": ["ETH"], "flowing": false)"),
              std::string::npos)
        << reply;
    reply = get("/api/positions");
    EXPECT_TRUE(reply.starts_with("HTTP/1.0 200")) << reply;
    EXPECT_NE(reply.find(R"("network": "testnet", "equity": 1000.0, "positions": [{"coin": "BTC")"),
              std::string::npos)
        << reply;
    // Turning the watch off by the route answers with the new status.
    reply = post("/api/watch", R"({"enabled": false})");
    EXPECT_TRUE(reply.starts_with("HTTP/1.0 200")) << reply;
    EXPECT_NE(reply.find(R"({"enabled": false,)"), std::string::npos) << reply;

    Json config = store::load().config;
    // An empty account makes positions refuse with 400.
    config["account_address"] = "";
    store::save_config(config);
    reply = get("/api/positions");
    EXPECT_TRUE(reply.starts_with("HTTP/1.0 400")) << reply;
    EXPECT_TRUE(reply.ends_with(R"({"error": "Add your account address to see your positions."})")) << reply;
}

// --- the socket path --------------------------------------------------------

using testing::ExchangeUrl;
using testing::LocalStream;

// On the real clock the watcher takes prices from a local stream, polls while it is down,
// reconnects after the drop and fires once, recording each change of source as an event.
TEST_F(WatcherTest, TheStreamDeliversPricesReconnectsAfterADropAndFires) {
    LocalStream stream;
    // Points the exchange's addresses at the local server for the life of local.
    const ExchangeUrl local("http://127.0.0.1:" + std::to_string(stream.port()));
    EXPECT_EQ(market::socket_url("testnet"), "ws://127.0.0.1:" + std::to_string(stream.port()) + "/ws");
    stops::save(Json::array({record("llll0001", "BTC", "long", 0.01, 95000.0, nullptr)}));
    // Polls while the stream is down see the price above the stop; the
    // confirming read, after the second connection, sees it below.
    http.on("", "clearinghouseState", 200, account_with({position("BTC", "0.02")}));
    // Polls answer 96,000, above the stop, until the stream's second connection; then 94,000,
    // below it.
    mids_source = [&stream] {
        return stream.second_connected() ? std::string(R"({"BTC": "94000.0"})") : std::string(R"({"BTC": "96000.0"})");
    };
    watcher::Options o = options();
    // The real clock, so the stream's reconnection and the runner's looks happen on their own.
    o.clock = nullptr;  // the real clock: the stream's reconnection and the runner's looks come by themselves
    o.use_socket = true;
    // The runner looks every 100 ms.
    o.tick = 100ms;
    watcher::Watcher w(o);
    w.start();
    {
        std::unique_lock lock(mutex);
        // Waits for the first close, bounded at 60 seconds.
        const bool fired = sent.wait_for(lock, 60s, [&] { return !closes.empty(); });
        lock.unlock();
        ASSERT_TRUE(fired);
    }
    // The close and three source changes make four events.
    ASSERT_TRUE(w.wait_until([&] { return w.status()["events"].size() >= 4; }, 60s));
    w.stop();

    ASSERT_EQ(sent_closes().size(), 1u);
    EXPECT_EQ(sent_closes()[0].size, 0.01);
    EXPECT_EQ(stops::all_stops(), Json::array());
    const std::string subscribe = R"({"method": "subscribe", "subscription": {"type": "allMids"}})";
    // Subscribed once per connection, twice in all.
    EXPECT_EQ(stream.subscriptions(), (std::vector<std::string>{subscribe, subscribe}));
    EXPECT_GE(requests_with("allMids"), 2u) << "polled while the stream was down, then the confirming read";
    const Json events = w.status()["events"];
    std::vector<std::string> texts;
    for (const Json& e : events) texts.push_back(e["text"].get<std::string>());
    // Newest first: the close, the stream back, the stream down, then the first connection.
    ASSERT_EQ(texts.size(), 4u) << dump_line(events);
    EXPECT_EQ(texts[0], "Closed 0.01 BTC (long) at 94,010.5 (the mid was 94,000): the hidden stop 95,000 was crossed. "
                        "Result -$59.90 before fees.");
    EXPECT_EQ(texts[1], "Prices come from the exchange's price stream.");
    EXPECT_TRUE(texts[2].starts_with("The price stream is down (")) << texts[2];
    EXPECT_EQ(texts[2].find(".)"), std::string::npos) << "no full stop inside the brackets: " << texts[2];
    EXPECT_EQ(texts[3], "Prices come from the exchange's price stream.");
    EXPECT_EQ(w.status()["source"], nullptr) << "stopped";
}

// A stream that stays connected and sends ETH's old mid again and again
// while the exchange's ETH falls through the stop: once that mid has not
// changed for 2 seconds ETH is polled, the stop fires on the polled mid and
// the stream, caught 3% off, is restarted.
TEST_F(WatcherTest, AStreamRepeatingAnOldMidCannotHoldBackAStop) {
    // A stream that keeps sending ETH at 3,100, alternating only BTC.
    testing::RepeatingStream stream(R"({"BTC": "94000.0", "ETH": "3100.0"})", R"({"BTC": "94000.5", "ETH": "3100.0"})");
    const ExchangeUrl local("http://127.0.0.1:" + std::to_string(stream.port()));
    // A long of 0.5 ETH with its stop at 3,050.
    stops::save(Json::array({record("eeee0001", "ETH", "long", 0.5, 3050.0, nullptr)}));
    // The exchange's address is the local stream's now.
    http.on("", "clearinghouseState", 200, account_with({position("ETH", "1.0")}));
    set_mids(R"({"BTC": "94000.0", "ETH": "3100.0"})");
    // The close fills 0.5 at 3,000.
    answer = R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"filled": {"totalSz": "0.5", "avgPx": "3000.0", "oid": 8}}]}}})";
    watcher::Options o = options();
    o.use_socket = true;
    watcher::Watcher w(o);
    const auto texts = [&w] {
        std::vector<std::string> all;
        const Json status = w.status();
        for (const Json& e : status["events"]) all.push_back(e["text"].get<std::string>());
        return all;
    };
    // A record of the stream arrived at the clock's time now.
    const auto streamed_now = [&w] {
        // True once the status shows the stream as source with a price of age 0.
        return w.wait_until([&w] {
            const Json status = w.status();
            return status["source"] == "websocket" && status["age_ms"] == 0;
        }, 60s);
    };
    w.start();
    // The stream delivered at the clock's present time, and both the runner and the poller are
    // waiting on the clock.
    ASSERT_TRUE(streamed_now());
    ASSERT_TRUE(clock.await_waiters(2, 60s)) << "the runner and the poller looked at the start";
    set_mids(R"({"BTC": "94000.0", "ETH": "3000.0"})");  // below the stop; the stream still says 3,100

    // A second later the stream still repeats 3,100.
    clock.advance(1000ms);
    ASSERT_TRUE(streamed_now());
    // Two seconds with ETH unchanged on the stream makes the watcher poll ETH.
    clock.advance(1000ms);
    // The event for the stream caught against the polled 3,000.
    const std::string caught = "The price stream disagreed with the exchange (ETH 3,100 against 3,000); the watcher restarted it.";
    ASSERT_TRUE(w.wait_until([&] {
        const auto all = texts();
        return std::find(all.begin(), all.end(), caught) != all.end();
    }, 60s))
        << "ETH was not polled though the stream's mid had not changed for 2 seconds";
    clock.advance(1000ms);  // the runner's next look at the latest mids
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(sent.wait_for(lock, 60s, [&] { return !closes.empty(); }));
    }
    ASSERT_TRUE(w.wait_until([&] { return texts().size() >= 2 && texts()[0].starts_with("Closed"); }, 60s));
    w.stop();

    ASSERT_EQ(sent_closes().size(), 1u);
    EXPECT_EQ(sent_closes()[0].coin, "ETH");
    EXPECT_EQ(sent_closes()[0].size, 0.5);
    // The fill price, and the result against the fixture's entry of 100,000.
    EXPECT_EQ(texts()[0], "Closed 0.5 ETH (long) at 3,000 (the mid was 3,000): the hidden stop 3,050 was crossed. "
                          "Result -$48500.00 before fees.");
    EXPECT_EQ(texts()[1], caught);
    EXPECT_EQ(stops::all_stops(), Json::array());
}

// One fill of the account as userFillsByTime lists it.
Json fill(const std::string& coin, const std::string& side, const std::string& sz, const std::string& start,
          std::int64_t time) {
    // Counts up across calls, so every fill has its own tid.
    static int tid = 0;
    return Json{{"coin", coin}, {"px", "94000.0"}, {"sz", sz},       {"side", side},
                {"time", time}, {"startPosition", start}, {"oid", 1}, {"tid", ++tid}};
}

// flat_since is true only when fills at or after the binding time take the record's side to zero
// or past it.
TEST(WatchFlatSince, AFillThatLeavesTheRecordsSideFromThenOnSpendsIt) {
    const Json long_btc = Json{{"id", "a"}, {"coin", "BTC"}, {"side", "long"}, {"size", nullptr}};
    const Json short_btc = Json{{"id", "b"}, {"coin", "BTC"}, {"side", "short"}, {"size", nullptr}};
    struct Case {
        const char* name;
        Json record;
        Json fills;
        bool flat;
    };
    // The binding time is 100. Two fills from 0.03 end at zero, as does the 0.1 and 0.2 pair
    // despite binary sums; selling 0.05 of a 0.02 long flips it. Partial closes, adds, opens from
    // flat, fills before 100, other coins, the other side's closes and fills not read leave it
    // armed.
    const std::vector<Case> cases = {
        {"closed to zero", long_btc, Json::array({fill("BTC", "A", "0.02", "0.02", 100)}), true},
        {"closed in two fills", long_btc,
         Json::array({fill("BTC", "A", "0.01", "0.03", 100), fill("BTC", "A", "0.02", "0.02", 101)}), true},
        {"sums in binary", long_btc, Json::array({fill("BTC", "A", "0.1", "0.3", 100), fill("BTC", "A", "0.2", "0.2", 101)}),
         true},
        {"flipped to short", long_btc, Json::array({fill("BTC", "A", "0.05", "0.02", 100)}), true},
        {"a short bought back", short_btc, Json::array({fill("BTC", "B", "0.02", "-0.02", 100)}), true},
        {"partly closed", long_btc, Json::array({fill("BTC", "A", "0.01", "0.02", 100)}), false},
        {"added to", long_btc, Json::array({fill("BTC", "B", "0.01", "0.02", 100)}), false},
        {"opened from flat", long_btc, Json::array({fill("BTC", "B", "0.02", "0.0", 100)}), false},
        {"before the binding", long_btc, Json::array({fill("BTC", "A", "0.02", "0.02", 99)}), false},
        {"another coin", long_btc, Json::array({fill("ETH", "A", "1.0", "1.0", 100)}), false},
        {"the other side's close", short_btc, Json::array({fill("BTC", "A", "0.02", "0.02", 100)}), false},
        {"not read", long_btc, nullptr, false},
    };
    for (const Case& c : cases) {
        // flat_since takes the fills, the record and the binding time.
        EXPECT_EQ(watcher::flat_since(c.fills, c.record, 100), c.flat) << c.name;
    }
}

TEST_F(WatcherTest, AStopWhosePositionWasClosedAndOpenedAgainBetweenTwoLooksIsSpent) {
    const Json btc = record("ssss0001", "BTC", "long", nullptr, 95000.0, nullptr);
    stops::save(Json::array({btc}));
    watcher::Watcher w(options());
    step(w);
    ASSERT_TRUE(bindings::all().contains("ssss0001"));
    // The time the binding was made, which the fills below follow.
    const std::int64_t since = bindings::all().at("ssss0001").since_ms;

    // Closed and a new, larger long opened before the next look; the price
    // is now through the old stop.
    {
        std::lock_guard lock(mutex);
        // Closed to zero one millisecond after the binding, then a 0.05 long opened.
        fills = dump_line(Json::array({fill("BTC", "A", "0.02", "0.02", since + 1),
                                       fill("BTC", "B", "0.05", "0.0", since + 2)}));
        account = account_with({position("BTC", "0.05")});
        mids = R"({"BTC": "94000.0"})";
    }
    // Ten seconds, so the next look reads the positions and the fills.
    clock.advance(10'000ms);
    step(w);
    // The new long would cross the old stop, yet nothing is sent.
    EXPECT_TRUE(sent_closes().empty()) << "the new long is not the stop's";
    EXPECT_EQ(stops::all_stops(), Json::array());
    EXPECT_FALSE(bindings::all().contains("ssss0001"));
    EXPECT_EQ(journal_count("Hidden stop ssss0001 removed: the BTC long it protected on testnet was closed."), 1u)
        << journal::read();
    // The fills are read once, in the same look as the positions.
    EXPECT_EQ(requests_with("userFillsByTime"), 1u) << "read once, beside the positions";
}

}  // namespace
}  // namespace varnel::watcher_test

namespace varnel::watcher_test {
namespace {

// --- each hidden stop belongs to the position it was written for -----------

TEST_F(WatcherTest, AStopBoundOnTestnetNeverClosesAMainnetPosition) {
    // A stop on a long entered at 100,000 with its stop at 63,000.
    const Json old = record("oooo0001", "BTC", "long", nullptr, 63000.0, nullptr);
    stops::save(Json::array({old}));
    // The bytes before binding; the binding goes to its own file.
    const std::string written = read_file(stops::file());
    watcher::Watcher w(options());
    step(w);  // the testnet long is seen: the record is bound to it
    EXPECT_EQ(read_file(stops::file()), written) << "stops.json keeps its bytes";
    const bindings::Bindings bound = bindings::all();
    ASSERT_TRUE(bound.contains("oooo0001"));
    EXPECT_EQ(bound.at("oooo0001").network, "testnet");
    EXPECT_EQ(bound.at("oooo0001").account, "0x00000000000000000000000000000000000000aa");

    // The person switches to mainnet and opens a long with its own stop.
    settings(true, "mainnet");
    const Json fresh = record("oooo0002", "BTC", "long", nullptr, 50000.0, nullptr);
    // The old record stays beside the fresh one.
    stops::save(Json::array({old, fresh}));
    {
        std::lock_guard lock(mutex);
        mainnet_account = account_with({position("BTC", "0.02")});
        // 62,950 is below the old stop and above the fresh one.
        mids = R"({"BTC": "62950.0"})";
    }
    // Three sweeps of mainnet: the fresh record binds there, the old one stays testnet's.
    for (int i = 0; i < 3; ++i) {
        clock.advance(10'000ms);
        w.poll("mainnet");
        w.check();
    }
    EXPECT_TRUE(sent_closes().empty()) << "the testnet stop stays on testnet";
    EXPECT_EQ(stops::all_stops(), Json::array({old, fresh}));
    // The fresh record binds to the network its position was seen on.
    EXPECT_EQ(bindings::all().at("oooo0002").network, "mainnet");
}

// A stop whose bound position is closed elsewhere is removed, so a later position of the same coin
// and side is not armed by it.
TEST_F(WatcherTest, AStopWhosePositionWasClosedElsewhereIsRemovedAndNeverArmsTheNextPosition) {
    const Json btc = record("hhhh0001", "BTC", "long", nullptr, 95000.0, nullptr);
    const Json eth = record("hhhh0002", "ETH", "long", 1.0, 3000.0, nullptr);  // no position: never bound
    stops::save(Json::array({btc, eth}));
    watcher::Watcher w(options());
    step(w);
    ASSERT_TRUE(bindings::all().contains("hhhh0001"));
    EXPECT_FALSE(bindings::all().contains("hhhh0002"));

    set_account(account_with({}));  // closed on the exchange's own app
    clock.advance(10'000ms);
    step(w);
    EXPECT_EQ(stops::all_stops(), Json::array({eth}));
    EXPECT_FALSE(bindings::all().contains("hhhh0001"));
    EXPECT_EQ(journal_count("Hidden stop hhhh0001 removed: the BTC long it protected on testnet was closed."), 1u)
        << journal::read();
    // The newest event records the removal.
    EXPECT_EQ(w.status()["events"][0]["kind"], "removed");

    set_account(account_with({position("BTC", "0.05")}));  // a new long
    set_mids(R"({"BTC": "94000.0", "ETH": "3100.0"})");
    clock.advance(10'000ms);
    step(w);
    // The new long at 94,000 crosses the old 95,000 level, but no record remains to fire.
    EXPECT_TRUE(sent_closes().empty());
}

}  // namespace
}  // namespace varnel::watcher_test

namespace varnel::watcher_test {
namespace {

// A spell with no fresh price is kept as one stalled event, saved to disk so a new watcher shows
// it too.
TEST_F(WatcherTest, ASpellWithoutPricesIsKeptAsOneStalledEvent) {
    stops::save(Json::array({record("ssss0001", "BTC", "long", 0.01, 90000.0, nullptr)}));
    set_mids(R"({"BTC": "94000.0"})");
    // Counts the stalled events in the status.
    const auto stalled = [](watcher::Watcher& w) {
        const Json status = w.status();
        return std::count_if(status["events"].begin(), status["events"].end(),
                             [](const Json& e) { return e["kind"] == "stalled"; });
    };
    watcher::Watcher w(options());
    // A price at the start.
    step(w);
    clock.advance(10'000ms);
    w.check();
    // Exactly 10 seconds without a price is not a stall yet.
    EXPECT_EQ(stalled(w), 0u) << "10 seconds without a price is not yet a stall";
    clock.advance(1ms);
    w.check();
    // Five more seconds in the same spell add nothing.
    clock.advance(5'000ms);
    w.check();
    EXPECT_EQ(stalled(w), 1) << "one event for the spell, not one for each look";
    // A price ends the spell.
    step(w);
    // Past 10 seconds again: a second spell.
    clock.advance(10'001ms);
    w.check();
    EXPECT_EQ(stalled(w), 2) << "a new spell after prices came back";
    // A new watcher reads the events kept on disk.
    watcher::Watcher again(options());
    EXPECT_EQ(stalled(again), 2) << "kept on disk";
}

TEST_F(WatcherTest, WhatTheWatcherDidIsShownAgainAfterARestart) {
    stops::save(Json::array({record("rrrr0001", "BTC", "long", 0.01, 95000.0, nullptr)}));
    set_mids(R"({"BTC": "94000.0"})");
    {
        // The first watcher fires and is destroyed at the end of this block.
        watcher::Watcher w(options());
        step(w);
        ASSERT_EQ(sent_closes().size(), 1u);
    }
    // A new watcher shows the close from the events on disk.
    watcher::Watcher again(options());
    const Json events = again.status()["events"];
    ASSERT_EQ(events.size(), 1u) << dump_line(events);
    EXPECT_EQ(events[0]["kind"], "fired");
    EXPECT_EQ(events[0]["text"], "Closed 0.01 BTC (long) at 94,010.5 (the mid was 94,000): the hidden stop 95,000 was crossed. "
                        "Result -$59.90 before fees.");
}

}  // namespace
}  // namespace varnel::watcher_test

namespace varnel::watcher_test {
namespace {

// With the watch off, positions marks a stop the mark has crossed and gives an alarm naming it.
TEST_F(WatcherTest, AStopTheMarkCrossedWhileTheWatcherIsOffIsAnAlarm) {
    // The mark is 94000 (1880 / 0.02): below the first stop, above the second.
    stops::save(Json::array({record("qqqq0001", "BTC", "long", 0.01, 95000.0, nullptr),
                             record("qqqq0002", "BTC", "long", 0.01, 90000.0, nullptr)}));
    // Off, so nothing fires and only the alarm is left.
    settings(false, "testnet");
    const Json stops = watcher::positions()["positions"][0]["stops"];
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[0]["crossed"], true);
    // The alarm names the coin, the level and that nothing closed it.
    EXPECT_EQ(stops[0]["alarm"], "BTC is below its stop (95,000) and nothing closed it");
    EXPECT_EQ(stops[1]["crossed"], false);
    EXPECT_EQ(stops[1]["alarm"], nullptr);
}

// A stop file others may write is not acted on; the watcher says once which file and the command
// that mends it, and acts once it is mended.
TEST_F(WatcherTest, AStopsFileOthersMayChangeClosesNothingAndSaysWhichFileAndHowToMendIt) {
    stops::save(Json::array({record("wwww0001", "BTC", "long", 0.01, 95000.0, nullptr)}));
    watcher::Watcher w(options());
    step(w);  // binds the record
    const std::filesystem::path file = stops::file();
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);  // a restore under umask 000
    set_mids(R"({"BTC": "94000.0"})");
    step(w);
    step(w);
    // Two looks through the crossing, and nothing is sent.
    EXPECT_TRUE(sent_closes().empty()) << "another user may have moved the stop";
    const std::string sentence = file.string() + " may be changed by other users; Varnel will not act on it. Run: "
                                 "chmod 600 " + file.string();
    const Json events = w.status()["events"];
    std::size_t told = 0;
    // The note appears once across both looks.
    for (const Json& event : events) told += event["kind"] == "note" && event["text"] == sentence;
    EXPECT_EQ(told, 1u) << dump_line(events);

    // Mended, the next look acts on the stop.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    step(w);
    ASSERT_EQ(sent_closes().size(), 1u) << "mended, the stop acts";
    EXPECT_EQ(sent_closes()[0].coin, "BTC");
}

}  // namespace
}  // namespace varnel::watcher_test

namespace varnel::watcher_test {
namespace {

// A disk that answers only when the test lets it: each event line waits at
// the gate, which opens at the latest when the test ends.
struct SlowDisk {
    // Opens the gate so a writer still waiting can finish before the members go.
    ~SlowDisk() { open(); }

    // Each line counts as waiting and blocks until open, then is kept.
    watcher::EventKeeper keeper() {
        return [this](const std::string& line) {
            std::unique_lock lock(mutex);
            ++waiting;
            changed.notify_all();
            changed.wait(lock, [this] { return opened; });
            lines.push_back(line);
        };
    }
    // True once a line waits at the gate, or false after limit.
    bool reached(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [this] { return waiting > 0; });
    }
    void open() {
        std::lock_guard lock(mutex);
        opened = true;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool opened = false;
    std::vector<std::string> lines;
};

// An event blocked on its disk write holds back neither new prices nor the status that shows it.
TEST_F(WatcherTest, AnEventWaitingOnTheDiskHoldsBackNeitherPricesNorTheRecord) {
    stops::save(Json::array({record("wwww0001", "BTC", "long", 0.01, 90000.0, nullptr)}));
    SlowDisk disk;
    watcher::Options o = options();
    // Events are written through the slow disk.
    o.keep_event = disk.keeper();
    watcher::Watcher w(o);
    w.check();  // on without a price: a blind spell begins
    clock.advance(10'001ms);
    // This check keeps a stalled event and blocks in the keeper.
    auto stalled = std::async(std::launch::async, [&w] { w.check(); });  // keeps a "stalled" event
    // The write has reached the gate.
    ASSERT_TRUE(disk.reached(60s));

    // A price and a status read from another thread while the write still waits.
    auto priced = std::async(std::launch::async, [&w] {
        w.take_mids(Json::parse(R"({"BTC": "94000.0"})"), watcher::Source::polling);
        return w.status();
    });
    // Both returned while the disk still held the write.
    ASSERT_EQ(priced.wait_for(60s), std::future_status::ready) << "the price waited for the disk";
    const Json status = priced.get();
    EXPECT_EQ(status["flowing"], true);
    ASSERT_EQ(status["events"].size(), 1u);
    // The stalled event is shown before it reaches disk.
    EXPECT_EQ(status["events"][0]["kind"], "stalled") << "shown while it waits for the disk";

    // Opened, the waiting write finishes and the check returns.
    disk.open();
    stalled.get();
    ASSERT_EQ(disk.lines.size(), 1u);
    const Json kept = Json::parse(disk.lines[0]);
    EXPECT_TRUE(disk.lines[0].ends_with("\n"));
    // The saved line, newline ended, is the same event the status shows.
    EXPECT_EQ(kept, status["events"][0]);
}

// When the disk refuses an event, the status still shows it with the reason it was not kept.
TEST_F(WatcherTest, AnEventTheDiskRefusesIsShownWithWhy) {
    watcher::Options o = options();
    // Every write fails with this text.
    o.keep_event = [](const std::string&) { throw std::runtime_error("No space left on device"); };
    watcher::Watcher w(o);
    w.check();
    clock.advance(10'001ms);
    w.check();
    const Json events = w.status()["events"];
    ASSERT_EQ(events.size(), 1u);
    // The disk's reason is added to the event's own text.
    EXPECT_EQ(events[0]["text"], "No price for more than 10 seconds: hidden stops cannot act until prices come "
                                 "back. It could not be kept on disk: No space left on device.");
}

// Events are appended to watch_events.jsonl oldest first, while the status lists them newest
// first.
TEST_F(WatcherTest, EventsAreKeptOnDiskInTheOrderTheyHappened) {
    watcher::Watcher w(options());
    w.check();
    // Each round stalls past 10 seconds, then takes a price to end the spell: three stalled
    // events.
    for (int spell = 0; spell < 3; ++spell) {
        clock.advance(10'001ms);
        w.check();
        w.take_mids(Json::parse(R"({"BTC": "94000.0"})"), watcher::Source::polling);
        w.check();
    }
    const std::string kept = read_file(store::HOME() / "watch_events.jsonl");
    std::vector<Json> lines;
    // Splits the file at each newline; each line is one event.
    for (std::size_t at = 0, end; (end = kept.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(Json::parse(kept.substr(at, end - at)));
    }
    const Json shown = w.status()["events"];
    ASSERT_EQ(lines.size(), 3u) << kept;
    ASSERT_EQ(shown.size(), 3u);
    // The first line on disk is the last one shown.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], shown[2 - i]) << "newest first on the page";
}

// On a full disk the watcher's close still goes out; the order log's lines
// wait in memory, the watch is red with the disk's alarm, and the next look
// after the disk has room writes them and clears it.
TEST_F(WatcherTest, OnAFullDiskTheWatchersCloseGoesAndTheAlarmSaysSoUntilTheLogIsWritten) {
    // Clears cached markets and roles so this test's handlers answer them.
    exchange::forget_markets();
    wallet_guard::_forget_roles();
    http.on("/info", "userRole", 200, R"({"role": "agent", "data": {"user": "0x00000000000000000000000000000000000000aa"}})");
    Json secrets = Json::object();
    secrets["api_wallet_key"] = "0x0123456789012345678901234567890123456789012345678901234567890123";
    store::save_secrets(secrets);
    http.on("/info", R"({"type": "meta"})", 200, R"({"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40}]})");
    http.on("/exchange", "", 200, FILLED_001);
    stops::save(Json::array({record("dddd0001", "BTC", "long", 0.01, 95000.0, nullptr)}));
    set_mids(R"({"BTC": "94000.0"})");
    // Shared with the write step, so the test can free the disk later.
    auto full = std::make_shared<bool>(true);
    // Replaces order-log writes: while full each one throws, after that it appends.
    const order_log::ScopedWriteStep disk([full](const std::filesystem::path& file, const std::string& line) {
        if (*full) throw std::runtime_error("Could not write " + file.string() + ": No space left on device.");
        append_file(file, line);
    });
    watcher::Options o = options();
    o.send = {};  // broker::send_close
    watcher::Watcher w(o);

    step(w);
    std::size_t sent = 0;
    for (const auto& r : http.requests()) sent += r.url.ends_with("/exchange");
    EXPECT_EQ(sent, 1u) << "the close went out";
    Json status = w.status();
    EXPECT_EQ(status["health"], "red");
    ASSERT_FALSE(status["alarms"].empty());
    EXPECT_EQ(status["alarms"].back()["text"], std::string(order_log::UNWRITTEN_ALARM));
    // No order log file was written at all.
    EXPECT_FALSE(std::filesystem::exists(order_log::path()));

    *full = false;
    // With room on the disk, the next look writes the waiting lines and clears the alarm.
    step(w);
    status = w.status();
    EXPECT_TRUE(status["alarms"].empty()) << status.dump();
    const std::vector<Json> lines = order_log::read_all();
    // The intent, the outcome and the record that its journal entry was written.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["event"], "intent");
    EXPECT_EQ(lines[1]["event"], "outcome");
    EXPECT_EQ(lines[2]["event"], "recorded") << "its journal entry is written";
}

// The wallet's role is not needed to close: a role read answering 502 lets
// the watcher's close go (a main wallet's key still closes nothing, above).
TEST_F(WatcherTest, ARoleReadThatFailsDoesNotHoldTheWatchersCloseBack) {
    // Clears cached markets and roles so the role read fails for this test.
    exchange::forget_markets();
    wallet_guard::_forget_roles();
    // Every role read fails with 502.
    http.on("/info", "userRole", 502, "Bad Gateway");
    Json secrets = Json::object();
    secrets["api_wallet_key"] = "0x0123456789012345678901234567890123456789012345678901234567890123";
    store::save_secrets(secrets);
    http.on("/info", R"({"type": "meta"})", 200, R"({"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40}]})");
    http.on("/exchange", "", 200, FILLED_001);
    stops::save(Json::array({record("rrrr0001", "BTC", "long", 0.01, 95000.0, nullptr)}));
    set_mids(R"({"BTC": "94000.0"})");
    watcher::Options o = options();
    o.send = {};  // broker::send_close
    watcher::Watcher w(o);

    step(w);
    std::size_t sent = 0;
    for (const auto& r : http.requests()) sent += r.url.ends_with("/exchange");
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(stops::all_stops(), Json::array());
}

}  // namespace
}  // namespace varnel::watcher_test

namespace varnel::watcher_test {
namespace {

// A check model that answers only when the test lets it.
struct HeldModel {
    // Releases any answer still waiting so its thread can return.
    ~HeldModel() { release(); }

    // Notes that the model was asked, waits for release, then answers allow with reason fine in a
    // chat completion.
    std::function<HttpResponse(const HttpRequest&)> answer() {
        return [this](const HttpRequest&) {
            std::unique_lock lock(mutex);
            asked = true;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
            const Json content = Json{{"allow", true}, {"reason", "fine"}};
            return HttpResponse{200, dump_line(Json{{"choices", Json::array({Json{
                                                         {"message", Json{{"role", "assistant"},
                                                                          {"content", dump_line(content)}}}}})}})};
        };
    }
    // Blocks until the model has been asked.
    void wait_until_asked() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return asked; });
    }
    // True while the model has been asked but not released.
    bool held() {
        std::lock_guard lock(mutex);
        return asked && !released;
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    bool released = false;
};

// An auto-mode plan holds the desk lock while its check model thinks; a
// crossed stop's close went out only once the model had answered (40 s and
// more). The watcher now never takes the desk lock: the close reaches the
// exchange while the model is still held.
TEST_F(WatcherTest, ACrossedStopClosesWhileAPlanHoldsTheDeskWaitingOnItsCheckModel) {
    // Clears cached markets, account modes and wallet roles for this test's handlers.
    exchange::forget_markets();
    account::_forget_modes();
    wallet_guard::_forget_roles();
    Json config = store::load().config;
    // A check model of the own kind, its address and name; requests reach the fake transport by
    // path.
    config["model"]["check_provider"] = "own";
    config["model"]["check_base_url"] = "http://127.0.0.1:9/v1";
    config["model"]["check_model"] = "m";
    store::save_config(config);
    store::save_secrets(Json{{"api_wallet_key", "0x0123456789012345678901234567890123456789012345678901234567890123"},
                             {"check", "k"}});
    HeldModel model;
    // Every chat completion is held by the model.
    http.on("/chat/completions", "", model.answer());
    // BTC's mark at 94,000, below the hidden stop of 95,000.
    http.on("/info", "metaAndAssetCtxs", 200,
            R"([{"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40}]},
                [{"markPx": "94000", "funding": "0.0001", "openInterest": "1"}]])");
    http.on("/info", "userAbstraction", 200, R"("default")");
    http.on("/info", "spotClearinghouseState", 200, R"({"balances": []})");
    http.on("/info", "userRole", 200, R"({"role": "agent", "data": {"user": "0x00000000000000000000000000000000000000aa"}})");
    http.on("/info", R"({"type": "meta"})", 200, R"({"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40}]})");
    http.on("/exchange", "", 200, FILLED_001);
    stops::save(Json::array({record("dddd0001", "BTC", "long", 0.01, 95000.0, nullptr)}));
    set_mids(R"({"BTC": "94000.0"})");

    server::Service service(0);
    service.start();
    const std::string plan = R"({"text": "long BTC stop 90000 risk 1%", "auto": true})";
    // The auto plan runs through the service in its own thread and stops in the held model.
    auto planning = std::async(std::launch::async, [&] {
        return http_exchange(service.port(), "POST /api/plan HTTP/1.1\r\nContent-Length: " +
                                                 std::to_string(plan.size()) + "\r\n\r\n" + plan);
    });
    // The plan now holds the desk while the model waits.
    model.wait_until_asked();

    watcher::Options o = options();
    o.send = {};  // broker::send_close, to the fake exchange
    watcher::Watcher w(o);
    // The watcher's look runs in its own thread while the plan holds the desk.
    auto watching = std::async(std::launch::async, [&] { step(w); });
    // A bound on a hung test, not a measure: the close arrives at once.
    const bool stepped = watching.wait_for(60s) == std::future_status::ready;
    std::size_t orders = 0;
    for (const auto& r : http.requests()) orders += r.url == "https://api.hyperliquid-testnet.xyz/exchange";
    EXPECT_TRUE(stepped) << "the watcher waited behind the plan";
    EXPECT_EQ(orders, 1u) << "the close reached the exchange";
    // The plan is still held, so the close went out during it.
    EXPECT_TRUE(model.held()) << "while the plan still held the desk, waiting on its model";
    EXPECT_EQ(stops::all_stops(), Json::array());
    EXPECT_EQ(journal_count("The stop watcher closed 0.01 BTC of the long position"), 1u);

    // Released, the plan's request completes with 200.
    model.release();
    watching.wait();
    const std::string planned = planning.get();
    EXPECT_TRUE(planned.starts_with("HTTP/1.0 200")) << planned;
}

}  // namespace
}  // namespace varnel::watcher_test
