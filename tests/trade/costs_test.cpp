/*
 * Checks the trade cost helpers against worked numbers, compared within 1e-9. funding_rates turns
 * a snapshot's hourly funding into an hourly and a yearly rate, the yearly one being the hourly
 * times 8760. It gives nulls when funding is not a number. round_trip_fee charges 0.00045 of the
 * notional on opening at the entry and on closing at the stop, or at the entry when there is no
 * stop. result_at_stop takes the move from entry to stop times the size, less only the closing
 * fee, using the record's size or else the whole position's.
 */
#include "trade/costs.h"

#include <gtest/gtest.h>

namespace varnel::costs {
namespace {

TEST(Costs, FundingIsShownAnHourAndAYear) {
    // 0.0000125 × 8760 = 0.1095 a year.
    EXPECT_EQ(funding_rates(Json::parse(R"({"funding": 0.0000125})")),
              Json::parse(R"({"hourly": 0.0000125, "yearly": 0.1095})"));
    EXPECT_EQ(funding_rates(Json::parse(R"({"funding": -0.0001})"))["yearly"], -0.0001 * 8760);
    // A missing, string or null funding gives nulls; the string "0.0001" is not parsed as a
    // number.
    for (const char* snap : {R"({})", R"({"funding": "0.0001"})", R"({"funding": null})"}) {
        EXPECT_EQ(funding_rates(Json::parse(snap)), Json::parse(R"({"hourly": null, "yearly": null})")) << snap;
    }
}

TEST(Costs, TheFeeCountsOpeningAndClosingAtTheStop) {
    struct Case {
        const char* proposal;
        Json fee;
    };
    // The first case works out as 0.1 × (60000 + 59000) × 0.00045 = 5.355. With no stop, the
    // position is taken out at the entry: 0.1 × 120000 × 0.00045 = 5.4.
    const Case cases[] = {
        {R"({"size": 0.1, "entry": 60000, "stop": 59000})", 0.1 * (60000 + 59000) * 0.00045},
        {R"({"size": 0.1, "entry": 60000, "stop": null})", 0.1 * 120000 * 0.00045},  // out at the entry
        {R"({"size": null, "entry": 60000, "stop": 59000})", nullptr},               // a close, or no size
        {R"({"size": 0, "entry": 60000})", nullptr},
        {R"({"size": 0.1, "entry": null})", nullptr},
    };
    for (const auto& c : cases) {
        const Json fee = round_trip_fee(Json::parse(c.proposal));
        if (c.fee.is_null()) {
            EXPECT_TRUE(fee.is_null()) << c.proposal;
        } else {
            EXPECT_NEAR(fee.get<double>(), c.fee.get<double>(), 1e-9) << c.proposal;
        }
    }
}

TEST(Costs, TheResultAtTheStopIsTheMoveFromEntryLessTheClosingFee) {
    const Json long_btc = Json::parse(R"({"size": 0.02, "entry": 100000})");
    // The short position's size is negative, and the worked values below use its magnitude, 0.02.
    const Json short_btc = Json::parse(R"({"size": -0.02, "entry": 100000})");
    struct Case {
        const char* record;
        const Json* position;
        Json result;
    };
    // The first case: a move of -5000 × 0.01 = -50, less a closing fee of 95000 × 0.01 × 0.00045 =
    // 0.4275, gives -50.4275. Only the closing fee counts here, unlike round_trip_fee.
    const Case cases[] = {
        // the record's own size
        {R"({"side": "long", "size": 0.01, "stop": 95000})", &long_btc, -5000 * 0.01 - 95000 * 0.01 * 0.00045},
        // no size: the whole position
        {R"({"side": "long", "size": null, "stop": 95000})", &long_btc, -5000 * 0.02 - 95000 * 0.02 * 0.00045},
        // a short loses above its entry, and a stop moved past the entry keeps a gain
        {R"({"side": "short", "stop": 104000})", &short_btc, -4000 * 0.02 - 104000 * 0.02 * 0.00045},
        {R"({"side": "long", "stop": 101000})", &long_btc, 1000 * 0.02 - 101000 * 0.02 * 0.00045},
        // nothing to measure
        {R"({"side": "long", "take_profit": 110000})", &long_btc, nullptr},
    };
    for (const auto& c : cases) {
        const Json result = result_at_stop(Json::parse(c.record), *c.position);
        if (c.result.is_null()) {
            EXPECT_TRUE(result.is_null()) << c.record;
        } else {
            EXPECT_NEAR(result.get<double>(), c.result.get<double>(), 1e-9) << c.record;
        }
    }
}

}  // namespace
}  // namespace varnel::costs
