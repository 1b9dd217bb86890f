#include "records/journal.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <vector>

#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "records/store.h"

namespace varnel::journal {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view HEADER = "# Varnel journal\n\nPlain text. You can edit this file.\n";

std::tm utc_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    return tm;
}

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string date_of(const std::tm& tm) {
    return std::to_string(tm.tm_year + 1900) + "-" + two(tm.tm_mon + 1) + "-" + two(tm.tm_mday);
}

std::string stamp_of(const std::tm& tm) {
    return date_of(tm) + " " + two(tm.tm_hour) + ":" + two(tm.tm_min) + " UTC";
}

// Line ends as a reader of the file may see them: LF, CR, and the rarer
// separators VT, FF, FS, GS, RS, NEL, LS and PS.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    auto cut = [&](std::size_t end, std::size_t next) {
        lines.push_back(text.substr(start, end - start));
        start = i = next;
    };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) {
            cut(i, i + 1);
        } else if (c == '\r') {
            cut(i, (i + 1 < text.size() && text[i + 1] == '\n') ? i + 2 : i + 1);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            cut(i, i + 2);
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            cut(i, i + 3);
        } else {
            ++i;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them; appends the digits to `out`.
bool read_digits(std::string_view text, std::size_t& i, std::string& out) {
    const std::size_t begin = i;
    while (i < text.size()) {
        if (is_digit(text[i])) {
            out += text[i++];
        } else if (text[i] == '_' && i > begin && is_digit(text[i - 1]) && i + 1 < text.size() &&
                   is_digit(text[i + 1])) {
            ++i;
        } else {
            break;
        }
    }
    return i > begin;
}

// For a number out of a double's range (plain digits, optional point and
// exponent, no underscores): whether it is too large rather than too small,
// from the place of its first significant digit plus the written exponent.
bool decimal_exponent_is_positive(std::string_view plain) {
    const std::size_t e = std::min(plain.find_first_of("eE"), plain.size());
    const std::string_view mantissa = plain.substr(0, e);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return false;
    // Digits before the point count up from it; a leading fraction digit one below.
    const long long place = first < point ? static_cast<long long>(point - first)
                                          : -static_cast<long long>(first - point - 1);
    if (e == plain.size()) return place > 0;
    std::string_view exponent = plain.substr(e + 1);
    const bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.remove_prefix(1);
    long long written = 0;
    const auto error = std::from_chars(exponent.data(), exponent.data() + exponent.size(), written).ec;
    // An exponent longer than the whole text outweighs the digits' place.
    if (error != std::errc() || written > static_cast<long long>(plain.size())) return !negative;
    return (negative ? place - written : place + written) > 0;
}

}  // namespace

std::optional<double> _pnl_number(std::string_view text) {
    std::string plain;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) plain += text[i++];
    const std::string_view rest = text.substr(i);
    const std::string word = ascii_lower(rest);
    if (word == "inf" || word == "infinity") {
        return plain == "-" ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
    const bool whole = read_digits(text, i, plain);
    bool fraction = false;
    if (i < text.size() && text[i] == '.') {
        plain += text[i++];
        fraction = read_digits(text, i, plain);
    }
    if (!whole && !fraction) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        plain += text[i++];
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) plain += text[i++];
        if (!read_digits(text, i, plain)) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    const char* first = plain.data();
    if (*first == '+') ++first;
    double value = 0;
    auto [end, error] = std::from_chars(first, plain.data() + plain.size(), value);
    if (end != plain.data() + plain.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // Too large for a double reads as infinity, too small as zero.
        const double magnitude =
            decimal_exponent_is_positive(plain) ? std::numeric_limits<double>::infinity() : 0.0;
        return plain[0] == '-' ? -magnitude : magnitude;
    }
    return value;
}

fs::path path() {
    make_private_folder(store::HOME());
    const fs::path file = store::HOME() / "journal.md";
    std::error_code ec;
    if (!fs::exists(file, ec)) replace_private_file(file, HEADER);
    return file;
}

void add(std::string_view title, std::string_view body) {
    const std::string stamp = stamp_of(utc_now());
    const fs::path file = path();
    const std::string entry =
        "\n## " + stamp + " \u2014 " + std::string(title) + "\n\n" + trim_unicode_space(body) + "\n";
    append_file(file, entry);
}

std::string order_line(std::string_view cloid) { return "client order id: " + std::string(cloid); }

bool names_order(std::string_view cloid) {
    std::error_code ec;
    if (cloid.empty() || !std::filesystem::is_regular_file(path(), ec)) return false;
    const std::string text = read_file(path());
    const std::string line = order_line(cloid);
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        const std::size_t end = at + line.size();
        const bool starts = at == 0 || text[at - 1] == '\n';
        const bool ends = end == text.size() || text[end] == '\n' || text[end] == '\r';
        if (starts && ends) return true;
    }
    return false;
}

std::string read() {
    const fs::path file = path();
    const std::string text = read_file(file);
    require_utf8(text, "The journal " + file.string());
    return normalise_line_ends(text);
}

std::string tail(std::size_t count) {
    // Most calls find the file there; only a missing one is made first.
    fs::path file = store::HOME() / "journal.md";
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) file = path();
    // A character of the text comes from at most four bytes of the file (a
    // four-byte character, or CR LF read as one LF), so the last 4 x count
    // bytes hold the last `count` characters, once the up to three bytes of a
    // character cut at the start are dropped.
    const std::size_t want = 4 * count + 3;
    const std::string bytes = read_file_tail(file, want + 1);
    std::string_view text = bytes;
    if (bytes.size() > want) {  // cut: the file is longer
        text.remove_prefix(bytes.size() - want);
        while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) text.remove_prefix(1);
    }
    // Back from the end over `count` characters as read() counts them, so
    // that only those are checked and converted.
    std::size_t start = text.size();
    for (std::size_t left = count; start > 0 && left > 0;) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;
        if (text[start] == '\n' && start > 0 && text[start - 1] == '\r') --start;
        --left;
    }
    text.remove_prefix(start);
    require_utf8(text, "The journal " + file.string());
    return last_code_points(normalise_line_ends(text), count);
}

double _day_pnl(std::string_view text, std::string_view today, std::string_view file) {
    double sum = 0.0;
    bool counting = false;
    const std::vector<std::string_view> lines = split_lines(text);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string_view line = lines[n];
        if (line.starts_with("## ")) {
            counting = line.find(today) != std::string_view::npos;
        } else if (counting && line.starts_with("pnl:")) {
            const std::string number = trim_unicode_space(line.substr(4));
            const auto value = _pnl_number(number);
            if (!value) continue;
            sum += *value;
            // A NaN or infinite total would stop every proposal with no hint
            // of where it came from; the person must see which line to mend.
            if (!std::isfinite(sum)) {
                throw std::runtime_error(std::string(file) + " line " + std::to_string(n + 1) + " (\"" +
                                         printable(line, 60) +
                                         "\") is not a usable amount; mend it so today's loss can be counted.");
            }
        }
    }
    return sum;
}

double day_pnl() {
    const std::string today = date_of(utc_now());
    const std::string text = read();
    return _day_pnl(text, today, (store::HOME() / "journal.md").string());
}

}  // namespace varnel::journal
