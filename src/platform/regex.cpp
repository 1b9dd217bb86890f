/*
 * Wraps PCRE2 so that a pattern is compiled once into a heap-held Code and then searched many
 * times. The constructor compiles with UTF, UCP and caseless flags and tries JIT. Search and
 * contains both go through run, which makes fresh match data on each call, so the shared compiled
 * code is only read. Moving hands the Code pointer over and leaves the source null, which search
 * and contains check first. Engine failures become exceptions, never a no-match result.
 */
#include "platform/regex.h"

// Must be defined before pcre2.h is included; it selects the 8-bit API, which matches the
// char-based string_view subjects.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace varnel {

struct Regex::Code {
    pcre2_code* compiled = nullptr;
};

namespace {

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

// Asks PCRE2 for the message of an error code; when that call returns a negative result, the text
// falls back to "error N".
std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    return length < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<const char*>(buffer));
}

// Runs one search; returns the match data on a match, null on no match.
MatchData run(const pcre2_code* compiled, std::string_view subject) {
    // Scratch memory per call: the compiled code is shared, match data is not.
    MatchData data(pcre2_match_data_create_from_pattern(compiled, nullptr));
    if (!data) throw std::runtime_error("Out of memory while searching text.");
    // An empty view may carry a null pointer, which older PCRE2 refuses.
    const char* bytes = subject.data() ? subject.data() : "";
    const int rc = pcre2_match(compiled, reinterpret_cast<PCRE2_SPTR>(bytes), subject.size(), 0, 0, data.get(),
                               nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return nullptr;
    // PCRE2's UTF-8 error codes form a contiguous negative range from ERR1 down to ERR21. Any code
    // in it is reported as invalid_argument, a fault of the caller's text, not of the engine.
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
        throw std::invalid_argument("The text is not valid UTF-8.");
    }
    if (rc < 0) throw std::runtime_error("The text could not be searched: " + error_text(rc) + ".");
    return data;
}

}  // namespace

// code_ is allocated before compiling so the result has a home. On failure it is deleted here,
// because a constructor that throws never runs the destructor.
Regex::Regex(std::string_view pattern) : code_(new Code) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_->compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                    PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error, &offset, nullptr);
    if (!code_->compiled) {
        delete code_;
        throw std::invalid_argument("The pattern " + std::string(pattern) + " does not compile: " +
                                    error_text(error) + " at offset " + std::to_string(offset) + ".");
    }
    // Without JIT (unsupported machine) pcre2_match interprets; results are the same.
    (void)pcre2_jit_compile(code_->compiled, PCRE2_JIT_COMPLETE);
}

void Regex::release(Code* code) noexcept {
    if (code) {
        pcre2_code_free(code->compiled);
        delete code;
    }
}

Regex::~Regex() { release(code_); }

Regex::Regex(Regex&& other) noexcept : code_(std::exchange(other.code_, nullptr)) {}

Regex& Regex::operator=(Regex&& other) noexcept {
    // The inner exchange empties other and the outer one installs its code, returning our old
    // pointer to release. Without the self-check, a self-move would free the live code.
    if (this != &other) release(std::exchange(code_, std::exchange(other.code_, nullptr)));
    return *this;
}

std::optional<RegexMatch> Regex::search(std::string_view subject) const {
    if (!code_) throw std::logic_error("Search with a moved-from pattern.");
    const MatchData data = run(code_->compiled, subject);
    if (!data) return std::nullopt;
    const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    RegexMatch match;
    match.groups.reserve(pairs);
    // The match data was sized from the pattern, so the count of pairs is the number of capture
    // groups plus one, with index 0 the whole match.
    for (std::uint32_t i = 0; i < pairs; ++i) {
        const PCRE2_SIZE begin = ovector[2 * i];
        const PCRE2_SIZE end = ovector[2 * i + 1];
        // A group that took no part has unset offsets. An end before its begin is also treated as
        // absent, rather than cut out as a substring.
        if (begin == PCRE2_UNSET || end < begin) {
            match.groups.emplace_back(std::nullopt);
        } else {
            match.groups.emplace_back(subject.substr(begin, end - begin));
        }
    }
    return match;
}

bool Regex::contains(std::string_view subject) const {
    if (!code_) throw std::logic_error("Search with a moved-from pattern.");
    return run(code_->compiled, subject) != nullptr;
}

}  // namespace varnel
