#pragma once
// Records and their text forms: the one place where JSON values and numbers
// become text. Every function here ignores the process locale (GTK sets it),
// so "0.5" never turns into "0,5". All functions are safe from any thread.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

using Json = nlohmann::ordered_json;

// Parses JSON text; a discarded value (is_discarded()) when the text is not
// JSON or nests more than 256 levels deep, which no file of ours needs and
// which would exhaust the stack of every later copy or writer.
[[nodiscard]] Json parse_or_discarded(std::string_view text);

// How deep an answer from outside the program may nest: far more than any
// exchange or model answer needs.
inline constexpr int ANSWER_DEPTH = 64;

// Reads JSON that came from outside the program (the exchange's or a model
// server's answer). `what` names the text in the failure sentence, e.g. "The
// exchange's answer". Throws std::runtime_error:
//   "{what} is not valid JSON ({the reader's description, printable ASCII,
//    at most 200 characters})."
//   "{what} is nested more than 64 levels deep."
// The depth limit keeps every later copy or writer of the value, all of them
// recursive, off the end of the stack.
[[nodiscard]] Json read_answer(std::string_view text, std::string_view what);

// One-line JSON: ", " between members and items, ": " after keys, record order
// kept, every non-ASCII character as \u escapes (surrogate pairs above U+FFFF),
// floats in the shortest round-trip form (150.0, 1e-05), NaN / Infinity /
// -Infinity for non-finite floats. Invalid UTF-8 in a text becomes U+FFFD.
[[nodiscard]] std::string dump_line(const Json& value);

// Indented JSON, two spaces a level, same escapes and numbers as dump_line;
// an empty list or record is "[]" / "{}". No final newline.
[[nodiscard]] std::string dump_indented(const Json& value);

// A text as a JSON string literal with ASCII escapes (quotes included).
[[nodiscard]] std::string json_quote(std::string_view text);

// Shortest text that reads back as the same double; a whole value keeps ".0";
// exponent form ("1e+16", "1.5e-05") from 1e16 up and below 1e-4; "nan",
// "inf", "-inf" for non-finite values.
[[nodiscard]] std::string format_repr(double value);

// The one-line literal form of a value, as the journal prints an exchange's
// answer: a record as {'key': value, ...} in its order, a list as [a, b], a
// text in single quotes, true / false / null as True / False / None, a whole
// number as written, other numbers as format_repr. Inside a text the quote
// and the backslash are escaped, and so is every character that would end
// the line, hide, or reorder what follows (controls, separators, invisible
// format characters) as \n, \t, \r, \xNN, \uNNNN or \UNNNNNNNN; other
// letters (é) stay as they are. Invalid UTF-8 reads as \ufffd. The result
// never holds a line end of any kind.
[[nodiscard]] std::string format_literal(const Json& value);

// printf("%g"): 6 significant digits, trailing zeros dropped.
[[nodiscard]] std::string format_g(double value);

// printf("%.{decimals}f").
[[nodiscard]] std::string format_fixed(double value, int decimals);

// printf("%.0f") with the digits grouped in threes by commas: 6,250.
[[nodiscard]] std::string format_thousands(double value);

// A price level as a person reads it: grouped when whole (59,000), else the
// shortest digits that read back the same (0.3125).
[[nodiscard]] std::string format_level(double value);

// A decimal number that is the whole text ("105.5", "-1e-3"), read without
// the locale; nothing for any other text, for a leading "+" or white space,
// and for NaN, infinities and values beyond the double range.
[[nodiscard]] std::optional<double> read_decimal(std::string_view text);

// True when two values hold the same data: records member for member whatever
// their order, whole numbers by value whether read as signed or not, floats
// bit for bit except that every NaN equals every NaN, and a whole number never
// equal to a float (3 is not 3.0). Recursive: for values no deeper than the
// readers admit.
[[nodiscard]] bool same_data(const Json& a, const Json& b);

// The optional-value rule: present and not null, false, zero, an empty text,
// an empty list or an empty record. A non-empty text ("0") is always given.
[[nodiscard]] bool given(const Json& value);
// The same test for a member of a record; a missing key, or a value that is
// not a record, gives false.
[[nodiscard]] bool given(const Json& record, std::string_view key);

// A member of a record, or a null value when the key is missing or the value
// is not a record: for reading records that came from a file or the page.
[[nodiscard]] const Json& member_of(const Json& record, std::string_view key);

}  // namespace varnel
