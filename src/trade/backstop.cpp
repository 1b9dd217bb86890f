/*
 * Reads the [protect] backstop setting, works out where a backstop triggers, and builds or reads
 * the "backstop" member of a send's result. A setting of 0 counts as off, like an absent one. The
 * trigger lies beyond the hidden stop, in the direction away from the entry.
 */
#include "trade/backstop.h"

#include <cmath>
#include <stdexcept>

namespace varnel::backstop {

std::optional<double> percent_of(const Json& config) {
    const Json& protect = member_of(config, "protect");
    if (protect.is_null()) return std::nullopt;
    if (!protect.is_object()) throw std::invalid_argument("The setting protect must be a table in config.toml.");
    const Json& value = member_of(protect, "backstop");
    if (value.is_null()) return std::nullopt;
    if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0 ||
        value.get<double>() > MAX_PERCENT) {
        throw std::invalid_argument(
            "The setting protect.backstop must be a number from 0 (off) to 500 in config.toml: the percent of the "
            "stop's distance by which the exchange backstop lies beyond the hidden stop.");
    }
    const double percent = value.get<double>();
    // Zero passes the range check but means off, so it returns nothing rather than a percent of 0.
    if (percent == 0.0) return std::nullopt;
    return percent;
}

std::optional<double> trigger_of(double entry, double stop, double percent) {
    // Negated comparisons also turn away NaN; a stop equal to the entry gives no distance to
    // extend.
    if (!std::isfinite(entry) || !std::isfinite(stop) || !std::isfinite(percent) || !(entry > 0) || !(stop > 0) ||
        stop == entry || percent < 0) {
        return std::nullopt;
    }
    // For a short, entry 60,000, stop 61,000 and 50 give 61,000 + 1,000 × 0.5 = 61,500.
    const double trigger = stop + (stop - entry) * percent / 100.0;
    // A long's wide backstop can pass zero: entry 100, stop 50, 200 gives 50 − 100 = −50, so
    // nothing.
    if (!(trigger > 0)) return std::nullopt;
    return trigger;
}

Json placed(double trigger, double size, const std::string& cloid) {
    Json member = Json::object();
    member["trigger"] = trigger;
    member["size"] = size;
    member["cloid"] = cloid;
    return member;
}

Json not_placed(const std::string& sentence) { return Json{{"error", sentence}}; }

std::optional<std::string> placement_error(const Json& answer) {
    if (member_of(answer, "status") == "err") {
        const Json& said = member_of(answer, "response");
        return "The exchange refused the backstop: " + (said.is_string() ? said.get<std::string>() : dump_line(said));
    }
    // Only the first status is read, at response.data.statuses[0].
    const Json& statuses = member_of(member_of(member_of(answer, "response"), "data"), "statuses");
    if (!statuses.is_array() || statuses.empty()) return "The exchange's answer to the backstop could not be read.";
    const Json& status = statuses[0];
    if (status == "waitingForTrigger" || member_of(status, "resting").is_object()) return std::nullopt;
    const Json& error = member_of(status, "error");
    if (error.is_string()) return "The exchange refused the backstop: " + error.get<std::string>();
    return "The exchange's answer to the backstop could not be read.";
}

}  // namespace varnel::backstop
