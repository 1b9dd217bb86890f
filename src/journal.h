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

// The whole text, CR LF and CR read as LF. Throws when it is not UTF-8.
[[nodiscard]] std::string read();

// The last `count` characters (code points) of the text as read() gives it,
// reading only the end of the file. Throws when those last bytes are not
// UTF-8; what lies before them is not looked at.
[[nodiscard]] std::string tail(std::size_t count);

// Today's (UTC) profit and loss from the "pnl:" lines of today's sections.
[[nodiscard]] double day_pnl();

// The number of a "pnl:" line (the text after the colon, trimmed): decimal
// notation with optional sign, fraction, exponent and single underscores
// between digits, or inf / infinity / nan in any case; nothing otherwise.
[[nodiscard]] std::optional<double> _pnl_number(std::string_view text);

}  // namespace varnel::journal
