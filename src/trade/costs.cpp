/*
 * Turns JSON trade records into dollar figures for fees, funding and results. Each function reads
 * its inputs through number and returns null when a needed figure is missing.
 */
#include "trade/costs.h"

#include <cmath>
#include <optional>

namespace varnel::costs {
namespace {

// A member that is missing, not a number, or not finite (NaN, infinity) counts as absent.
std::optional<double> number(const Json& record, std::string_view key) {
    const Json& value = member_of(record, key);
    if (!value.is_number()) return std::nullopt;
    const double n = value.get<double>();
    return std::isfinite(n) ? std::optional<double>(n) : std::nullopt;
}

}  // namespace

Json funding_rates(const Json& snap) {
    Json rates = Json::object();
    const auto hourly = number(snap, "funding");
    rates["hourly"] = hourly ? Json(*hourly) : Json(nullptr);
    rates["yearly"] = hourly ? Json(*hourly * HOURS_PER_YEAR) : Json(nullptr);
    return rates;
}

Json round_trip_fee(const Json& proposal) {
    const auto size = number(proposal, "size");
    const auto entry = number(proposal, "entry");
    if (!size || !entry || *size == 0) return nullptr;
    // With no stop, the close is priced at the entry. Example: size 2, entry 100, stop 95 gives 2
    // × (100 + 95) × 0.00045 = 0.1755 dollars; fabs keeps a negative size from giving a negative
    // fee.
    const double exit = number(proposal, "stop").value_or(*entry);
    return std::fabs(*size) * (*entry + exit) * TAKER_FEE_RATE;
}

Json result_at_stop(const Json& record, const Json& position) {
    const auto stop = number(record, "stop");
    const auto entry = number(position, "entry");
    const auto held = number(position, "size");
    if (!stop || !entry || !held) return nullptr;
    // Falls back to the held size, with fabs so that a negative held size still gives a positive
    // amount.
    const double size = std::fabs(number(record, "size").value_or(*held));
    // Any side but "short" counts as long. Example: long, entry 100, stop 95, size 2 gives −5 × 2
    // − 95 × 2 × 0.00045 = −10.0855.
    const double move = member_of(record, "side") == "short" ? *entry - *stop : *stop - *entry;
    return move * size - *stop * size * TAKER_FEE_RATE;
}

Json close_result(const Json& record, double size, double price) {
    const auto entry = number(record, "entry");
    if (!entry || !std::isfinite(price) || !std::isfinite(size)) return nullptr;
    const double move = member_of(record, "side") == "short" ? *entry - price : price - *entry;
    return move * std::fabs(size);
}

}  // namespace varnel::costs
