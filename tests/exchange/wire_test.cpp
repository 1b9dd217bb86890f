// The numbers an order puts on the exchange's wire: the decimal text of a
// number, the slippage price and the tick rules, sizes cut to the market's
// decimals, and the ones refused before anything is signed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "exchange/wire.h"

namespace varnel::wire_test {
namespace {

TEST(ExchangeWire, NumbersBecomeTheExchangesDecimalText) {
    struct Case {
        double value;
        const char* wire;
    };
    const std::vector<Case> cases = {
        {100, "100"},          {100.0, "100"},         {1670.1, "1670.1"},
        {0.0147, "0.0147"},    {123456.0, "123456"},   {1e-8, "0.00000001"},
        {5e-7, "0.0000005"},   {12345678.9, "12345678.9"}, {0.0, "0"},
        {-0.0, "0"},  // the official SDK would send "-0"
    };
    for (const auto& c : cases) EXPECT_EQ(exchange::float_to_wire(c.value), c.wire) << c.value;

    // More than 8 decimals would round: refused, not sent rounded.
    for (const double value : {0.123456789, 1.000000001, 0.4671228074779094, std::nan(""),
                               std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW((void)exchange::float_to_wire(value), std::invalid_argument) << value;
    }
}

TEST(ExchangeWire, SlippagePricesMatchTheFactSheetsWorkedTable) {
    struct Case {
        const char* coin;
        int sz_decimals;
        double mid;
        bool is_buy;
        double price;
        const char* wire;
    };
    // Slippage 5%, as the official SDK's default.
    const std::vector<Case> cases = {
        {"ETH", 4, 1903.95, true, 1999.1, "1999.1"},     {"ETH", 4, 1903.95, false, 1808.8, "1808.8"},
        {"BTC", 5, 104523.5, true, 109750.0, "109750"},  {"BTC", 5, 30135.0, false, 28628.0, "28628"},
        {"kPEPE", 0, 0.001565, true, 0.001643, "0.001643"}, {"ATOM", 2, 9.3384, true, 9.8053, "9.8053"},
        {"DOGE", 0, 0.069277, false, 0.065813, "0.065813"}, {"SOL", 2, 26.516, true, 27.842, "27.842"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coin);
        const double price = exchange::slippage_price(c.mid, c.is_buy, 0.05, c.sz_decimals);
        EXPECT_EQ(price, c.price);
        EXPECT_EQ(exchange::price_wire(price, c.sz_decimals), c.wire);
    }
}

TEST(ExchangeWire, PricesOutsideTheTickRulesAreRefused) {
    struct Case {
        double price;
        int sz_decimals;
        bool valid;
    };
    const std::vector<Case> cases = {
        // valid: 5 significant figures, or a whole number, within 6 - szDecimals decimals
        {1234.5, 0, true},
        {123456, 0, true},
        {0.001234, 0, true},
        {0.01234, 1, true},
        // too many significant figures or decimals
        {1234.56, 0, false},
        {12345.6, 0, false},
        {0.0012345, 0, false},
        {0.012345, 1, false},
        {1.5, 6, false},
        // not a price at all
        {0.0, 0, false},
        {-0.0, 0, false},
        {-1.5, 0, false},
        {1e-13, 0, false},
        {std::nan(""), 0, false},
        {std::numeric_limits<double>::infinity(), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.price) + " at " + std::to_string(c.sz_decimals));
        if (c.valid) {
            EXPECT_NO_THROW((void)exchange::price_wire(c.price, c.sz_decimals));
        } else {
            EXPECT_THROW((void)exchange::price_wire(c.price, c.sz_decimals), std::invalid_argument);
        }
    }
    // A size decimal count beyond what a perp can have is refused, never rounded to tens.
    EXPECT_THROW((void)exchange::slippage_price(100.0, true, 0.01, 7), std::invalid_argument);
    // A mid so small that the price rounds to nothing.
    EXPECT_THROW((void)exchange::price_wire(exchange::slippage_price(1e-7, false, 0.01, 0), 0), std::invalid_argument);
}

TEST(ExchangeWire, SizesAreCutTowardZeroToTheMarketsDecimals) {
    struct Case {
        double size;
        int sz_decimals;
        const char* wire;
    };
    const std::vector<Case> cases = {
        {0.29, 2, "0.29"},  // 0.29 * 100 is 28.999... in binary; the cut works on the decimal form
        {0.0147, 4, "0.0147"},
        {0.01479, 4, "0.0147"},
        {1.999999, 2, "1.99"},
        {0.00735, 4, "0.0073"},
        {2.5, 0, "2"},
        {100.0, 0, "100"},
        {0.45, 5, "0.45"},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange::size_wire(c.size, c.sz_decimals), c.wire) << c.size;
}

TEST(ExchangeWire, SizesThatCannotGoOnTheWireExactlyAreRefused) {
    struct Case {
        double size;
        int sz_decimals;
        const char* message;
    };
    const std::vector<Case> cases = {
        {0.0, 4, "The order size 0.0 is not a positive number. Nothing was sent."},
        {-0.0, 4, "The order size -0.0 is not a positive number. Nothing was sent."},
        {-0.5, 4, "The order size -0.5 is not a positive number. Nothing was sent."},
        {std::nan(""), 4, "The order size nan is not a positive number. Nothing was sent."},
        {std::numeric_limits<double>::infinity(), 4, "The order size inf is not a positive number. Nothing was sent."},
        {0.00009, 4, "The order size 9e-05 cuts to 0 at this market's 4 size decimals. Nothing was sent."},
        {0.4, 0, "The order size 0.4 cuts to 0 at this market's 0 size decimals. Nothing was sent."},
        {123456789012.12344, 5, "The order size 123456789012.12344 cannot be sent exactly. Nothing was sent."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            (void)exchange::size_wire(c.size, c.sz_decimals);
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace varnel::wire_test
