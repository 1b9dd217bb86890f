#pragma once
// Compiled regular expressions (PCRE2) for searching user text. Every pattern
// is Unicode-aware and case-insensitive: "\b" counts letters of any script,
// digits and the underscore as word characters, "\s" is Unicode white space.
// Knows nothing of what the patterns are for.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace varnel {

// One successful search: groups[0] is the whole match, groups[i] the i-th
// capture group, std::nullopt for a group that took no part. The views point
// into the searched subject and live as long as it does.
struct RegexMatch {
    std::vector<std::optional<std::string_view>> groups;
};

// A pattern compiled once (with JIT where the machine has it). A Regex is
// immutable after construction, so one object may be searched from many
// threads at once; each search uses scratch memory of its own.
class Regex {
public:
    // Compiles with UTF, UCP and caseless matching. A pattern that does not
    // compile throws std::invalid_argument("The pattern {pattern} does not
    // compile: {reason} at offset {n}.") - a programming error, not a user one.
    explicit Regex(std::string_view pattern);
    ~Regex();
    // Moving leaves the source empty: searching it throws std::logic_error.
    Regex(Regex&& other) noexcept;
    Regex& operator=(Regex&& other) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // The leftmost match in `subject`, or std::nullopt when there is none.
    // A subject that is not valid UTF-8 throws std::invalid_argument("The text
    // is not valid UTF-8."); an engine failure (resource limits) throws
    // std::runtime_error - never a silent "no match".
    [[nodiscard]] std::optional<RegexMatch> search(std::string_view subject) const;

    // True when `subject` has a match anywhere; fails as search does.
    [[nodiscard]] bool contains(std::string_view subject) const;

private:
    struct Code;
    static void release(Code* code) noexcept;
    Code* code_;
};

}  // namespace varnel
