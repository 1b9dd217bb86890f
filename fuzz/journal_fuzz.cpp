// Arbitrary text as journal.md: today's profit and loss is a finite number, or
// a failure whose sentence names the journal and the line to mend.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/text.h"
#include "records/journal.h"
#include "support.h"

using namespace varnel;
using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // journal::read refuses text that is not UTF-8 and hands on LF line ends.
    if (!is_valid_utf8(bytes)) return 0;
    const std::string text = normalise_line_ends(bytes);
    try {
        const double sum = journal::_day_pnl(text, "2025-01-02", "journal.md");
        require(std::isfinite(sum), "today's profit and loss is not finite");
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        require(message.starts_with("journal.md line "), "a failure that does not name the journal's line");
        require(message.ends_with(" is not a usable amount; mend it so today's loss can be counted."),
                "an unexpected failure");
    }
    return 0;
}
