#include "trade/guard.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "platform/text.h"

namespace varnel::guard {
namespace {

const Json& member(const Json& record, std::string_view key) {
    static const Json absent;
    if (!record.is_object()) return absent;
    const auto found = record.find(key);
    return found == record.end() ? absent : *found;
}

// An empty value ("", 0, false, []) counts as an empty table, like null.
const Json& table(const Json& rules) {
    if (given(rules) && !rules.is_object()) throw std::invalid_argument("The guardrails must be a table of limits.");
    return rules;
}

// A decimal number written as text, as a person may type it into the settings.
std::optional<double> number_in_text(const std::string& text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    std::string body = trim_unicode_space(text);
    // from_chars takes no leading plus sign.
    if (body.size() > 1 && body[0] == '+' && body[1] != '-') body.erase(0, 1);
    double value = 0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (body.empty() || error != std::errc() || end != body.data() + body.size()) return std::nullopt;
    return value;
}

// The trade's own numbers: null or missing counts as 0; NaN would pass every cap.
double trade_number(const Json& trade, std::string_view key) {
    const Json& value = member(trade, key);
    if (value.is_null()) return 0.0;
    if (!value.is_number() || std::isnan(value.get<double>())) throw std::invalid_argument("The trade's " + std::string(key) + " is not a number.");
    return value.get<double>();
}

// The cap as the settings hold it: 3, 3.0, text unchanged, True or False,
// None when absent.
std::string as_configured(const Json& value) {
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) return format_repr(value.get<double>());
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    return "None";
}

std::string ascii_upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::vector<std::string> allowed_markets(const Json& rules) {
    const Json& markets = member(rules, "allowed_markets");
    std::vector<std::string> names;
    if (!given(markets)) return names;
    if (!markets.is_array()) {
        throw std::invalid_argument("The guardrail allowed_markets must be a list of market names.");
    }
    for (const Json& entry : markets) {
        if (!entry.is_string()) {
            throw std::invalid_argument("The guardrail allowed_markets must be a list of market names.");
        }
        names.push_back(ascii_upper(entry.get<std::string>()));
    }
    return names;
}

}  // namespace

double limit_number(const Json& rules, std::string_view key, double when_absent) {
    const Json& value = member(table(rules), key);
    if (!given(value)) return when_absent;
    std::optional<double> number;
    if (value.is_number()) number = value.get<double>();
    if (value.is_string()) number = number_in_text(value.get<std::string>());
    // A NaN limit would make every comparison pass, so it counts as no number.
    if (!number || std::isnan(*number)) {
        throw std::invalid_argument("The guardrail " + std::string(key) + " must be a number.");
    }
    return *number;
}

bool daily_stop_reached(double equity, double day_pnl, double stop_pct) {
    if (equity == 0.0 || !(day_pnl < 0.0)) return false;
    return std::fabs(day_pnl) / equity * 100.0 >= stop_pct;
}

std::vector<std::string> check(const Json& trade, const Json& rules, double equity, double day_pnl) {
    // A NaN or infinite equity or day result would quietly skip the daily stop.
    if (!std::isfinite(equity)) throw std::invalid_argument("The account equity is not a finite number.");
    if (!std::isfinite(day_pnl)) throw std::invalid_argument("Today's profit and loss is not a finite number.");

    // Read every limit first, so a malformed one fails whatever the trade.
    const std::vector<std::string> markets = allowed_markets(table(rules));
    const double max_leverage = limit_number(rules, "max_leverage", 0.0);
    const double max_position = limit_number(rules, "max_position_usd", 0.0);
    const double daily_stop = limit_number(rules, "daily_loss_stop_pct", 0.0);

    const Json& coin_value = member(trade, "coin");
    const std::string coin = coin_value.is_string() ? coin_value.get<std::string>() : as_configured(coin_value);
    const double leverage = trade_number(trade, "leverage");
    const double notional = trade_number(trade, "notional");

    // A close only cuts a position (reduce-only, never more than it holds):
    // a loss limit or a market taken off the list must never keep a person
    // from cutting a loss.
    const Json& side = member(trade, "side");
    const bool is_close = side.is_string() && side.get<std::string>() == "close";

    std::vector<std::string> reasons;
    if (!is_close && std::find(markets.begin(), markets.end(), coin) == markets.end()) {
        reasons.push_back(coin + " is not in the allowed markets.");
    }
    if (leverage > max_leverage) {
        reasons.push_back("Leverage " + format_g(leverage) + "x is above the " +
                          as_configured(member(rules, "max_leverage")) + "x cap.");
    }
    if (notional > max_position) {
        reasons.push_back("Size $" + format_thousands(notional) + " is above the $" + format_thousands(max_position) +
                          " position cap.");
    }
    if (!is_close && daily_stop_reached(equity, day_pnl, daily_stop)) {
        const double loss = std::fabs(day_pnl) / equity * 100.0;
        reasons.push_back("Today's loss is " + format_fixed(loss, 2) + "%, at the " + format_g(daily_stop) +
                          "% daily stop.");
    }
    if (!is_close && !given(trade, "stop") && given(trade, "risk_pct")) {
        reasons.push_back("A risk percent needs a stop, so the size can be worked out.");
    }
    return reasons;
}

}  // namespace varnel::guard
