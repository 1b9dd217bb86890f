/*
 * Keeps, for each streamed coin, its last mid, when it last arrived and when its value last
 * changed, so the poller can judge the stream coin by coin. take updates the marks from each
 * allMids message and holds back the repeated mids of watched coins. reconnected forgets arrivals
 * after a drop. stale and disagreement read the marks for the poller's checks, under the feed's
 * mutex.
 */
#include "watcher/watch_feed_marks.h"

#include <cmath>

#include "watcher/watch_decision.h"
#include "watcher/watch_words.h"

namespace varnel::watcher {

// A coin seen for the first time has changed set to now, so it passes at once. Unwatched coins
// always pass. A watched coin repeating the same mid is withheld once FRESH_STREAM_MS has passed
// since its value last changed. Invalid mids are neither marked nor passed, and a passed member
// keeps its original form, text or number.
Json StreamMarks::take(const Json& mids, std::int64_t now_ms, const Coins& watched) {
    Json passed = Json::object();
    if (!mids.is_object()) return passed;
    for (auto it = mids.begin(); it != mids.end(); ++it) {
        const std::optional<double> mid = mid_of(mids, it.key());
        if (!mid) continue;
        const auto [at, first] = marks_.try_emplace(it.key(), Mark{*mid, now_ms, now_ms});
        Mark& mark = at->second;
        if (!first) {
            if (mark.mid != *mid) mark.changed = now_ms;
            mark.mid = *mid;
            mark.arrived = now_ms;
        }
        if (!watched.contains(it.key()) || now_ms - mark.changed < FRESH_STREAM_MS) passed[it.key()] = *it;
    }
    return passed;
}

void StreamMarks::reconnected() {
    for (auto& [coin, mark] : marks_) mark.arrived.reset();
}

bool StreamMarks::_arriving(const Mark& mark, std::int64_t now_ms) const {
    return mark.arrived && now_ms - *mark.arrived < FRESH_STREAM_MS;
}

// A watched coin is stale if it was never streamed, has not arrived since the last reconnect or
// within FRESH_STREAM_MS, or has not changed value for FRESH_STREAM_MS.
Coins StreamMarks::stale(const Coins& watched, std::int64_t now_ms) const {
    Coins result;
    for (const std::string& coin : watched) {
        const auto it = marks_.find(coin);
        if (it == marks_.end() || !_arriving(it->second, now_ms) || now_ms - it->second.changed >= FRESH_STREAM_MS) {
            result.insert(coin);
        }
    }
    return result;
}

// The gap is measured against the polled mid: streamed 101 against polled 100 gives 0.01. It must
// strictly exceed DISAGREE_SHARE, and the coin with the widest gap is returned.
std::optional<Disagreement> StreamMarks::disagreement(const Json& polled, const Coins& watched,
                                                      std::int64_t now_ms) const {
    std::optional<Disagreement> worst;
    double worst_share = DISAGREE_SHARE;
    for (const std::string& coin : watched) {
        const auto it = marks_.find(coin);
        if (it == marks_.end() || !_arriving(it->second, now_ms)) continue;  // polled, not compared
        const std::optional<double> mid = mid_of(polled, coin);
        if (!mid) continue;
        const double share = std::fabs(it->second.mid - *mid) / *mid;
        if (share > worst_share) {
            worst_share = share;
            worst = Disagreement{coin, it->second.mid, *mid};
        }
    }
    return worst;
}

// Coins missing from mids are left out rather than set to null.
Json mids_of(const Json& mids, const Coins& coins) {
    Json some = Json::object();
    if (!mids.is_object()) return some;
    for (const std::string& coin : coins) {
        if (const auto it = mids.find(coin); it != mids.end()) some[coin] = *it;
    }
    return some;
}

std::string disagreement_text(const Disagreement& disagreement) {
    return "The price stream disagreed with the exchange (" + disagreement.coin + " " +
           price_words(disagreement.streamed) + " against " + price_words(disagreement.polled) +
           "); the watcher restarted it.";
}

}  // namespace varnel::watcher
