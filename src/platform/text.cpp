/*
 * Decodes, checks and reshapes UTF-8 text byte by byte, with no library decoder. next_code_point
 * is the shared step: it reads one code point and advances a byte index. The counting, trimming
 * and collapsing helpers walk text with it, so a malformed byte is one U+FFFD to them.
 * is_valid_utf8 decodes again with stricter checks, and the remaining helpers work on raw bytes.
 */
#include "platform/text.h"

#include <stdexcept>

namespace varnel {
namespace {

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the count of continuation bytes: 0xxxxxxx none, 110xxxxx one,
    // 1110xxxx two, 11110xxx three; anything else, such as a stray 10xxxxxx, is -1.
    const int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    // Bytes i+1..i+extra must lie inside the text; a 0xE2 as the last byte has none and reads as
    // U+FFFD.
    if (extra < 0 || i + extra >= s.size()) {
        ++i;
        return extra == 0 ? b : 0xFFFD;
    }
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= extra; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        // Each continuation adds six bits: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9. No overlong,
        // surrogate or range check is made here.
        c = (c << 6) | (cb & 0x3F);
    }
    i += extra + 1;
    return c;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        int extra;
        char32_t min;
        char32_t c;
        if ((b & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, c = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, c = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, c = b & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            const auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80) return false;
            c = (c << 6) | (cb & 0x3F);
        }
        // The minimum rejects overlong forms: 0xC0 0x80 decodes to 0, below 0x80. Leads 0xF5..0xF7
        // pass the mask but decode above 0x10FFFF.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) (void)next_code_point(text, i);
    return count;
}

void require_utf8(std::string_view bytes, std::string_view what) {
    if (!is_valid_utf8(bytes)) throw std::runtime_error(std::string(what) + " is not valid UTF-8 text.");
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_unicode_space(std::string_view text) {
    // start stays at text.size() until a non-space is seen, and end is the byte just past the last
    // non-space. For "  ab " start is 2 and end is 4; all-space text leaves start >= end.
    std::size_t start = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        if (!is_unicode_space(next_code_point(text, i))) {
            if (start == text.size()) start = at;
            end = i;
        }
    }
    return start >= end ? std::string() : std::string(text.substr(start, end - start));
}

std::string collapse_unicode_space(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        if (is_unicode_space(next_code_point(text, i))) {
            // A run of spaces only sets a flag, and only once something has been written, so
            // leading and trailing runs add nothing.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out.append(text.substr(at, i - at));
    }
    return out;
}

std::string last_code_points(std::string_view text, std::size_t count) {
    std::size_t i = text.size();
    while (i > 0 && count > 0) {
        --i;
        // Only lead bytes are counted. For "aé" and count 1 the walk stops at byte 1 (0xC3) and
        // returns "é".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) --count;
    }
    return std::string(text.substr(i));
}

std::string without_final_stop(std::string_view sentence) {
    while (!sentence.empty() && (sentence.back() == '.' || sentence.back() == ' ')) sentence.remove_suffix(1);
    return std::string(sentence);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string normalise_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string printable(std::string_view text, std::size_t limit, char for_breaks) {
    std::string out;
    for (unsigned char c : text.substr(0, limit)) {
        // Works per byte: each byte of a multibyte character becomes its own '?', and limit counts
        // bytes.
        out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : c == '\n' || c == '\t' ? for_breaks : '?');
    }
    if (text.size() > limit) out += "...";
    return out;
}

}  // namespace varnel
