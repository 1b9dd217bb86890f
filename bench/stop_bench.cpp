// A crossed hidden stop while the desk is busy, against an in-process fake
// exchange: the stop watcher runs as in the program (its runner, a tick of
// one second, the real broker), and the desk lock is held by
//   - "CheckModel": an auto-mode POST /api/plan through the service, whose
//     check model answers only after 60 s;
//   - "HeldOrder": a click's send whose order the exchange holds (up to 60 s).
// Once the desk is held, the mid crosses the stop (the fake's allMids and a
// streamed price at the same moment). The counter "close_ms" is the mean time
// from the crossing to the close's arrival at the fake exchange, "worst_ms"
// the longest; the target is 2,500 ms at most. The holder is let go once the
// close has arrived, so that an iteration does not last the full minute.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "../tests/support.h"
#include "exchange/account.h"
#include "exchange/exchange_client.h"
#include "records/records_lock.h"
#include "records/stops.h"
#include "records/store.h"
#include "service/server.h"
#include "trade/broker.h"
#include "trade/session.h"
#include "trade/wallet_guard.h"
#include "watcher/watcher.h"

namespace {

using namespace std::chrono_literals;
using varnel::HttpRequest;
using varnel::HttpResponse;
using varnel::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* KEY = "0x0123456789012345678901234567890123456789012345678901234567890123";
constexpr const char* ACCOUNT = "0x1d9470d4b963f552e6f671a81619d395877bf409";
constexpr auto HOLD = 60s;  // how long the model or the exchange would keep the desk
const std::string FILLED =
    R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"filled": {"totalSz": "0.01", "avgPx": "94000.0", "oid": 7}}]}}})";

// The fake exchange and model: what the desk's holder waits on, the mids it
// serves, and when the watcher's close arrived.
struct Fake {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;   // the holder's call has arrived and waits
    bool released = false;  // the holder's call may answer
    std::string mids = R"({"BTC": "96000.0"})";
    std::optional<Clock::time_point> close_at;

    // Answers after HOLD, or as soon as the bench lets it.
    HttpResponse hold(std::string body) {
        std::unique_lock lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait_for(lock, HOLD, [this] { return released; });
        return HttpResponse{200, std::move(body)};
    }
};

std::string chat_answer() {
    const Json verdict = {{"allow", true}, {"reason", "fine"}};
    return varnel::dump_line(Json{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"},
                                                                               {"content", varnel::dump_line(verdict)}}}}})}});
}

void script(varnel::testing::FakeHttp& http, Fake& fake) {
    http.on("", "allMids", [&fake](const HttpRequest&) {
        std::lock_guard lock(fake.mutex);
        return HttpResponse{200, fake.mids};
    });
    http.on("/info", "clearinghouseState", 200,
            R"({"marginSummary": {"accountValue": "10000.0"}, "assetPositions": [{"type": "oneWay", "position": {"coin": "BTC", "szi": "0.02", "entryPx": "100000.0"}}]})");
    http.on("/info", "userFillsByTime", 200, "[]");
    http.on("/info", "userRole", 200, std::string(R"({"role": "agent", "data": {"user": ")") + ACCOUNT + R"("}})");
    http.on("/info", R"({"type": "meta"})", 200, R"({"universe": [{"name": "BTC", "szDecimals": 5}]})");
    http.on("/info", "metaAndAssetCtxs", 200,
            R"([{"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40}]}, [{"markPx": "96000", "funding": "0.0001", "openInterest": "1"}]])");
    http.on("/info", "userAbstraction", 200, R"("default")");
    http.on("/info", "spotClearinghouseState", 200, R"({"balances": []})");
    http.on("/chat/completions", "", [&fake](const HttpRequest&) { return fake.hold(chat_answer()); });
    // A click's open is held; the watcher's reduce-only close is answered at once.
    http.on("/exchange", R"("r":false)", [&fake](const HttpRequest&) { return fake.hold(FILLED); });
    http.on("/exchange", R"("r":true)", [&fake](const HttpRequest&) {
        std::lock_guard lock(fake.mutex);
        if (!fake.close_at) fake.close_at = Clock::now();
        fake.changed.notify_all();
        return HttpResponse{200, FILLED};
    });
}

// One POST to the local service; the answer is not needed.
void post(std::uint16_t port, const std::string& path, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request =
            "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }
    ::close(fd);
}

enum class Holder { check_model, held_order };

void run_crossings(benchmark::State& state, Holder holder) {
    char home[] = "/tmp/varnel-bench-stop-XXXXXX";
    const char* before = ::getenv("HOME");
    const std::string kept_home = before ? before : "";
    ::setenv("HOME", ::mkdtemp(home), 1);
    ::unsetenv("VARNEL_EXCHANGE_URL");
    Json config = varnel::store::DEFAULT();
    config["network"] = "testnet";
    config["account_address"] = ACCOUNT;
    config["watch"] = Json{{"enabled", true}};
    config["model"]["check_provider"] = "own";
    config["model"]["check_base_url"] = "http://127.0.0.1:9/v1";
    config["model"]["check_model"] = "m";
    varnel::store::save_config(config);
    const Json secrets = {{"api_wallet_key", KEY}, {"check", "k"}};
    varnel::store::save_secrets(secrets);
    varnel::exchange::forget_markets();
    varnel::wallet_guard::_forget_roles();
    varnel::account::_forget_modes();

    Fake fake;
    varnel::testing::FakeHttp http;
    script(http, fake);
    varnel::server::Service service(0);
    service.start();
    varnel::watcher::Options options;
    options.use_socket = false;  // the bench delivers the streamed price itself
    varnel::watcher::Watcher watcher(options);
    watcher.take_mids(Json::parse(fake.mids), varnel::watcher::Source::websocket);
    watcher.start();

    double total_ms = 0;
    double worst_ms = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        {
            std::lock_guard lock(fake.mutex);
            fake.mids = R"({"BTC": "96000.0"})";
            fake.holding = fake.released = false;
            fake.close_at.reset();
        }
        watcher.take_mids(Json::parse(R"({"BTC": "96000.0"})"), varnel::watcher::Source::websocket);
        {
            const varnel::records::RecordsHold held;
            std::string id = "bnch" + std::to_string(1000 + round);
            varnel::stops::save(Json::array({Json{{"id", id}, {"coin", "BTC"}, {"side", "long"}, {"size", 0.01},
                                                  {"stop", 95000.0}, {"take_profit", nullptr}, {"entry", 100000.0}}}));
        }
        std::thread desk([&] {
            if (holder == Holder::check_model) {
                post(service.port(), "/api/plan", R"({"text": "long BTC stop 90000 risk 1%", "auto": true})");
            } else {
                const varnel::session::DeskLockHold held;  // as POST /api/send holds it
                varnel::broker::Ticket ticket;
                ticket.by = "page";
                try {
                    (void)varnel::broker::send_open(config, secrets,
                                                    Json{{"side", "long"}, {"coin", "BTC"}, {"size", 0.001}}, ticket);
                } catch (const std::exception&) {
                }
            }
        });
        {
            std::unique_lock lock(fake.mutex);
            fake.changed.wait(lock, [&] { return fake.holding; });
        }
        state.ResumeTiming();

        const auto crossed = Clock::now();
        {
            std::lock_guard lock(fake.mutex);
            fake.mids = R"({"BTC": "94000.0"})";
        }
        watcher.take_mids(Json::parse(R"({"BTC": "94000.0"})"), varnel::watcher::Source::websocket);
        Clock::time_point arrived;
        {
            std::unique_lock lock(fake.mutex);
            fake.changed.wait_for(lock, HOLD, [&] { return fake.close_at.has_value(); });
            arrived = fake.close_at.value_or(Clock::now());
        }

        state.PauseTiming();
        const double ms = std::chrono::duration<double, std::milli>(arrived - crossed).count();
        total_ms += ms;
        worst_ms = std::max(worst_ms, ms);
        {
            std::lock_guard lock(fake.mutex);
            fake.released = true;
            fake.changed.notify_all();
        }
        desk.join();
        // The close settles (the stop removed, the journal written) before the next round.
        watcher.wait_until([] { return varnel::stops::all_stops() == Json::array(); }, 60s);
        state.ResumeTiming();
    }
    watcher.stop();
    service.stop();
    state.counters["close_ms"] = total_ms / static_cast<double>(state.iterations());
    state.counters["worst_ms"] = worst_ms;
    std::filesystem::remove_all(home);
    if (before) ::setenv("HOME", kept_home.c_str(), 1);
}

void BM_StopCloseWhilePlanWaitsOnCheckModel(benchmark::State& state) { run_crossings(state, Holder::check_model); }
void BM_StopCloseWhileExchangeHoldsAnOrder(benchmark::State& state) { run_crossings(state, Holder::held_order); }
BENCHMARK(BM_StopCloseWhilePlanWaitsOnCheckModel)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_StopCloseWhileExchangeHoldsAnOrder)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
