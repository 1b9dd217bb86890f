#include "trade/plan.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/text.h"

namespace varnel::plan {
namespace {

const char* const EMPTY_PLAN = "Write a plan first.";
const char* const NO_SIDE_OR_MARKET = "Name a side (long, short, or close) and a market: BTC, ETH, SOL, or HYPE.";

constexpr std::array<std::string_view, 3> SIDES{"long", "short", "close"};

std::string number_pattern(const NumberField& field) {
    std::string pattern(field.prefix);
    pattern += NUM;
    pattern += field.suffix;
    return pattern;
}

// One capture group per name, so the canonical name is known from which group
// matched (caseless matching admits e.g. "ſhort", whose lower case is not "short").
std::string word_choice(const auto& names) {
    std::string pattern = R"(\b(?:)";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) pattern += '|';
        pattern += '(';
        pattern += names[i];
        pattern += ')';
    }
    return pattern + R"()\b)";
}

struct Patterns {
    Regex side{word_choice(SIDES)};
    Regex coin{word_choice(MARKETS)};
    std::vector<Regex> numbers = [] {
        std::vector<Regex> compiled;
        for (const NumberField& field : NUMBER_FIELDS) compiled.emplace_back(number_pattern(field));
        return compiled;
    }();
    Regex four_hour_low{R"(4[\s-]?hour low|4h low)"};
    Regex half{R"(\bhalf\b)"};
};

// Compiled on first use (thread-safe static initialisation), read-only after.
const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// Index of the first set capture group (1-based groups), as an index into the names.
std::size_t chosen(const RegexMatch& match) {
    for (std::size_t i = 1; i < match.groups.size(); ++i) {
        if (match.groups[i]) return i - 1;
    }
    throw std::logic_error("A word choice matched without a group.");
}

// "funding" and "negative" may appear in any case, as plain substrings. No
// other character lower-cases to these ASCII letters, so ASCII folding is exact.
bool contains_ascii_caseless(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
        std::size_t k = 0;
        while (k < word.size()) {
            char c = text[at + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[k]) break;
            ++k;
        }
        if (k == word.size()) return true;
    }
    return false;
}

std::string shortened(const std::string& digits) {
    constexpr std::size_t shown = 24;
    return digits.size() <= shown ? digits : digits.substr(0, shown) + "...";
}

}  // namespace

Json _num(const std::optional<RegexMatch>& match) {
    if (!match || match->groups.size() < 2 || !match->groups[1]) return nullptr;
    std::string digits;
    for (char c : *match->groups[1]) {
        if (c != ',') digits += c;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Too many digits for a double: refuse rather than act on infinity or zero.
    if (error == std::errc::result_out_of_range) {
        throw std::invalid_argument("The number " + shortened(digits) + " in the plan is out of range.");
    }
    if (error != std::errc() || end != digits.data() + digits.size()) {
        throw std::logic_error("A plan number search matched something that is not a number.");
    }
    return value;
}

Json parse(std::optional<std::string_view> text) {
    const std::string_view raw = text.value_or(std::string_view());
    // Plans can arrive from any HTTP client; refuse bytes that are not text.
    if (!is_valid_utf8(raw)) throw std::invalid_argument("The plan is not valid UTF-8 text.");
    const std::string normal = collapse_unicode_space(raw);
    if (normal.empty()) throw std::invalid_argument(EMPTY_PLAN);

    const Patterns& p = patterns();
    const auto side = p.side.search(normal);
    const auto coin = p.coin.search(normal);
    if (!side || !coin) throw std::invalid_argument(NO_SIDE_OR_MARKET);

    Json plan = Json::object();
    plan["text"] = normal;
    plan["side"] = SIDES[chosen(*side)];
    plan["coin"] = MARKETS[chosen(*coin)];
    for (std::size_t i = 0; i < NUMBER_FIELDS.size(); ++i) {
        plan[std::string(NUMBER_FIELDS[i].key)] = _num(p.numbers[i].search(normal));
    }
    const bool funding_negative =
        contains_ascii_caseless(normal, "funding") && contains_ascii_caseless(normal, "negative");
    const bool four_hour_low = p.four_hour_low.contains(normal);

    Json conditions = Json::array();
    if (funding_negative) conditions.push_back("funding is negative");
    if (const Json& below = plan["price_below"]; !below.is_null()) {
        conditions.push_back("price at or below " + format_g(below.get<double>()));
    }
    if (const Json& above = plan["price_above"]; !above.is_null()) {
        conditions.push_back("price at or above " + format_g(above.get<double>()));
    }
    if (four_hour_low) conditions.push_back("price loses the 4-hour low");

    plan["funding_negative"] = funding_negative;
    plan["four_hour_low"] = four_hour_low;
    plan["close_fraction"] = p.half.contains(normal) ? 0.5 : 1.0;
    plan["conditions"] = std::move(conditions);
    return plan;
}

double round_size(double size, int decimals) {
    const double factor = std::pow(10.0, decimals);
    const double scaled = size * factor;
    if (!std::isfinite(scaled) || factor == 0.0) {
        throw std::invalid_argument("The position size " + format_g(size) + " cannot be cut to " +
                                    std::to_string(decimals) + " decimals.");
    }
    // Adding +0.0 turns a truncated -0.0 into 0.0: a size never prints as "-0.0".
    return (std::trunc(scaled) + 0.0) / factor;
}

}  // namespace varnel::plan
