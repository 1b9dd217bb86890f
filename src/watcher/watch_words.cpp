/*
 * Turns outside text and numbers into the watcher's journal and page wording. `sentence` and
 * `shortened` shape error text for events and notes. `one_line` flattens line breaks so an entry
 * stays on its own lines, and `write_journal` joins lines through it, reporting a failed write as
 * text instead of throwing. `price_words` and `tidy` keep prices and sizes readable and free of
 * binary noise.
 */
#include "watcher/watch_words.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "platform/json_text.h"
#include "platform/text.h"
#include "records/journal.h"

namespace varnel::watcher {

std::string sentence(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    if (text.empty()) return "The call failed.";
    if (text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
    return text;
}

std::string shortened(const std::string& text) {
    // The cut is by bytes, so it can fall inside a multi-byte character.
    return text.size() > 300 ? text.substr(0, 300) + "..." : text;
}

// No outside text (the exchange's words, a hand-edited coin or id) may start
// a heading or a "pnl:" line of its own.
std::string one_line(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = next_code_point(text, i);
        if (c < 0x20 || c == 0x7f || c == 0x85 || c == 0x2028 || c == 0x2029) {
            out += ' ';
        } else if (c == 0xFFFD) {
            // Written as the three UTF-8 bytes of U+FFFD instead of copying the bytes it was read
            // from.
            out += "\xef\xbf\xbd";
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

std::string write_journal(const std::string& coin, const std::vector<std::string>& lines) {
    std::string body;
    for (const std::string& line : lines) body += (body.empty() ? "" : "\n") + one_line(line);
    try {
        journal::add(one_line(coin), body);
    } catch (const std::exception& e) {
        // The leading space lets callers append this to a sentence of their own.
        return " The journal could not be written: " + sentence(e.what());
    }
    return "";
}

std::string number_text(double value) { return format_repr(value); }

std::string price_words(double value) {
    std::string digits = format_repr(value);
    // Exponent forms are returned ungrouped.
    if (digits.find_first_of("eE") != std::string::npos) return digits;
    if (digits.ends_with(".0")) digits.resize(digits.size() - 2);
    const std::size_t sign = digits.starts_with('-') ? 1 : 0;
    const std::size_t point = std::min(digits.find('.'), digits.size());
    std::string grouped = digits.substr(0, sign);
    for (std::size_t i = sign; i < point; ++i) {
        // A comma goes before each digit with a multiple of three digits after it: "-1234.5" has
        // sign 1 and point 5, so one comma at i = 2 gives "-1,234.5".
        if (i > sign && (point - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped + digits.substr(point);
}

// For example, 0.3 - 0.1 = 0.19999999999999998 rounds back to 0.2.
double tidy(double value) { return std::round(value * 1e8) / 1e8; }

}  // namespace varnel::watcher
