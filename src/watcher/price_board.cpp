/*
 * Builds the price line's mid prices for the plan::MARKETS coins on one network. It uses the
 * watcher's feed when that returns mids, and otherwise a shared allMids read. prices() checks the
 * per-network Kept entry under mutex_. Callers wait on done_ while another reads, and a result or
 * failure younger than BOARD_KEEP_MS is returned without a new read. The reader makes the exchange
 * call outside the lock, then stores mids or failure, clears reading and wakes the waiters.
 */
#include "watcher/price_board.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "exchange/market.h"
#include "platform/text.h"
#include "records/store.h"
#include "trade/plan.h"
#include "watcher/watch_decision.h"
#include "watcher/watch_words.h"

namespace varnel::watcher {
namespace {

std::vector<std::string> line_coins() { return {plan::MARKETS.begin(), plan::MARKETS.end()}; }

// The price line's markets out of an allMids answer.
Json line_mids(const Json& all) {
    if (!all.is_object()) throw std::runtime_error("The exchange's mid prices are not a record.");
    Json mids = Json::object();
    for (const std::string_view coin : plan::MARKETS) {
        const auto mid = mid_of(all, std::string(coin));
        // A coin missing from the answer becomes null instead of failing the whole line.
        mids[std::string(coin)] = mid ? Json(*mid) : Json(nullptr);
    }
    return mids;
}

Json answer(const std::string& network, Json mids, const char* from, Json source, std::int64_t age_ms,
            Json failure) {
    Json out = Json::object();
    out["network"] = network;
    out["mids"] = std::move(mids);
    out["from"] = from;
    out["source"] = std::move(source);
    // Back-dated by the age: mids 1200 ms old at epoch 10000 give at_ms 8800.
    out["at_ms"] = epoch_ms() - age_ms;
    out["age_ms"] = age_ms;
    out["failure"] = std::move(failure);
    return out;
}

Json read_all_mids(const std::string& network) {
    Json request = Json::object();
    request["type"] = "allMids";
    return market::info(request, network);
}

}  // namespace

PriceBoard::PriceBoard(BoardSources sources, MonotonicClock& clock) : sources_(std::move(sources)), clock_(clock) {
    // With no read source given, reads go to the information API as an allMids request.
    if (!sources_.read) sources_.read = read_all_mids;
}

Json PriceBoard::prices(const std::string& network) {
    if (sources_.feed) {
        if (std::optional<FeedMids> fed = sources_.feed(network, line_coins())) {
            return answer(network, std::move(fed->mids), "watcher",
                          fed->source == Source::websocket ? "websocket" : "polling", fed->age_ms, nullptr);
        }
    }
    // What the last read left serves every caller for a while; the first
    // caller after that reads for all who come while it waits.
    {
        MutexLock lock(mutex_);
        for (;;) {
            Kept& kept = kept_[network];
            if (kept.reading) {
                // Once woken, the loop checks again, because the entry may now hold fresh mids or
                // a fresh failure.
                done_.wait(lock.native());
                continue;
            }
            const std::int64_t now = clock_.now_ms();
            const bool failed = !kept.failure.empty();
            // A recent failure holds back new reads for BOARD_KEEP_MS even when no mids exist.
            // Otherwise, mids read at 1000 are still served at 2500, 1500 ms old.
            if (failed ? now - kept.failed_at < BOARD_KEEP_MS : kept.mids && now - kept.read_at < BOARD_KEEP_MS) {
                if (!kept.mids) throw std::runtime_error(kept.failure);
                return answer(network, *kept.mids, "read", nullptr, std::max<std::int64_t>(0, now - kept.read_at),
                              failed ? Json(kept.failure) : Json(nullptr));
            }
            kept.reading = true;
            break;
        }
    }
    std::optional<Json> mids;
    std::string failure;
    try {
        // No lock is held here, so callers on other networks are not held behind this read.
        mids = line_mids(sources_.read(network));
    } catch (const std::exception& e) {
        failure = sentence(shortened(e.what()));
    }
    MutexLock lock(mutex_);
    Kept& kept = kept_[network];
    kept.reading = false;
    // Waking waiters before any return or throw below means none stays stuck waiting on reading.
    done_.notify_all();
    const std::int64_t now = clock_.now_ms();
    if (mids) {
        kept.mids = std::move(mids);
        kept.read_at = now;
        // Cleared so the next check judges freshness by read_at, not failed_at.
        kept.failure.clear();
        return answer(network, *kept.mids, "read", nullptr, 0, nullptr);
    }
    kept.failure = failure;
    kept.failed_at = now;
    if (!kept.mids) throw std::runtime_error(failure);
    return answer(network, *kept.mids, "read", nullptr, std::max<std::int64_t>(0, now - kept.read_at), failure);
}

Json price_line() {
    // One board for the process: what makes the callers share their reads.
    static PriceBoard board(BoardSources{
        [](const std::string& network, const std::vector<std::string>& coins) {
            return shared().feed_mids(network, coins);
        },
        nullptr});
    return board.prices(store::network_of(store::load().config));
}

}  // namespace varnel::watcher
