/*
 * Turns Json values into text in three styles and reads JSON text back under a nesting bound.
 * write_line gives one-line JSON, write_indented gives a two-space indented form that falls back
 * to write_line for scalars and empty containers, and write_literal gives a literal form with
 * single-quoted strings and True, False and None. All three spell floats through format_repr.
 * write_text_literal re-encodes each code point and escapes those that shows_as_itself rejects.
 * The remaining functions format numbers for display, parse decimals, and compare, test or look up
 * Json values.
 */
#include "platform/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "platform/text.h"

namespace varnel {
namespace {

// The result runs from the buffer's start to r.ptr; the buffer is sized for fixed-format doubles,
// whose integer part alone can run past 300 digits.
std::string chars(double value, std::chars_format format, int precision) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, value, format, precision);
    return std::string(buf, r.ptr);
}

// Integers keep the library's dump; floats use format_repr, except NaN and infinities, which get
// the tokens NaN, Infinity and -Infinity.
std::string json_number(const Json& value) {
    if (!value.is_number_float()) return value.dump();
    double d = value.get<double>();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return format_repr(d);
}

// Members appear in the Json object's own iteration order, separated by ", " and ": ", with keys
// quoted through json_quote.
void write_line(const Json& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += json_quote(it.key());
            out += ": ";
            write_line(it.value(), out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            write_line(item, out);
        }
        out += ']';
    } else if (value.is_string()) {
        out += json_quote(value.get_ref<const std::string&>());
    } else if (value.is_number()) {
        out += json_number(value);
    } else {
        out += value.dump();
    }
}

// At depth 0 members are indented 2 spaces and the closing bracket 0; each level adds 2. An empty
// object or array goes to write_line and stays "{}" or "[]".
void write_indented(const Json& value, int depth, std::string& out) {
    const std::string inner(2 * (depth + 1), ' ');
    const std::string outer(2 * depth, ' ');
    if (value.is_object() && !value.empty()) {
        out += "{\n";
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ",\n";
            first = false;
            out += inner + json_quote(it.key()) + ": ";
            write_indented(it.value(), depth + 1, out);
        }
        out += "\n" + outer + "}";
    } else if (value.is_array() && !value.empty()) {
        out += "[\n";
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ",\n";
            first = false;
            out += inner;
            write_indented(item, depth + 1, out);
        }
        out += "\n" + outer + "]";
    } else {
        write_line(value, out);
    }
}

// Characters a reader sees as themselves on one line. Controls, line and
// paragraph separators, spaces other than the blank, invisible format and
// direction marks, private-use and special code points are escaped instead:
// they would end the line, hide, or reorder the text around them.
bool shows_as_itself(char32_t c) {
    // Only 0x20 through 0x7E pass in ASCII; the other controls and DEL are escaped.
    if (c < 0x80) return c >= 0x20 && c < 0x7f;
    // This covers the C1 controls 0x80 to 0x9F and the no-break space 0xA0.
    if (c <= 0xA0 || c == 0xAD || c == 0x034F || c == 0x061C || c == 0x1680 || c == 0x180E) return false;
    if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F)) return false;
    if (c == 0x3000 || c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFF)) return false;
    // 0xD800 to 0xF8FF spans the surrogates and the private-use block of the first plane.
    if ((c >= 0xD800 && c <= 0xF8FF) || (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A)) return false;
    return c < 0xE0000;  // tags, private use and beyond the last code point
}

// Writes the lowest digits*4 bits, high nibble first, zero-padded: write_hex(0xE9, 2) gives "e9",
// write_hex(0x200B, 4) gives "200b".
void write_hex(char32_t c, int digits, std::string& out) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += "0123456789abcdef"[(c >> shift) & 0xF];
}

// Standard UTF-8 by range: 0xE9 becomes the two bytes C3 A9, 0x20AC the three bytes E2 82 AC.
void write_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void write_text_literal(std::string_view text, std::string& out) {
    out += '\'';
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_code_point(text, i);
        // Backslash and quote are tested first so that they are always escaped, never written as
        // themselves.
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (shows_as_itself(c)) {
            write_utf8(c, out);  // not the bytes read: an overlong form would not be UTF-8
        } else if (c <= 0xFF) {
            out += "\\x";
            write_hex(c, 2, out);
        } else if (c <= 0xFFFF) {
            out += "\\u";
            write_hex(c, 4, out);
        } else {
            out += "\\U";
            write_hex(c, 8, out);
        }
    }
    out += '\'';
}

// Keys are written as text literals like strings; floats go through format_repr, so NaN and
// infinities come out as nan, inf and -inf; null and any other type come out as None.
void write_literal(const Json& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            write_text_literal(it.key(), out);
            out += ": ";
            write_literal(it.value(), out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            write_literal(item, out);
        }
        out += ']';
    } else if (value.is_string()) {
        write_text_literal(value.get_ref<const std::string&>(), out);
    } else if (value.is_number_float()) {
        out += format_repr(value.get<double>());
    } else if (value.is_number()) {
        out += value.dump();
    } else if (value.is_boolean()) {
        out += value.get<bool>() ? "True" : "False";
    } else {
        out += "None";
    }
}

}  // namespace

// Parsing with exceptions off yields a discarded value on bad text. Past depth 256 the callback
// rejects every further value, so the result is replaced by a discarded value as well.
Json parse_or_discarded(std::string_view text) {
    constexpr int MAX_DEPTH = 256;
    bool too_deep = false;
    const Json::parser_callback_t depth_check = [&too_deep](int depth, Json::parse_event_t, Json&) {
        if (depth > MAX_DEPTH) too_deep = true;
        return !too_deep;
    };
    Json parsed = Json::parse(text.begin(), text.end(), depth_check, false);
    return too_deep ? Json(Json::value_t::discarded) : parsed;
}

Json read_answer(std::string_view text, std::string_view what) {
    // Past the limit every value is dropped as it is read, so even a very deep
    // text costs no more than its length; the flag tells that apart from a
    // text that is simply not JSON.
    bool too_deep = false;
    // Only the opening of an object or array at depth ANSWER_DEPTH or more trips the flag; scalars
    // at that depth are kept.
    const Json::parser_callback_t depth_check = [&too_deep](int depth, Json::parse_event_t event, Json&) {
        const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && depth >= ANSWER_DEPTH) too_deep = true;
        return !too_deep;
    };
    Json parsed;
    try {
        parsed = Json::parse(text.begin(), text.end(), depth_check);
    } catch (const Json::exception& e) {
        // When the flag is set, a parse error is put aside so that the depth message below is
        // thrown instead.
        if (!too_deep) {
            // The library's text starts with its own tag in brackets; keep the part after it.
            std::string_view reason = e.what();
            // "[tag] reason" becomes "reason"; a message with no "] " is kept whole.
            if (const auto close = reason.find("] "); close != std::string_view::npos) reason.remove_prefix(close + 2);
            throw std::runtime_error(std::string(what) + " is not valid JSON (" + printable(reason, 200) + ").");
        }
    }
    if (too_deep) {
        throw std::runtime_error(std::string(what) + " is nested more than " + std::to_string(ANSWER_DEPTH) +
                                 " levels deep.");
    }
    return parsed;
}

std::string dump_line(const Json& value) {
    std::string out;
    write_line(value, out);
    return out;
}

std::string dump_indented(const Json& value) {
    std::string out;
    write_indented(value, 0, out);
    return out;
}

std::string json_quote(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string format_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    const bool negative = s[0] == '-';
    if (negative) s.erase(0, 1);
    const auto e = s.find('e');
    const int exponent = std::atoi(s.c_str() + e + 1);
    std::string digits = s.substr(0, e);
    // A single-digit mantissa such as "1e+02" has no point to remove.
    if (digits.size() > 1) digits.erase(1, 1);  // the point after the first digit

    std::string out;
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out = "0." + std::string(-exponent - 1, '0') + digits;
        } else if (static_cast<int>(digits.size()) <= exponent + 1) {
            out = digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
        }
    } else {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        const int magnitude = std::abs(exponent);
        out += exponent < 0 ? "e-" : "e+";
        // The exponent keeps at least two digits: e-07, not e-7.
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    }
    return negative ? "-" + out : out;
}

std::string format_literal(const Json& value) {
    std::string out;
    write_literal(value, out);
    return out;
}

// Six significant digits: 1234567.0 becomes "1.23457e+06" and 0.5 becomes "0.5".
std::string format_g(double value) { return chars(value, std::chars_format::general, 6); }

std::string format_fixed(double value, int decimals) {
    return chars(value, std::chars_format::fixed, decimals);
}

// Commas go in from the right, skipping a leading minus: "-1234567" becomes "-1234,567" and then
// "-1,234,567". Non-finite values are returned as to_chars spells them.
std::string format_thousands(double value) {
    std::string s = format_fixed(value, 0);
    if (!std::isfinite(value)) return s;
    const std::size_t start = (s[0] == '-') ? 1 : 0;
    for (std::size_t i = s.size(); i > start + 3; i -= 3) s.insert(i - 3, ",");
    return s;
}

std::string format_level(double value) {
    // Whole values under 1e15 get thousands separators (3.0 gives "3"); fractions and larger
    // values keep format_repr, so 2.5 gives "2.5".
    if (value == std::floor(value) && std::fabs(value) < 1e15) return format_thousands(value);
    return format_repr(value);
}

std::optional<double> read_decimal(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // The whole text must be one number: "1e3" gives 1000, while "", "12x", "1e999" (out of range)
    // and "inf" give nothing. from_chars takes no leading "+" or blank.
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Stricter than ==: integer 1 and float 1.0 differ by type, 0.0 and -0.0 differ by sign, and two
// NaNs count as the same.
bool same_data(const Json& a, const Json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        // Unsigned only above the signed range, so signs tell them apart.
        if (a.is_number_unsigned() != b.is_number_unsigned()) {
            const Json& signed_one = a.is_number_unsigned() ? b : a;
            // A signed 5 and an unsigned 5 match, but a negative signed value never matches,
            // although casting it to uint64 could equal a large unsigned one.
            if (signed_one.get<std::int64_t>() < 0) return false;
            return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        }
        return a == b;
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::number_float: {
            const double x = a.get<double>();
            const double y = b.get<double>();
            if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
            return x == y && std::signbit(x) == std::signbit(y);
        }
        case Json::value_t::array:
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!same_data(a[i], b[i])) return false;
            }
            return true;
        case Json::value_t::object:
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                // Keys are looked up in b, so the order of members does not matter.
                const auto other = b.find(it.key());
                if (other == b.end() || !same_data(it.value(), *other)) return false;
            }
            return true;
        default:
            return a == b;
    }
}

// Truthiness: null, discarded, false, zero, empty strings and empty containers are not given;
// anything else is.
bool given(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;  // NaN is given, as in Python
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return !value.empty();
    }
    return false;
}

bool given(const Json& record, std::string_view key) {
    if (!record.is_object()) return false;
    auto it = record.find(key);
    return it != record.end() && given(*it);
}

// Returns a static null Json when the record is not an object or lacks the key, so callers can
// read without checking and the reference stays valid.
const Json& member_of(const Json& record, std::string_view key) {
    static const Json absent;
    if (!record.is_object()) return absent;
    const auto it = record.find(key);
    return it == record.end() ? absent : *it;
}

}  // namespace varnel
