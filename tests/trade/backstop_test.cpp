// The exchange backstop's setting, its price rule and how a placement's
// answer reads: pure, by tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "exchange/wire.h"
#include "support.h"
#include "trade/backstop.h"

namespace varnel::backstop_test {
namespace {

// trigger_of places the trigger beyond the stop by percent of the entry-to-stop distance. For a
// long at 60000 with its stop at 59000 and 50, the distance 1000 gives 59000 - 500 = 58500; the
// short mirrors this to 61500. It gives no value when the trigger would fall to zero or below
// (6000 puts it 60000 under 59000), when entry equals stop, or when the entry is 0.
TEST(Backstop, TheTriggerLiesTheGivenPartOfTheStopsDistanceBeyondTheStopOnBothSides) {
    struct Case {
        double entry, stop, percent;
        int sz_decimals;
        std::optional<double> trigger;  // on the market's price steps
    };
    const Case cases[] = {
        {60000, 59000, 50, 5, 58500},        // a long
        {60000, 61000, 50, 5, 61500},        // a short, mirrored
        {60000, 59000, 100, 5, 58000},
        {60000, 59000, 0, 5, 59000},         // nothing beyond the stop
        {1903.95, 1850.3, 33, 4, 1832.6},    // 1850.3 - 53.65 * 0.33 = 1832.5955, 5 significant figures
        {9.3384, 9.8, 25, 2, 9.9154},        // a short: 9.8 + 0.4616 * 0.25 = 9.9154
        {60000, 59000, 6000, 5, std::nullopt},  // past zero
        {60000, 60000, 50, 5, std::nullopt},    // no distance
        {0, 59000, 50, 5, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto raw = backstop::trigger_of(c.entry, c.stop, c.percent);
        // Presence is asserted before any value is compared, so a case expecting no trigger never
        // reaches the dereference below.
        ASSERT_EQ(raw.has_value(), c.trigger.has_value()) << c.entry << " " << c.stop << " " << c.percent;
        if (raw) {
            // The raw trigger is compared only after exchange::round_price, so values such as
            // 1832.5955 meet the table on the market's price steps (1832.6 with 4 size decimals).
            EXPECT_DOUBLE_EQ(exchange::round_price(*raw, c.sz_decimals), *c.trigger) << c.entry << " " << c.stop;
        }
    }
}

// percent_of reads protect.backstop. An absent section, an absent key or 0 turns the backstop off
// without a refusal. A number above 0 and no more than the table's accepted values comes back
// unchanged. A negative value, 501, a string, or a protect that is not an object is refused with a
// message naming config.toml.
TEST(Backstop, TheSettingIsOnOnlyForAPercentAboveZero) {
    struct Case {
        const char* config;
        std::optional<double> percent;
        bool refused;
    };
    const Case cases[] = {
        {R"({})", std::nullopt, false},
        {R"({"protect": {}})", std::nullopt, false},
        {R"({"protect": {"backstop": 0}})", std::nullopt, false},
        {R"({"protect": {"backstop": 50}})", 50.0, false},
        {R"({"protect": {"backstop": 12.5}})", 12.5, false},
        {R"({"protect": {"backstop": -1}})", std::nullopt, true},
        {R"({"protect": {"backstop": 501}})", std::nullopt, true},
        {R"({"protect": {"backstop": "50"}})", std::nullopt, true},
        {R"({"protect": 50})", std::nullopt, true},
    };
    for (const Case& c : cases) {
        const Json config = Json::parse(c.config);
        // failure_of returns "" when nothing was thrown, so an empty text here means the setting
        // was accepted.
        const std::string failure = testing::failure_of([&] { (void)backstop::percent_of(config); });
        EXPECT_EQ(!failure.empty(), c.refused) << c.config;
        if (!c.refused) {
            // The second call comes only for accepted configs; on a refused one it would throw
            // outside failure_of.
            EXPECT_EQ(backstop::percent_of(config), c.percent) << c.config;
        }
        if (c.refused) {
            EXPECT_NE(failure.find("in config.toml"), std::string::npos) << failure;
        }
    }
}

// placement_error gives no error when the status shows the stop resting or waiting for its
// trigger. An error status or an "err" answer gives the refusal with the exchange's text. Any
// other status, such as an immediate fill, is reported as unreadable.
TEST(Backstop, APlacementIsGoodOnlyWhenTheStopWaitsOnTheExchange) {
    const struct {
        const char* answer;
        const char* error;  // "" when placed
    } cases[] = {
        {R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":91}}]}}})", ""},
        {R"({"status":"ok","response":{"type":"order","data":{"statuses":["waitingForTrigger"]}}})", ""},
        {R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"error":"Invalid TP/SL price. asset=0"}]}}})",
         "The exchange refused the backstop: Invalid TP/SL price. asset=0"},
        {R"({"status":"err","response":"User or API Wallet does not exist."})",
         "The exchange refused the backstop: User or API Wallet does not exist."},
        {R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"filled":{"totalSz":"0.01"}}]}}})",
         "The exchange's answer to the backstop could not be read."},
    };
    for (const auto& c : cases) {
        const auto error = backstop::placement_error(Json::parse(c.answer));
        // value_or("") maps "no error" onto the table's empty string, so one comparison covers
        // both kinds of case.
        EXPECT_EQ(error.value_or(""), c.error) << c.answer;
    }
}

}  // namespace
}  // namespace varnel::backstop_test
