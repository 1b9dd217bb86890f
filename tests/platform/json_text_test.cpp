/*
 * Checks the number and JSON text helpers: shortest round-trip and printf-like number forms, a
 * strict decimal reader, one-line and indented JSON writers, a quoted literal form that writes
 * True, False and None, and the given() emptiness rule. Each test compares whole output strings
 * for fixed inputs, so any change in spacing, quoting or escaping is caught. One test switches the
 * process to a comma-decimal locale and then restores it, to show that none of these outputs
 * follows the locale.
 */
#include "platform/json_text.h"

#include <clocale>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace varnel::json_text_test {
namespace {

TEST(NumberFormats, ShortestRoundTripForm) {
    // Whole numbers keep ".0"; 1e15 stays plain while 1e16 switches to an exponent. 0.0001 stays
    // plain but 1e-05 gets a two-digit exponent, -0.0 keeps its sign, and non-finite values are
    // lowercase words.
    const std::pair<double, const char*> cases[] = {
        {150.0, "150.0"}, {2.0, "2.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {2.5, "2.5"},
        {1e-05, "1e-05"}, {0.0001, "0.0001"}, {1.5e-05, "1.5e-05"}, {1e16, "1e+16"},
        {1.5e16, "1.5e+16"}, {1e15, "1000000000000000.0"}, {1234567890123456.0, "1234567890123456.0"},
        {0.1 + 0.2, "0.30000000000000004"}, {-120.5, "-120.5"}, {1e100, "1e+100"}, {5e-324, "5e-324"},
        {std::nan(""), "nan"}, {INFINITY, "inf"}, {-INFINITY, "-inf"},
    };
    for (auto [value, text] : cases) EXPECT_EQ(format_repr(value), text) << text;
}

TEST(NumberFormats, PrintfForms) {
    // format_g gives six significant digits, as in %g: 1234567 becomes 1.23457e+06 and 123456.7
    // becomes 123457.
    EXPECT_EQ(format_g(65000), "65000");
    EXPECT_EQ(format_g(59000.5), "59000.5");
    EXPECT_EQ(format_g(1234567), "1.23457e+06");
    EXPECT_EQ(format_g(123456.7), "123457");
    EXPECT_EQ(format_g(4.285714), "4.28571");
    EXPECT_EQ(format_g(2.0), "2");
    EXPECT_EQ(format_g(0.0001), "0.0001");
    EXPECT_EQ(format_g(0.00001), "1e-05");
    EXPECT_EQ(format_fixed(-0.0000125, 6), "-0.000013");
    EXPECT_EQ(format_fixed(2.5, 2), "2.50");
    // format_thousands rounds to a whole number and then groups by three: 5000.4 gives 5,000 and
    // -1234567.5 gives -1,234,568.
    EXPECT_EQ(format_thousands(6250), "6,250");
    EXPECT_EQ(format_thousands(5000.4), "5,000");
    EXPECT_EQ(format_thousands(0), "0");
    EXPECT_EQ(format_thousands(999), "999");
    EXPECT_EQ(format_thousands(-1234567.5), "-1,234,568");
    EXPECT_EQ(format_thousands(1e6), "1,000,000");
    // A level keeps its digits: grouped only when whole.
    EXPECT_EQ(format_level(59000), "59,000");
    EXPECT_EQ(format_level(0.3125), "0.3125");
    // 64000.5 is not whole, so it is left ungrouped; 1e20 falls back to its exponent form.
    EXPECT_EQ(format_level(64000.5), "64000.5");
    EXPECT_EQ(format_level(1e20), "1e+20");
}

TEST(NumberFormats, IgnoreTheProcessLocale) {
    // GTK sets the locale from the environment; numbers must not follow it.
    const char* old = std::setlocale(LC_ALL, nullptr);
    std::string saved = old ? old : "C";
    // Tries two common comma-decimal locales and skips the test when neither is installed.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "fr_FR.UTF-8")) {
        GTEST_SKIP() << "no comma-decimal locale installed";
    }
    EXPECT_EQ(format_repr(0.5), "0.5");
    EXPECT_EQ(format_g(0.5), "0.5");
    EXPECT_EQ(dump_line(Json::parse("[0.5]")), "[0.5]");
    // Restores the saved locale, so later tests in the same process run under the old one.
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(NumberFormats, ReadDecimalTakesOnlyAWholeFiniteNumber) {
    EXPECT_EQ(read_decimal("105.5"), 105.5);
    EXPECT_EQ(read_decimal("-1e-3"), -0.001);
    EXPECT_EQ(read_decimal("0.0"), 0.0);
    // Rejected: empty text, a leading plus, surrounding spaces, grouping, hex, nan and inf words,
    // 1e999 (which overflows) and trailing junk.
    for (const char* bad : {"", "+1", " 1", "1 ", "1,000", "0x10", "nan", "inf", "1e999", "12abc"}) {
        EXPECT_FALSE(read_decimal(bad).has_value()) << bad;
    }
}

TEST(JsonWriters, OneLineForm) {
    Json record = Json::parse(R"({"b": 1, "a": [2.0, "é😀", null, true], "c": {}, "d": -3, "e": "q\"\\\n\u007f"})");
    EXPECT_EQ(dump_line(record),
              R"({"b": 1, "a": [2.0, "\u00e9\ud83d\ude00", null, true], "c": {}, "d": -3, "e": "q\"\\\n\u007f"})");
    Json special = Json::array({std::nan(""), INFINITY, -INFINITY, 1e16});
    EXPECT_EQ(dump_line(special), "[NaN, Infinity, -Infinity, 1e+16]");
    EXPECT_EQ(dump_line(Json("bad \xff byte")), "\"bad \\ufffd byte\"");
}

TEST(JsonWriters, IndentedForm) {
    Json list = Json::parse(R"([{"id": "ab", "size": 2.5, "stop": null, "entry": 150.0}, {"coin": "é"}])");
    // Two spaces per level of nesting; an empty array stays "[]".
    EXPECT_EQ(dump_indented(list),
              "[\n  {\n    \"id\": \"ab\",\n    \"size\": 2.5,\n    \"stop\": null,\n    \"entry\": 150.0\n  },\n"
              "  {\n    \"coin\": \"\\u00e9\"\n  }\n]");
    EXPECT_EQ(dump_indented(Json::array()), "[]");
}

TEST(LiteralForm, PrintsAnAnswerAsOneLine) {
    const Json answer = Json::parse(
        R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"filled": )"
        R"({"totalSz": "2.5", "avgPx": "150.1", "oid": 77747314}}]}}, "n": [1.0, 1e-05, -3, true, false, null, {}, []]})");
    // Strings are single-quoted, booleans become True and False, null becomes None, and numbers
    // that arrive as strings stay strings.
    EXPECT_EQ(format_literal(answer),
              "{'status': 'ok', 'response': {'type': 'order', 'data': {'statuses': [{'filled': "
              "{'totalSz': '2.5', 'avgPx': '150.1', 'oid': 77747314}}]}}, 'n': [1.0, 1e-05, -3, True, False, None, {}, []]}");
    EXPECT_EQ(format_literal(Json(nullptr)), "None");
    EXPECT_EQ(format_literal(Json(18446744073709551615ull)), "18446744073709551615");
    EXPECT_EQ(format_literal(Json(std::nan(""))), "nan");
}

TEST(LiteralForm, TextsStayOnOneLineAndShowWhereTheyEnd) {
    const std::pair<std::string, std::string> cases[] = {
        {"it's", R"('it\'s')"},
        {"back\\slash", R"('back\\slash')"},
        {"two\nlines\r\n\ttab", R"('two\nlines\r\n\ttab')"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "'caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80'"},  // letters and signs stay
        {"\x0b\x0c\x1c\x1e\x7f", R"('\x0b\x0c\x1c\x1e\x7f')"},
        {"nel\xc2\x85 nbsp\xc2\xa0", R"('nel\x85 nbsp\xa0')"},
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", R"('ls\u2028ps\u2029')"},
        {"rtl\xe2\x80\xae" "end\xe2\x81\xa6", R"('rtl\u202eend\u2066')"},  // direction overrides cannot reorder the quote
        {"zw\xe2\x80\x8b bom\xef\xbb\xbf", R"('zw\u200b bom\ufeff')"},
        {"tag\xf3\xa0\x80\x81", R"('tag\U000e0001')"},
        {"bad \xff byte", R"('bad \ufffd byte')"},
        {"overlong \xc0\xaf slash", "'overlong / slash'"},
    };
    for (const auto& [text, literal] : cases) {
        EXPECT_EQ(format_literal(Json(text)), literal) << literal;
    }
    const Json keyed = Json::object({{"a'\nb", "x"}});
    // Keys are escaped the same way as values.
    EXPECT_EQ(format_literal(keyed), R"({'a\'\nb': 'x'})");
}

TEST(Given, FollowsTheOptionalValueRule) {
    // False for null, false, zero, and the empty string, array and object; anything else is given,
    // even "0", " ", [0] and an object holding null.
    for (const char* text : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
        EXPECT_FALSE(given(Json::parse(text))) << text;
    }
    for (const char* text : {"true", "1", "-2", "0.5", "\"0\"", "\" \"", "[0]", "{\"a\": null}"}) {
        EXPECT_TRUE(given(Json::parse(text))) << text;
    }
    Json record = Json::parse(R"({"a": 1, "b": 0})");
    EXPECT_TRUE(given(record, "a"));
    EXPECT_FALSE(given(record, "b"));
    EXPECT_FALSE(given(record, "missing"));
    // With a key, it is false when the key is missing or the value is not an object.
    EXPECT_FALSE(given(Json::array(), "a"));
}

}  // namespace
}  // namespace varnel::json_text_test
