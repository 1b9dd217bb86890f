// The proposal's outside calls run in parallel: its wall time should stay
// near the slowest single call, not the sum of all of them. Each call here is
// answered by an in-process fake after a fixed delay; the counter "ratio" is
// the proposal's wall time over the slowest call's delay (about 1.0 when the
// calls overlap, about 4.0 when they run one after another).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "../tests/support.h"
#include "records/store.h"
#include "trade/engine.h"

namespace {

using namespace std::chrono_literals;
using varnel::Json;

constexpr auto DELAY = 40ms;

const char* BOOK = R"([{"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40}]},
                       [{"markPx": "60000", "funding": "-0.0001", "openInterest": "1"}]])";

void BM_ProposeWithSlowOutsideCalls(benchmark::State& state) {
    char home[] = "/tmp/varnel-bench-XXXXXX";
    ::setenv("HOME", ::mkdtemp(home), 1);
    Json config = varnel::store::DEFAULT();
    config["account_address"] = "0xabc";
    config["model"]["check_provider"] = "own";
    config["model"]["check_base_url"] = "http://127.0.0.1:9/v1";
    config["model"]["check_model"] = "m";
    varnel::store::save_config(config);
    varnel::store::save_secrets(Json{{"check", "k"}});

    varnel::testing::FakeHttp http;
    http.on("/info", "metaAndAssetCtxs", 200, BOOK, DELAY);
    http.on("/info", "candleSnapshot", 200, R"([{"l": "61000"}, {"l": "61000"}])", DELAY);
    http.on("/info", "clearinghouseState", 200, R"({"marginSummary": {"accountValue": "10000"}})", DELAY);
    http.on("/chat/completions", "", 200, R"({"choices": [{"message": {"content": "{\"allow\": true}"}}]})", DELAY);

    double total_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Json proposal = varnel::engine::propose("short BTC if it loses the 4h low and funding is negative, "
                                                "stop 61000, risk 1%", true);
        benchmark::DoNotOptimize(proposal);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    const double slowest_ms = std::chrono::duration<double, std::milli>(DELAY).count();
    state.counters["ratio"] = total_ms / static_cast<double>(state.iterations()) / slowest_ms;
    state.counters["calls"] = 4;
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}
BENCHMARK(BM_ProposeWithSlowOutsideCalls)->Unit(benchmark::kMillisecond)->Iterations(25)->UseRealTime();

}  // namespace
