/*
 * Keeps the latest positive, finite mid of each coin per network, with the time it was fed, in one
 * process-wide store behind a mutex. put feeds whole mid records, and fresh hands a price back
 * only while its age is at least 0 and under FRESH. now_ms supplies stamping times from a test
 * clock when one is set, else from the real one. _forget empties the store and _use_clock swaps
 * the clock.
 */
#include "exchange/live_mids.h"

#include <cmath>
#include <map>
#include <mutex>
#include <string>

namespace varnel::live_mids {
namespace {

struct Mid {
    double price = 0;
    std::int64_t at_ms = 0;
};

struct Store {
    std::mutex mutex;
    MonotonicClock* clock = nullptr;  // a test's, when set
    std::map<std::string, std::map<std::string, Mid, std::less<>>, std::less<>> by_network;
};

Store& store() {
    static Store* const one = new Store();  // outlives every thread that feeds or reads it
    return *one;
}

std::optional<double> price_of(const Json& value) {
    std::optional<double> price;
    if (value.is_string()) price = read_decimal(value.get_ref<const std::string&>());
    if (value.is_number()) price = value.get<double>();
    // A zero, negative or non-finite value yields nothing, so put leaves that coin's older mid in
    // place.
    if (!price || !std::isfinite(*price) || !(*price > 0)) return std::nullopt;
    return price;
}

}  // namespace

std::int64_t now_ms() {
    MonotonicClock* clock = nullptr;
    {
        Store& all = store();
        std::lock_guard lock(all.mutex);
        // Only the pointer is read under the lock; the clock itself is asked after the lock is
        // released.
        clock = all.clock;
    }
    return (clock ? *clock : real_clock()).now_ms();
}

void put(std::string_view network, const Json& mids, std::int64_t at_ms) {
    if (!mids.is_object()) return;
    Store& all = store();
    std::lock_guard lock(all.mutex);
    auto found = all.by_network.find(network);
    // The network entry is created even when no coin in mids has a usable price.
    if (found == all.by_network.end()) found = all.by_network.emplace(std::string(network), decltype(found->second){}).first;
    auto& coins = found->second;
    for (auto it = mids.begin(); it != mids.end(); ++it) {
        if (const auto price = price_of(*it)) coins[it.key()] = Mid{*price, at_ms};
    }
}

std::optional<double> fresh(std::string_view network, std::string_view coin, std::int64_t at_ms) {
    Store& all = store();
    std::lock_guard lock(all.mutex);
    const auto found = all.by_network.find(network);
    if (found == all.by_network.end()) return std::nullopt;
    const auto mid = found->second.find(coin);
    if (mid == found->second.end()) return std::nullopt;
    const std::int64_t age = at_ms - mid->second.at_ms;
    // A stamp later than the asked time counts as stale. If FRESH were 1000 ms, a mid stamped at
    // 5000 would be fresh for asks from 5000 to 5999.
    if (age < 0 || age >= FRESH.count()) return std::nullopt;
    return mid->second.price;
}

void _forget() {
    Store& all = store();
    std::lock_guard lock(all.mutex);
    all.by_network.clear();
}

}  // namespace varnel::live_mids

namespace varnel::live_mids {

void _use_clock(MonotonicClock* clock) {
    Store& all = store();
    std::lock_guard lock(all.mutex);
    all.clock = clock;
}

}  // namespace varnel::live_mids
