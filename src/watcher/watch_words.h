#pragma once
// The stop watcher's words: sentences from outside text, numbers as the
// journal and the page show them, and journal entries that outside text
// cannot break into extra lines.
#include <string>
#include <string_view>
#include <vector>

#include "platform/thread_safety.h"
#include "records/records_lock.h"

namespace varnel::watcher {

// The text with a final full stop; "The call failed." when empty.
[[nodiscard]] std::string sentence(std::string text);
// At most 300 bytes of outside text, then "...".
[[nodiscard]] std::string shortened(const std::string& text);
// Outside text on one line: anything that would end the line becomes a space.
[[nodiscard]] std::string one_line(std::string_view text);
// Appends a journal entry of these lines under the coin; "" when written,
// else the sentence to show (" The journal could not be written: ...").
// The desk writes the journal too: the records lock is held.
[[nodiscard]] std::string write_journal(const std::string& coin, const std::vector<std::string>& lines)
    REQUIRES(records::records_lock());
// A number as the shortest text that reads back the same (the journal's form).
[[nodiscard]] std::string number_text(double value);
// A price as the page shows it: the same digits, thousands grouped, no ".0"
// on a whole number (63,000; 3,340.5).
[[nodiscard]] std::string price_words(double value);
// Sizes and remainders kept to 8 decimals, past any market's size decimals,
// so that a subtraction leaves no binary noise behind.
[[nodiscard]] double tidy(double value);

}  // namespace varnel::watcher
