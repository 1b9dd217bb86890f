#pragma once
// journal.md in the home folder: appended to, read whole, never cached.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::journal {

// The journal's path, after creating the home folder and the file with its
// header when missing.
std::filesystem::path path();

// Appends "\n## {stamp} — {title}\n\n{body trimmed}\n" in one write.
void add(std::string_view title, std::string_view body);

// The line an entry carries to name the order it records: "client order
// id: 0x...". Pure.
[[nodiscard]] std::string order_line(std::string_view cloid);

// Whether an entry naming this client order id is in the journal (a
// missing journal holds none). Reads the bytes as they are, so a journal that
// is not UTF-8 elsewhere still answers.
[[nodiscard]] bool names_order(std::string_view cloid);

// The whole text, CR LF and CR read as LF. Throws when it is not UTF-8.
[[nodiscard]] std::string read();

// The last `count` characters (code points) of the text as read() gives it,
// reading only the end of the file. Throws when those last bytes are not
// UTF-8; what lies before them is not looked at.
[[nodiscard]] std::string tail(std::size_t count);

// Today's (UTC) profit and loss from the "pnl:" lines of today's sections.
// A line whose number is not finite (nan, inf), or that takes the sum past
// the double range, fails with std::runtime_error("{path} line {n} (\"{line}\")
// is not a usable amount; mend it so today's loss can be counted.").
[[nodiscard]] double day_pnl();

// day_pnl over a journal's text, for the day `today` ("2025-01-02"); `file`
// names the journal in the failure sentence.
[[nodiscard]] double _day_pnl(std::string_view text, std::string_view today, std::string_view file);

// The number of a "pnl:" line (the text after the colon, trimmed): decimal
// notation with optional sign, fraction, exponent and single underscores
// between digits, or inf / infinity / nan in any case; nothing otherwise.
[[nodiscard]] std::optional<double> _pnl_number(std::string_view text);

}  // namespace varnel::journal
