#pragma once
// UTF-8 text helpers shared by the modules that read outside text (request
// bodies, files, plans). Safe from any thread.
#include <string>
#include <string_view>

namespace varnel {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Decodes the code point at byte `i` and moves `i` past it; a malformed
// sequence reads as U+FFFD and moves one byte on.
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& i);

// The number of characters (code points); a malformed byte counts as one, as
// next_code_point reads it.
[[nodiscard]] std::size_t code_point_count(std::string_view text);

// Throws std::runtime_error("{what} is not valid UTF-8 text.") when it is not.
void require_utf8(std::string_view bytes, std::string_view what);

// Unicode white space as Python's str.isspace counts it, the ASCII
// separators U+001C..U+001F and U+0085 included.
[[nodiscard]] bool is_unicode_space(char32_t c);

// Removes Unicode white space from both ends. The text must be valid UTF-8.
[[nodiscard]] std::string trim_unicode_space(std::string_view text);

// Splits at every run of Unicode white space and joins the pieces with single
// spaces. The text must be valid UTF-8.
[[nodiscard]] std::string collapse_unicode_space(std::string_view text);

// The last `count` code points of a valid UTF-8 text (all of it when shorter).
[[nodiscard]] std::string last_code_points(std::string_view text, std::size_t count);

// A-Z turned to a-z; every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// A sentence without its closing full stops and blanks, to sit inside another.
[[nodiscard]] std::string without_final_stop(std::string_view sentence);

// The text cut to `limit` bytes ("..." marks a cut), with line breaks and tabs
// as `for_breaks` and every other byte outside printable ASCII as "?": safe
// to quote from outside (an answer, a request, a setting) in a sentence or on
// one line of standard error.
[[nodiscard]] std::string printable(std::string_view text, std::size_t limit, char for_breaks = ' ');

// Line ends CR LF and lone CR become LF.
[[nodiscard]] std::string normalise_line_ends(std::string_view text);

}  // namespace varnel
