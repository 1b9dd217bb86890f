// An order's own work and its wait on the exchange.
//
// BM_BuildAndSignOrder: one market order action built and signed as it goes
// on the wire (MessagePack, Keccak-256, EIP-712 digest, ECDSA, JSON body).
// The target is well under 100 microseconds.
//
// The others send whole orders through the broker against an in-process fake
// exchange that answers every call after a fixed delay D. The counter "ratio"
// is the order's wall time over D: about 2 when the reads before the order
// run together (one round of reads, then the order), 3 to 4 when they run one
// after another. The target is 2.2 at most for each. BM_OpenWithStreamedMid
// is the open of a sent trade while the price stream's mid is under a second
// old: the order is its only round, so its target is 1.1 at most.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <stdlib.h>

#include "../tests/support.h"
#include "exchange/exchange_client.h"
#include "exchange/live_mids.h"
#include "exchange/signing.h"
#include "platform/eth_key.h"
#include "trade/broker.h"

namespace {

using namespace std::chrono_literals;
using varnel::Json;

constexpr auto DELAY = 40ms;
constexpr const char* KEY = "0x0123456789012345678901234567890123456789012345678901234567890123";

void BM_BuildAndSignOrder(benchmark::State& state) {
    const varnel::Wallet wallet = varnel::Wallet::from_hex(KEY);
    std::uint64_t nonce = 1700000000000;
    for (auto _ : state) {
        varnel::exchange::Order order;
        order.asset = 1;
        order.is_buy = true;
        order.price = varnel::exchange::price_wire(varnel::exchange::slippage_price(1903.95, true, 0.01, 4), 4);
        order.size = varnel::exchange::size_wire(0.05, 4);
        std::string body = varnel::exchange::signed_body(wallet, varnel::exchange::order_action(order), ++nonce, false);
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(BM_BuildAndSignOrder)->Unit(benchmark::kMicrosecond);

// The ECDSA step alone, the largest part of the above.
void BM_SignDigest(benchmark::State& state) {
    const varnel::Wallet wallet = varnel::Wallet::from_hex(KEY);
    const varnel::Hash32 digest = varnel::keccak256("an order");
    for (auto _ : state) {
        varnel::Signature signature = wallet.sign(digest);
        benchmark::DoNotOptimize(signature);
    }
}
BENCHMARK(BM_SignDigest)->Unit(benchmark::kMicrosecond);

// Made afresh for every order, so its cost belongs to each one.
void BM_WalletFromKey(benchmark::State& state) {
    for (auto _ : state) {
        varnel::Wallet wallet = varnel::Wallet::from_hex(KEY);
        benchmark::DoNotOptimize(wallet);
    }
}
BENCHMARK(BM_WalletFromKey)->Unit(benchmark::kMicrosecond);

enum class Kind { warm_open, cold_open, warm_close, cold_close, streamed_open };

void run_orders(benchmark::State& state, Kind kind) {
    // Every order goes into the order log in the home folder: a folder of its own.
    static char home[] = "/tmp/varnel-bench-order-XXXXXX";
    static const bool made = [] {
        ::setenv("HOME", ::mkdtemp(home), 1);
        return true;
    }();
    (void)made;
    ::unsetenv("VARNEL_EXCHANGE_URL");
    varnel::testing::FakeHttp http;
    http.on("/info", R"("meta")", 200, R"({"universe": [{"name": "BTC", "szDecimals": 5}, {"name": "ETH", "szDecimals": 4}]})",
            DELAY);
    http.on("/info", "allMids", 200, R"({"BTC": "104523.5", "ETH": "1903.95"})", DELAY);
    http.on("/info", "clearinghouseState", 200,
            R"({"assetPositions": [{"type": "oneWay", "position": {"coin": "ETH", "szi": "0.5"}}]})", DELAY);
    http.on("/exchange", "", 200, R"({"status": "ok", "response": {"type": "order", "data": {"statuses": []}}})", DELAY);
    const Json config = {{"network", "testnet"}, {"account_address", "0x1d9470d4b963f552e6f671a81619d395877bf409"}};
    const Json secrets = {{"api_wallet_key", KEY}};
    const Json proposal = {{"side", "long"}, {"coin", "ETH"}, {"size", 0.05}};
    const bool cold = kind == Kind::cold_open || kind == Kind::cold_close;
    const bool open = kind != Kind::warm_close && kind != Kind::cold_close;

    varnel::exchange::forget_markets();
    if (!cold) (void)varnel::broker::send_open(config, secrets, proposal);  // warms the market list
    double total_ms = 0;
    for (auto _ : state) {
        if (cold) varnel::exchange::forget_markets();
        // as the watcher's price stream leaves it, a moment before the send
        if (kind == Kind::streamed_open) varnel::live_mids::put("testnet", Json{{"ETH", "1903.95"}});
        const auto start = std::chrono::steady_clock::now();
        Json answer = open ? varnel::broker::send_open(config, secrets, proposal)
                           : varnel::broker::send_close(config, secrets, "ETH", std::nullopt);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(answer);
    }
    const double delay_ms = std::chrono::duration<double, std::milli>(DELAY).count();
    state.counters["ratio"] = total_ms / static_cast<double>(state.iterations()) / delay_ms;
    varnel::live_mids::_forget();
}

void BM_OpenWithKeptMarketList(benchmark::State& state) { run_orders(state, Kind::warm_open); }
void BM_OpenWithColdMarketList(benchmark::State& state) { run_orders(state, Kind::cold_open); }
void BM_CloseWithKeptMarketList(benchmark::State& state) { run_orders(state, Kind::warm_close); }
void BM_CloseWithColdMarketList(benchmark::State& state) { run_orders(state, Kind::cold_close); }
void BM_OpenWithStreamedMid(benchmark::State& state) { run_orders(state, Kind::streamed_open); }
BENCHMARK(BM_OpenWithKeptMarketList)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_OpenWithColdMarketList)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_CloseWithKeptMarketList)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_CloseWithColdMarketList)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_OpenWithStreamedMid)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
