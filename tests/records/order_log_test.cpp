// The order log and the settling of an order whose answer was lost.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exchange/order_fate.h"
#include "platform/files.h"
#include "records/order_log.h"
#include "support.h"

namespace varnel::order_log_test {
namespace {

// Draws 64 ids and expects every one to pass is_cloid and all 64 to differ. The four rejected
// strings are, in turn: one upper-case hex digit, 33 digits after 0x, 34 characters with no 0x
// prefix, and a letter that is not hex.
TEST(OrderLog, ClientOrderIdsAreSixteenRandomBytesInLowerCaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = order_log::new_cloid();
        EXPECT_TRUE(order_log::is_cloid(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
    for (const char* bad : {"0x0000000000000000000000000000000A", "0x000000000000000000000000000000001",
                            "00000000000000000000000000000000ab", "0x0000000000000000000000000000000g"}) {
        EXPECT_FALSE(order_log::is_cloid(bad)) << bad;
    }
}

// Two whole lines are written through the log, then a third is appended with no closing quote,
// brace or newline. read_all must drop that torn line rather than fail. The file must still be
// 0600.
TEST(OrderLog, LinesAreAppendedReadableByTheUserAloneAndATornLastLineIsSkipped) {
    testing::clear_home();
    order_log::write_intent(Json{{"cloid", "0x01"}, {"by", "page"}, {"coin", "BTC"}});
    order_log::write_outcome("0x01", order_log::FATE_ANSWERED, Json{{"status", "ok"}});
    append_file(order_log::path(), R"({"event": "recorded", "cloid": "0x)");  // power lost mid-line
    struct stat info {};
    ASSERT_EQ(::stat(order_log::path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::vector<Json> lines = order_log::read_all();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["event"], "intent");
    EXPECT_EQ(lines[0]["cloid"], "0x01");
    EXPECT_EQ(lines[0]["by"], "page");
    // The intent was given no time, so write_intent has to stamp an integer time itself.
    EXPECT_TRUE(lines[0]["time"].is_number_integer());
    EXPECT_EQ(lines[1]["fate"], "answered");
    // write_outcome marks the outcome it writes as not recovered.
    EXPECT_EQ(lines[1]["recovered"], false);
}

// Builds the smallest log line for the settling cases. The third argument becomes "by" on an
// intent and "fate" on an outcome, and it is ignored for any other event, such as "recorded".
Json line(const char* event, const char* cloid, const char* by_or_fate = "") {
    Json l{{"event", event}, {"cloid", cloid}};
    if (std::string(event) == "intent") l["by"] = by_or_fate;
    if (std::string(event) == "outcome") l["fate"] = by_or_fate;
    return l;
}

// Every case starts with an intent for 0xa. A page's intent stays open after "answered" or
// "filled", because its journal record is still due. It closes on a "recorded" line or on a final
// fate: not sent, refused, not placed or unknown. A line for 0xb settles nothing for 0xa. A
// watcher's intent closes on an answered outcome alone.
TEST(OrderLog, AnIntentNeedsSettlingUntilItsRecordsOrAFinalOutcomeAreLogged) {
    struct Case {
        std::vector<Json> after;  // the lines that follow the intent
        const char* by;
        bool open;
    };
    const std::vector<Case> cases = {
        {{}, "page", true},
        {{line("outcome", "0xa", "answered")}, "page", true},  // died before the journal
        {{line("outcome", "0xa", "filled")}, "page", true},
        {{line("outcome", "0xa", "answered"), line("recorded", "0xa")}, "page", false},
        {{line("outcome", "0xa", "not sent")}, "page", false},
        {{line("outcome", "0xa", "refused")}, "page", false},
        {{line("outcome", "0xa", "not placed")}, "page", false},
        {{line("outcome", "0xa", "unknown")}, "page", false},
        {{line("outcome", "0xb", "not sent")}, "page", true},  // another order's line
        {{}, "watcher", true},
        {{line("outcome", "0xa", "answered")}, "watcher", false},  // the watcher keeps its own records
    };
    for (const Case& c : cases) {
        std::vector<Json> lines = {line("intent", "0xa", c.by)};
        lines.insert(lines.end(), c.after.begin(), c.after.end());
        const std::vector<Json> open = order_log::_unsettled(lines);
        // On failure, prints the case's whole sequence of lines, so the failing row can be told
        // apart.
        EXPECT_EQ(open.size(), c.open ? 1u : 0u) << dump_line(Json(lines));
    }
}

// --- a full disk ---------------------------------------------------------------

// A disk that takes `room` more lines (none when 0), then refuses each write as
// a full one does.
struct Disk {
    // Shared with the write step's copy, so the test can change the room after the Disk is built.
    // It starts at 0, so every write fails until the test raises it.
    std::shared_ptr<int> room = std::make_shared<int>(0);
    // Stands in for the log's write step. Each write uses up one unit of room and then appends.
    // With no room left, it throws the error a full disk gives.
    order_log::ScopedWriteStep step{[room = room](const std::filesystem::path& file, const std::string& line) {
        if (*room == 0) throw std::runtime_error("Could not write " + file.string() + ": No space left on device.");
        --*room;
        append_file(file, line);
    }};
};

// Reads only what reached the file, not lines the log keeps in memory. It splits the text at each
// newline and turns every line into "event cloid".
std::vector<std::string> events_on_disk() {
    std::vector<std::string> events;
    const std::string text = read_file(order_log::path());
    for (std::size_t at = 0, end = 0; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        const Json line = Json::parse(text.substr(at, end - at));
        events.push_back(line["event"].get<std::string>() + " " + line["cloid"].get<std::string>());
    }
    return events;
}

TEST(OrderLog, AFullDiskRefusesAnOpensIntentAndKeepsEveryOtherLineToWriteInOrderOnceThereIsRoom) {
    testing::clear_home();
    // Written before the Disk exists, so this line goes through the real write step.
    order_log::write_intent(Json{{"cloid", "0x00"}, {"by", "page"}});  // on disk before the disk fills
    Disk disk;
    // An open (by "page") that cannot be written throws and is not kept, so nothing is pending.
    EXPECT_THROW(order_log::write_intent(Json{{"cloid", "0x01"}, {"by", "page"}}), std::runtime_error);
    EXPECT_EQ(order_log::pending_since(), std::nullopt) << "an open's intent is never kept";

    // A watcher's close that cannot be written is kept instead: the call returns false, and
    // pending_since now holds the time of that refusal.
    EXPECT_FALSE(order_log::write_or_keep_intent(Json{{"cloid", "0x02"}, {"by", "watcher"}, {"side", "close"}}));
    ASSERT_TRUE(order_log::pending_since().has_value());
    const std::int64_t since = *order_log::pending_since();
    // With lines already kept, this outcome is kept behind them rather than thrown. The read below
    // lists it.
    order_log::write_outcome("0x02", order_log::FATE_ANSWERED, Json{{"status", "ok"}});
    EXPECT_THROW(order_log::write_intent(Json{{"cloid", "0x03"}, {"by", "page"}}), std::runtime_error);
    // A later refusal leaves pending_since at the first one.
    EXPECT_EQ(order_log::pending_since(), since) << "the oldest refusal";
    // The ledger reads the kept lines after those on disk.
    std::vector<std::string> read;
    // read_all gives the disk's lines first, then the kept ones. The refused open 0x03 appears
    // nowhere.
    for (const Json& line : order_log::read_all()) read.push_back(line["event"].get<std::string>() + " " + line["cloid"].get<std::string>());
    EXPECT_EQ(read, (std::vector<std::string>{"intent 0x00", "intent 0x02", "outcome 0x02"}));
    EXPECT_EQ(events_on_disk(), std::vector<std::string>{"intent 0x00"});

    // Room for one line: the oldest kept line goes, the next waits its turn.
    *disk.room = 1;
    // Only one unit of room, so flush_pending writes the oldest kept line and returns false, since
    // the outcome is still waiting.
    EXPECT_FALSE(order_log::flush_pending());
    EXPECT_EQ(events_on_disk(), (std::vector<std::string>{"intent 0x00", "intent 0x02"}));
    EXPECT_TRUE(order_log::pending_since().has_value());

    // Room again: the next line asked for goes after what was kept.
    *disk.room = 10;
    // With room, the kept outcome is written before this recorded line, keeping the order. Nothing
    // is left pending, so the next flush returns true.
    order_log::write_recorded("0x02", nullptr);
    EXPECT_EQ(events_on_disk(),
              (std::vector<std::string>{"intent 0x00", "intent 0x02", "outcome 0x02", "recorded 0x02"}));
    EXPECT_EQ(order_log::pending_since(), std::nullopt);
    EXPECT_TRUE(order_log::flush_pending());
    EXPECT_EQ(order_log::read_all().size(), 4u);
}

// --- settling ------------------------------------------------------------------

const std::string CLOID = "0x00000000000000000000000000000001";
const std::string ACCOUNT = "0x1d9470d4b963f552e6f671a81619d395877bf409";

// Builds an orderStatus answer for order 77 under CLOID, with origSz 0.02 and sz 0.0. Only the
// order's status varies.
Json status_answer(const std::string& status) {
    return Json::parse(R"({"status": "order", "order": {"order": {"coin": "BTC", "oid": 77, "cloid": ")" + CLOID +
                       R"(", "origSz": "0.02", "sz": "0.0", "limitPx": "64640.0"}, "status": ")" + status +
                       R"(", "statusTimestamp": 1}})");
}

// One fill of another order (76) and two of order 77, 0.01 at 64000 and 0.01 at 64004. Only 77's
// fills count: 0.02 at an average of 64002.
const Json FILLS = Json::parse(R"([{"oid": 76, "sz": "5.0", "px": "1.0"},
    {"oid": 77, "sz": "0.01", "px": "64000.0"}, {"oid": 77, "sz": "0.01", "px": "64004.0"}])");
const Json NO_FILLS = Json::array();

struct Script {
    // Must hold at least one entry, since the round index is clamped to size() - 1.
    std::vector<Json> statuses;  // one per round, the last repeating; null: the read fails
    Json fills = nullptr;        // null: the read fails
};

// The order's expiresAfter in the tables below, and when an unknownOid becomes final.
constexpr std::int64_t EXPIRES = 1'700'000'025'000;
// Three seconds past expiry, the same margin that final_after adds in the expiry test (26000 to
// 29000).
constexpr std::int64_t FINAL = EXPIRES + 3000;

// Counts both the status reads (rounds) and the waits between them.
struct Settled {
    order_fate::Fate fate;
    int rounds = 0;
    int waits = 0;
};

// Settles against the script on a clock that starts at `start` and moves on
// only as the reading waits.
Settled settle_with(const Script& script, std::int64_t start = EXPIRES - 20000) {
    // Held by shared pointers, so the lambdas copied into `reading` and this function see the same
    // counts and clock.
    auto round = std::make_shared<int>(0);
    auto slept = std::make_shared<int>(0);
    auto clock = std::make_shared<std::int64_t>(start);
    order_fate::Reading reading;
    // Questions of type orderStatus use up one round each. Every other question must be userFills,
    // whose answer does not depend on the round.
    reading.read = [script, round](const Json& question) {
        if (question["type"] == "orderStatus") {
            EXPECT_EQ(question["oid"], CLOID);
            EXPECT_EQ(question["user"], ACCOUNT);
            // Clamps to the last status, so it repeats. With one status, every round reads index
            // 0.
            const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>((*round)++), script.statuses.size() - 1);
            if (script.statuses[i].is_null()) throw std::runtime_error("Could not reach the exchange.");
            return script.statuses[i];
        }
        EXPECT_EQ(question["type"], "userFills");
        if (script.fills.is_null()) throw std::runtime_error("Could not reach the exchange.");
        return script.fills;
    };
    // Never really sleeps: each wait only moves the fake clock forward, so time passes only
    // between reads.
    reading.sleep = [slept, clock](std::chrono::milliseconds wait) {
        ++*slept;
        *clock += wait.count();
    };
    reading.now = [clock] { return *clock; };
    Settled settled;
    settled.fate = order_fate::settle(ACCOUNT, CLOID, EXPIRES, reading);
    settled.rounds = *round;
    settled.waits = *slept;
    return settled;
}

TEST(OrderFate, TheExchangeTellsWhatBecameOfAnOrderByItsClientOrderIdAndUnknownIsFinalOnlyAfterExpiry) {
    using Kind = order_fate::Fate::Kind;
    const Json unknown_oid = Json{{"status", "unknownOid"}};
    struct Case {
        const char* name;
        Script script;
        std::int64_t start;  // the clock at the first read
        Kind kind;
        double size;
        int rounds;
    };
    const std::int64_t early = EXPIRES - 20000;  // an answer lost a few seconds after sending
    // A status that is still unsettled gives up after 8 rounds as unknown. unknownOid becomes
    // not_placed only once the clock is strictly past FINAL, so a read at exactly FINAL waits once
    // more. A failed read never counts as unknownOid. A canceled order with a fill is filled at
    // that fill's size.
    const std::vector<Case> cases = {
        {"filled, from its fills", {{status_answer("filled")}, FILLS}, early, Kind::filled, 0.02, 1},
        {"cancelled after part filled", {{status_answer("canceled")}, Json::parse(R"([{"oid": 77, "sz": "0.01", "px": "64000.0"}])")},
         early, Kind::filled, 0.01, 1},
        {"cancelled with no fill", {{status_answer("canceled")}, NO_FILLS}, early, Kind::not_placed, 0, 1},
        {"rejected", {{status_answer("perpMarginRejected")}, FILLS}, early, Kind::not_placed, 0, 1},
        {"not known while it may still land", {{unknown_oid}, FILLS}, early, Kind::unknown, 0, 8},
        {"not known within the margin after expiry", {{unknown_oid}, FILLS}, EXPIRES - 14000, Kind::unknown, 0, 8},
        {"not known once past expiry and margin", {{unknown_oid}, FILLS}, FINAL + 1, Kind::not_placed, 0, 1},
        {"not known, then the clock passes expiry", {{unknown_oid}, FILLS}, EXPIRES - 5000, Kind::not_placed, 0, 6},
        {"exactly at the margin is not yet past it", {{unknown_oid}, FILLS}, FINAL, Kind::not_placed, 0, 2},
        {"a late fill after several unknownOids",
         {{unknown_oid, unknown_oid, unknown_oid, unknown_oid, status_answer("filled")}, FILLS}, early, Kind::filled,
         0.02, 5},
        {"every read failed, even past expiry", {{nullptr}, FILLS}, FINAL + 1, Kind::unknown, 0, 8},
        {"a failed read, then the status", {{nullptr, status_answer("filled")}, FILLS}, early, Kind::filled, 0.02, 2},
        {"still open at the end", {{status_answer("open")}, FILLS}, early, Kind::unknown, 0, 8},
        {"filled, fills not listed yet", {{status_answer("filled")}, NO_FILLS}, early, Kind::filled, 0.02, 8},
    };
    for (const Case& c : cases) {
        const Settled s = settle_with(c.script, c.start);
        EXPECT_EQ(s.fate.kind, c.kind) << c.name << ": " << s.fate.status;
        EXPECT_DOUBLE_EQ(s.fate.size, c.size) << c.name;
        EXPECT_EQ(s.rounds, c.rounds) << c.name;
        // Each round but the last is followed by one wait, so waits is always one less than
        // rounds.
        EXPECT_EQ(s.waits, c.rounds - 1) << c.name;
    }
}

TEST(OrderFate, AnIntentsExpiryIsItsOwnOrItsTimePlusTheOrdersLifetime) {
    // An explicit expires_after wins. When it is absent or null, 25000 is added to time (1000
    // gives 26000). An empty line gives 0. final_after adds the 3000 margin.
    EXPECT_EQ(order_fate::expiry_of(Json{{"time", 1000}, {"expires_after", 26500}}), 26500);
    EXPECT_EQ(order_fate::expiry_of(Json{{"time", 1000}}), 26000) << "a line written before orders expired";
    EXPECT_EQ(order_fate::expiry_of(Json{{"time", 1000}, {"expires_after", nullptr}}), 26000);
    EXPECT_EQ(order_fate::expiry_of(Json::object()), 0);
    EXPECT_EQ(order_fate::final_after(26000), 29000);
}

TEST(OrderFate, AFilledOrdersPriceIsItsFillsAverage) {
    const order_fate::Fate fate = settle_with({{status_answer("filled")}, FILLS}).fate;
    // Average of order 77's fills: (0.01 × 64000 + 0.01 × 64004) / 0.02 = 64002. The fill of order
    // 76 at 1.0 is left out.
    EXPECT_DOUBLE_EQ(fate.price, 64002.0);
    const Json answer = order_fate::filled_answer(fate, CLOID);
    EXPECT_EQ(answer["status"], "ok");
    EXPECT_EQ(answer["response"]["data"]["statuses"][0]["filled"]["totalSz"], "0.02");
    EXPECT_EQ(answer["response"]["data"]["statuses"][0]["filled"]["cloid"], CLOID);
}

}  // namespace
}  // namespace varnel::order_log_test
