#include "trade/plan.h"

#include <algorithm>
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

// ---------------------------------------------------------------------------
// Numbers the reader did not use

// A number as written in the plan: where it starts and ends in the text, and
// the letters or percent sign glued after it ("k" in 62k, "h" in 1h).
struct Written {
    std::size_t start = 0, end = 0;
    std::string_view suffix;
};

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every number of the text, in NUM's form: digits and commas, then a point and
// digits. A run already begun is never split, so "1,2,3" is one number.
std::vector<Written> written_numbers(std::string_view text) {
    std::vector<Written> found;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!ascii_digit(text[i])) {
            ++i;
            continue;
        }
        Written w{i, i, {}};
        while (w.end < text.size() && (ascii_digit(text[w.end]) || text[w.end] == ',')) ++w.end;
        if (w.end + 1 < text.size() && text[w.end] == '.' && ascii_digit(text[w.end + 1])) {
            ++w.end;
            while (w.end < text.size() && ascii_digit(text[w.end])) ++w.end;
        }
        i = w.end;
        while (w.end > w.start && text[w.end - 1] == ',') --w.end;  // "65000," ends a clause
        std::size_t tail = i;
        while (tail < text.size() && (ascii_letter(text[tail]) || text[tail] == '%')) ++tail;
        w.suffix = text.substr(w.end, tail - w.end);
        if (!w.suffix.empty() && w.end != i) w.suffix = {};  // "65000,k" is no suffix
        found.push_back(w);
    }
    return found;
}

double value_of(std::string_view digits) {
    std::string plain;
    for (char c : digits) {
        if (c != ',') plain += c;
    }
    double value = 0;
    (void)std::from_chars(plain.data(), plain.data() + plain.size(), value);
    return value;
}

// A level in full, never in exponent form: 62000, 1250000, 62.5.
std::string in_full(double value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return error == std::errc() ? std::string(buffer, end) : format_g(value);
}

bool is_thousands(std::string_view suffix) { return suffix == "k" || suffix == "K"; }

// "4" in "4h low", "4-hour low", "24h low": part of the 4-hour-low word.
bool in_four_hour_word(std::string_view text, const Written& w) {
    if (text[w.end - 1] != '4') return false;
    const std::string after = ascii_lower(text.substr(w.end, 10));
    return after.starts_with("h low") || after.starts_with("hour low") || after.starts_with(" hour low") ||
           after.starts_with("-hour low");
}

// How one of the reader's fields is named in a sentence, and written in a plan.
struct FieldWords {
    std::string_view name, before, after;
};

FieldWords words_for(std::string_view key) {
    if (key == "price_below") return {"level", "below ", ""};
    if (key == "price_above") return {"level", "above ", ""};
    if (key == "stop") return {"stop", "stop ", ""};
    if (key == "take_profit") return {"take profit", "take profit ", ""};
    if (key == "risk_pct") return {"risk", "risk ", "%"};
    return {"leverage cap", "max ", "x"};
}

// The words in front of a number that say which level it meant, as written
// ("target", "sl", "stop loss at", "tp:"), and the field they stand for.
struct Lead {
    std::string_view key;
    Regex pattern;
};

const std::vector<Lead>& leads() {
    static const std::vector<Lead> compiled = [] {
        const char* const tail = R"([\s:=@]*(?:(?:at|of|to)\s+)?\$?$)";
        const std::pair<std::string_view, std::string_view> words[] = {
            {"take_profit", R"(\b(?:target|tgt|tp|t/p|take[\s-]?profits?|profit)\b)"},
            {"stop", R"(\b(?:stop[\s-]?loss|stoploss|sl|s/l|stop)\b)"},
            {"price_below", R"(\b(?:loses|below|under)\b)"},
            {"price_above", R"(\b(?:reclaims|above|over|breaks)\b)"},
            {"risk_pct", R"(\b(?:risk|risking)\b)"},
            {"max_leverage", R"(\b(?:max(?:imum)?|leverage)\b)"},
        };
        std::vector<Lead> built;
        for (const auto& [key, word] : words) built.push_back({key, Regex(std::string(word) + tail)});
        return built;
    }();
    return compiled;
}

std::string in_quotes(std::string_view words) { return "\"" + std::string(words) + "\""; }

// The sentence for a number the reader did not use, starting at the words
// that lead it when there are any.
std::string unused_sentence(std::string_view text, const Written& w) {
    const double value = value_of(text.substr(w.start, w.end - w.start)) * (is_thousands(w.suffix) ? 1000 : 1);
    const std::string_view before = text.substr(0, w.start);
    const std::size_t words_end = w.end + (is_thousands(w.suffix) || w.suffix == "%" || w.suffix == "x" ||
                                                   w.suffix == "X"
                                               ? w.suffix.size()
                                               : 0);
    for (const Lead& lead : leads()) {
        const auto match = lead.pattern.search(before);
        if (!match) continue;
        const std::size_t from = static_cast<std::size_t>(match->groups[0]->data() - text.data());
        const FieldWords f = words_for(lead.key);
        return "Write the " + std::string(f.name) + " as " +
               in_quotes(std::string(f.before) + in_full(value) + std::string(f.after)) + ": " +
               in_quotes(text.substr(from, words_end - from)) + " is not read.";
    }
    std::string written(text.substr(w.start, w.end - w.start));
    written += w.suffix;
    return in_quotes(written) + " in the plan is not read: write it after a word Varnel reads (below, above, stop, "
                             "take profit, risk, max), or take it out.";
}

}  // namespace

std::vector<std::string> doubts(const Json& parsed, double entry) {
    std::vector<std::string> found;
    const Json& text_field = member_of(parsed, "text");
    const std::string text = text_field.is_string() ? text_field.get<std::string>() : "";

    // Where each field's number was read from.
    struct Read {
        std::size_t start;
        std::string_view key;
    };
    std::vector<Read> read;
    const Patterns& p = patterns();
    for (std::size_t i = 0; i < NUMBER_FIELDS.size(); ++i) {
        const auto match = p.numbers[i].search(text);
        if (!match || match->groups.size() < 2 || !match->groups[1]) continue;
        read.push_back({static_cast<std::size_t>(match->groups[1]->data() - text.data()), NUMBER_FIELDS[i].key});
    }

    for (const Written& w : written_numbers(text)) {
        const auto used = std::find_if(read.begin(), read.end(), [&](const Read& r) { return r.start == w.start; });
        if (used != read.end()) {
            if (!is_thousands(w.suffix)) continue;
            const FieldWords f = words_for(used->key);
            const std::string_view digits = std::string_view(text).substr(w.start, w.end - w.start);
            found.push_back("Write the " + std::string(f.name) + " as " + in_full(value_of(digits) * 1000) + ": " +
                            std::string(digits) + std::string(w.suffix) + " is not read.");
            continue;
        }
        if (in_four_hour_word(text, w)) continue;
        found.push_back(unused_sentence(text, w));
    }
    // A plan made of numbers gets a few sentences, not one per number.
    constexpr std::size_t SHOWN = 5;
    if (found.size() > SHOWN + 1) {
        const std::size_t more = found.size() - SHOWN;
        found.resize(SHOWN);
        found.push_back(std::to_string(more) + " more numbers in the plan are not read either.");
    }

    const Json& side = member_of(parsed, "side");
    const Json& stop = member_of(parsed, "stop");
    if ((side == "long" || side == "short") && stop.is_number() && entry > 0 && std::isfinite(entry)) {
        const double level = stop.get<double>();
        if (std::abs(level - entry) > entry / 2) {
            found.push_back("The stop " + format_thousands(level) + " is more than half the price away from the entry " +
                            format_thousands(entry) + ", which looks like a slip: check it and write it in full.");
        }
    }
    return found;
}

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
