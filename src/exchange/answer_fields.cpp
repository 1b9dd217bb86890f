/*
 * Holds the shared rules for reading fields from exchange answers and the sentences their failures
 * throw. missing decides absence by a loose test. number_field, whole_field and record_field
 * return their fallback for anything missing accepts, and only then check the kind.
 * optional_number instead gives null for anything it cannot read.
 */
#include "exchange/answer_fields.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/text.h"

namespace varnel::market {
namespace {

constexpr std::size_t SHOWN_VALUE_BYTES = 60;

[[noreturn]] void fail_number(std::string_view field, const Json& value, std::string_view kind) {
    throw std::runtime_error("The exchange's answer holds " + std::string(field) + " " +
                             printable(dump_line(value), SHOWN_VALUE_BYTES) + ", which is not " + std::string(kind) +
                             ".");
}

// Accepts only a text that is wholly an integer within int64 range: "12" parses, while "12.5", "
// 12" and a value past the range do not.
std::optional<std::int64_t> parse_whole(const std::string& text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

std::string shape_sentence(std::string_view what) {
    return "The exchange's answer has an unexpected shape: " + std::string(what) + ".";
}

void fail_shape(std::string_view what) { throw std::runtime_error(shape_sentence(what)); }

bool missing(const Json& record, std::string_view key) {
    const auto it = record.find(key);
    if (it == record.end()) return true;
    const Json& v = *it;
    if (v.is_null()) return true;
    // missing is loose: false, 0, 0.0 and "" all count as absent, so a zero figure reads as the
    // caller's fallback, while an empty record or list counts as present.
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0.0;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    return false;
}

double number_field(const Json& record, std::string_view key, double fallback) {
    if (missing(record, key)) return fallback;
    const Json& v = record.at(key);
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        if (const auto parsed = read_decimal(v.get_ref<const std::string&>())) return *parsed;
    }
    fail_number(key, v, "a number");
}

std::int64_t whole_field(const Json& record, std::string_view key, std::int64_t fallback) {
    if (missing(record, key)) return fallback;
    const Json& v = record.at(key);
    // An unsigned value above INT64_MAX would wrap if read as int64, so it falls through to the
    // failure.
    if (v.is_number_integer() && (!v.is_number_unsigned() || v.get<std::uint64_t>() <= INT64_MAX)) {
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        // Floats are truncated toward zero: 3.9 gives 3 and -3.9 gives -3; NaN fails both bounds
        // below and reaches the failure.
        const double cut = std::trunc(v.get<double>());
        // 2^63 is exact as a double; everything below it fits.
        if (cut >= -9223372036854775808.0 && cut < 9223372036854775808.0) return static_cast<std::int64_t>(cut);
    }
    if (v.is_string()) {
        if (const auto parsed = parse_whole(v.get_ref<const std::string&>())) return *parsed;
    }
    fail_number(key, v, "a whole number");
}

const Json& record_field(const Json& record, std::string_view key, std::string_view what) {
    static const Json EMPTY = Json::object();
    if (missing(record, key)) return EMPTY;
    const Json& v = record.at(key);
    // A value that is present but not a record raises the caller's own wording through fail_shape.
    if (!v.is_object()) fail_shape(what);
    return v;
}

Json optional_number(const Json& record, std::string_view key) {
    const auto it = record.find(key);
    if (it == record.end()) return nullptr;
    if (it->is_number()) {
        const double value = it->get<double>();
        return std::isfinite(value) ? Json(value) : Json(nullptr);
    }
    if (it->is_string()) {
        if (const auto parsed = read_decimal(it->get_ref<const std::string&>())) return *parsed;
    }
    return nullptr;
}

}  // namespace varnel::market
