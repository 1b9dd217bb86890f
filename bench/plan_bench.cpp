// Costs of reading a plan and of holding a trade against the guardrails.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "trade/guard.h"
#include "trade/plan.h"

namespace {

using varnel::Json;

// Six plan texts of different forms: thousands separators, a dollar sign, a spaced percent sign,
// tabs and a newline, and one long sentence.
const std::vector<std::string> PLANS = {
    "Long BTC if it loses 60,000, stop at 59,500, take profit at 63000, risk 1%, max 3x",
    "short ETH if it reclaims $3,450.25 and funding is negative, stop at 3,600, risk 0.5 %",
    "close half my SOL",
    "long HYPE on the 4-hour low, stop 38.5, take-profit at 45, maximum 5 X",
    "Long  BTC\tbelow 65000,\nstop 64000, take profit above 70000, risk 2%, 10x",
    "I think we should go long on ETH here if the price breaks 3,900 and holds above 3,850 for the session; "
    "stop at 3,780, take profit at 4,200, risk 1% of the account, no more than max 4x leverage.",
};

void plan_parse(benchmark::State& state) {
    // DenseRange below passes indexes 0 to 5, so each text gets its own timed run.
    const std::string& text = PLANS[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) benchmark::DoNotOptimize(varnel::plan::parse(text));
    // The label gives each text's length, so timings can be read against size.
    state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(plan_parse)->DenseRange(0, static_cast<int>(PLANS.size()) - 1);

void plan_parse_all(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& text : PLANS) benchmark::DoNotOptimize(varnel::plan::parse(text));
    }
    // One item is counted per text parsed, so items processed are iterations times six.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(PLANS.size()));
}
BENCHMARK(plan_parse_all);

void guard_check(benchmark::State& state) {
    const Json rules = Json::parse(R"({"allowed_markets": ["BTC", "ETH", "SOL", "HYPE"], "max_leverage": 3,
        "max_position_usd": "5000", "daily_loss_stop_pct": 2.0, "require_approval": true})");
    // Leverage 3.5 is above max_leverage 3, notional 6250 is above the 5000 of max_position_usd,
    // and the stop is null.
    const Json trade = Json::parse(R"({"coin": "HYPE", "side": "long", "stop": null, "risk_pct": 1.0,
        "leverage": 3.5, "notional": 6250.0})");
    for (auto _ : state) benchmark::DoNotOptimize(varnel::guard::check(trade, rules, 10000.0, -250.0));
}
BENCHMARK(guard_check);

}  // namespace
