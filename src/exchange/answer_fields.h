#pragma once
// How the exchange's answers are read field by field, written once for every
// reader of them (the market data client, the account summary, the order
// client's reads): which value counts as missing, how a number or a whole
// number is read, and the sentences a reader fails with. Pure; safe from any
// thread.
//
// Failures are std::runtime_error whose text is a sentence for the person:
//   shape:   "The exchange's answer has an unexpected shape: {what}."
//   number:  "The exchange's answer holds {field} {value}, which is not a number."
//            (or "... which is not a whole number."; the value cut to 60 bytes)
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace varnel::market {

// "The exchange's answer has an unexpected shape: {what}."
[[nodiscard]] std::string shape_sentence(std::string_view what);

// Throws std::runtime_error(shape_sentence(what)).
[[noreturn]] void fail_shape(std::string_view what);

// Absent, null, false, the number 0 or an empty text. A non-empty text such
// as "0.0" is never missing; a record or a list never is.
[[nodiscard]] bool missing(const Json& record, std::string_view key);

// A decimal text or a JSON number, as a double; `fallback` when missing. Any
// other value, or a text that is not a decimal number, throws the number
// sentence.
[[nodiscard]] double number_field(const Json& record, std::string_view key, double fallback);

// A JSON number cut toward zero, or a text of digits; `fallback` when
// missing. Anything else, or a value outside 64 bits, throws the whole-number
// sentence.
[[nodiscard]] std::int64_t whole_field(const Json& record, std::string_view key, std::int64_t fallback);

// A member that must be a record; a missing one counts as an empty record.
// One that is neither throws shape_sentence(what).
[[nodiscard]] const Json& record_field(const Json& record, std::string_view key, std::string_view what);

// A price the exchange may leave out or spell "NaN": the number, or null
// unless it is a finite JSON number or a decimal text. Never throws.
[[nodiscard]] Json optional_number(const Json& record, std::string_view key);

}  // namespace varnel::market
