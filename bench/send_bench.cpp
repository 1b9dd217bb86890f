// The whole of POST /api/send against an in-process fake exchange that
// answers every call after a fixed delay D: the route, the commit, the key
// guard's role read, the order's reads, the order, the order log, the hidden
// stop and the journal entry. "First" forgets the remembered role and the
// kept market list before every send, as a send right after start finds
// them; "Later" keeps both. The counter "ratio" is the send's wall time over
// D: 2 when the role read runs beside the order's own reads (one round of
// reads, then the order), 3 when it runs before them. The target is 2.2 at
// most for each.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "../tests/support.h"
#include "exchange/exchange_client.h"
#include "platform/clock.h"
#include "records/store.h"
#include "service/desk_routes.h"
#include "trade/session.h"
#include "trade/wallet_guard.h"

namespace {

using namespace std::chrono_literals;
using varnel::Json;

// Long enough that the send's own local work (settings read, five small
// files flushed to disk) does not pass for a round.
constexpr auto DELAY = 200ms;
constexpr const char* KEY = "0x0123456789012345678901234567890123456789012345678901234567890123";
constexpr const char* ACCOUNT = "0x1d9470d4b963f552e6f671a81619d395877bf409";

void run_sends(benchmark::State& state, bool first_after_start, std::chrono::milliseconds delay = DELAY) {
    static char home[] = "/tmp/varnel-bench-send-XXXXXX";
    static const bool made = [] {
        ::setenv("HOME", ::mkdtemp(home), 1);
        return true;
    }();
    (void)made;
    ::unsetenv("VARNEL_EXCHANGE_URL");
    std::filesystem::remove_all(varnel::store::HOME());
    Json config = varnel::store::DEFAULT();
    config["network"] = "testnet";
    config["account_address"] = ACCOUNT;
    varnel::store::save_config(config);
    varnel::store::save_secrets(Json{{"api_wallet_key", KEY}});

    varnel::testing::FakeHttp http;
    http.on("/info", R"("meta")", 200, R"({"universe": [{"name": "BTC", "szDecimals": 5}, {"name": "ETH", "szDecimals": 4}]})",
            delay);
    http.on("/info", "allMids", 200, R"({"BTC": "104523.5", "ETH": "1903.95"})", delay);
    http.on("/info", "userRole", 200, std::string(R"({"role": "agent", "data": {"user": ")") + ACCOUNT + R"("}})",
            delay);
    http.on("/exchange", "", 200,
            R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"filled": {"totalSz": "0.05", "avgPx": "1904.1", "oid": 1}}]}}})",
            delay);
    const Json proposal = {{"side", "long"},         {"coin", "ETH"},        {"size", 0.05},
                           {"entry", 1903.95},       {"stop", 1800.0},       {"take_profit", nullptr},
                           {"blocked", Json::array()}, {"network", "testnet"}};

    varnel::exchange::forget_markets();
    varnel::wallet_guard::_forget_roles();
    double total_ms = 0;
    for (auto _ : state) {
        const varnel::session::DeskLockHold held;  // as the route runs
        if (first_after_start) {
            varnel::exchange::forget_markets();
            varnel::wallet_guard::_forget_roles();
        }
        varnel::session::replace_last(proposal, varnel::session::Origin::page, varnel::epoch_ms());
        const auto start = std::chrono::steady_clock::now();
        Json answer = varnel::server::_send_trade(Json::object());
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(answer);
    }
    const double delay_ms = std::chrono::duration<double, std::milli>(delay).count();
    if (delay_ms > 0) state.counters["ratio"] = total_ms / static_cast<double>(state.iterations()) / delay_ms;
}

void BM_SendRouteFirstAfterStart(benchmark::State& state) { run_sends(state, true); }
void BM_SendRouteLater(benchmark::State& state) { run_sends(state, false); }
// The send's own work with an exchange that answers at once.
void BM_SendRouteLocalWork(benchmark::State& state) { run_sends(state, true, 0ms); }
BENCHMARK(BM_SendRouteFirstAfterStart)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_SendRouteLater)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_SendRouteLocalWork)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
