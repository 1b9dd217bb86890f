// Feeds arbitrary bytes to the plan reader: it must never crash, and must
// either return a well-formed plan record or fail with one of its own sentences.
// On short texts each number search must also find what the plain
// backtracking form of the number pattern finds (the one in use takes its
// runs whole so that long texts cost linear time; run with -timeout).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex.h"
#include "platform/text.h"
#include "trade/plan.h"

namespace {

using varnel::Json;

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "plan_fuzz: %s\n", what);
        std::abort();
    }
}

bool known_failure(std::string_view message) {
    if (message == "Write a plan first." ||
        message == "Name a side (long, short, or close) and a market: BTC, ETH, SOL, or HYPE." ||
        message == "The plan is not valid UTF-8 text.") {
        return true;
    }
    constexpr std::string_view head = "The number ";
    constexpr std::string_view tail = " in the plan is out of range.";
    return message.size() > head.size() + tail.size() && message.substr(0, head.size()) == head &&
           message.substr(message.size() - tail.size()) == tail;
}

void check_record(const Json& plan) {
    static const char* const keys[] = {"text",  "side",         "coin",         "price_below",
                                       "price_above", "stop",   "take_profit",  "risk_pct",
                                       "max_leverage", "funding_negative", "four_hour_low",
                                       "close_fraction", "conditions"};
    require(plan.is_object() && plan.size() == std::size(keys), "record has the wrong number of keys");
    std::size_t i = 0;
    for (const auto& [key, value] : plan.items()) require(key == keys[i++], "keys out of order");

    const std::string& text = plan["text"].get_ref<const std::string&>();
    require(!text.empty() && text.front() != ' ' && text.back() != ' ', "text not trimmed");
    require(text.find("  ") == std::string::npos, "white space not collapsed");
    const std::string& side = plan["side"].get_ref<const std::string&>();
    require(side == "long" || side == "short" || side == "close", "side not canonical");
    const std::string& coin = plan["coin"].get_ref<const std::string&>();
    bool market = false;
    for (auto name : varnel::plan::MARKETS) market = market || coin == name;
    require(market, "coin not one of the markets");
    for (const char* field : {"price_below", "price_above", "stop", "take_profit", "risk_pct", "max_leverage"}) {
        const Json& value = plan[field];
        require(value.is_null() || (value.is_number_float() && std::isfinite(value.get<double>()) &&
                                    value.get<double>() >= 0.0),
                "number field not null or a finite non-negative float");
    }
    require(plan["funding_negative"].is_boolean() && plan["four_hour_low"].is_boolean(), "flag not a bool");
    const double fraction = plan["close_fraction"].get<double>();
    require(fraction == 0.5 || fraction == 1.0, "close_fraction not 0.5 or 1.0");
    const std::size_t expected = std::size_t(plan["funding_negative"].get<bool>()) +
                                 std::size_t(!plan["price_below"].is_null()) +
                                 std::size_t(!plan["price_above"].is_null()) +
                                 std::size_t(plan["four_hour_low"].get<bool>());
    require(plan["conditions"].is_array() && plan["conditions"].size() == expected, "conditions do not match fields");
    (void)varnel::dump_line(plan);
}

// Each number field's search twice: with the pattern in use and with the
// backtracking form it replaced.
struct NumberSearches {
    std::vector<varnel::Regex> used, reference;
    NumberSearches() {
        const std::string backtracking = R"(([0-9][0-9,]*(?:\.[0-9]+)?))";
        for (const auto& field : varnel::plan::NUMBER_FIELDS) {
            const std::string prefix(field.prefix), suffix(field.suffix);
            used.emplace_back(prefix + std::string(varnel::plan::NUM) + suffix);
            reference.emplace_back(prefix + backtracking + suffix);
        }
    }
};

void compare_number_searches(std::string_view text) {
    static const NumberSearches searches;
    for (std::size_t i = 0; i < searches.used.size(); ++i) {
        const auto found = searches.used[i].search(text);
        const auto expected = searches.reference[i].search(text);
        require(found.has_value() == expected.has_value(), "the number pattern matched where the reference did not");
        if (found) require(found->groups == expected->groups, "the number pattern found another match");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The reference form takes time in the square of the text's length.
    if (size <= 4096 && varnel::is_valid_utf8(text)) compare_number_searches(text);
    try {
        const Json plan = varnel::plan::parse(text);
        check_record(plan);
        // The judging of a read plan never fails, whatever words it holds.
        (void)varnel::plan::doubts(plan, 65000.0);
    } catch (const std::invalid_argument& e) {
        require(known_failure(e.what()), "unexpected failure text");
    }
    return 0;
}
