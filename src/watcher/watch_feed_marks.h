#pragma once
// What the price stream told of each coin and when, so that the feed can
// judge, coin by coin, whether the stream still tells the truth: a stream
// can stay connected while it leaves a coin out or repeats an old message,
// and only the watched coins (those of the hidden stops) matter enough to
// ask the exchange about. Pure bookkeeping on the feed's clock, no threads
// and no calls, so that each case can be tried in a table.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/json_text.h"

namespace varnel::watcher {

using Coins = std::set<std::string>;

// A streamed mid counts as fresh while it arrived and last changed within this.
constexpr std::int64_t FRESH_STREAM_MS = 2000;
// The share by which a streamed mid may differ from a polled one before the
// stream is taken for a liar.
constexpr double DISAGREE_SHARE = 0.005;

// A watched coin whose streamed mid is off the polled one by more than DISAGREE_SHARE.
struct Disagreement {
    std::string coin;
    double streamed = 0.0;
    double polled = 0.0;
};

class StreamMarks {
public:
    // Takes one message's mids arriving at `now_ms` and returns those worth
    // passing on: every coin that is not watched, and a watched one only
    // while its value changed within FRESH_STREAM_MS (an old value sent
    // again and again proves nothing about the price now).
    [[nodiscard]] Json take(const Json& mids, std::int64_t now_ms, const Coins& watched);

    // A new connection: what arrived before it no longer counts as arriving,
    // but the values stay, so that the old value sent again is no change.
    void reconnected();

    // The watched coins without a fresh streamed mid at `now_ms`: left out
    // of the stream for FRESH_STREAM_MS, or unchanged for that long.
    [[nodiscard]] Coins stale(const Coins& watched, std::int64_t now_ms) const;

    // Of the watched coins that the stream still sends, the one whose
    // streamed mid is furthest from the polled one, when that is more than
    // DISAGREE_SHARE of the polled mid.
    [[nodiscard]] std::optional<Disagreement> disagreement(const Json& polled, const Coins& watched,
                                                           std::int64_t now_ms) const;

private:
    struct Mark {
        double mid = 0.0;
        std::optional<std::int64_t> arrived;  // in this connection
        std::int64_t changed = 0;
    };
    [[nodiscard]] bool _arriving(const Mark& mark, std::int64_t now_ms) const;
    std::map<std::string, Mark> marks_;
};

// Only the coins' mids of an allMids record.
[[nodiscard]] Json mids_of(const Json& mids, const Coins& coins);

// "The price stream disagreed with the exchange (ETH 3,012.5 against
// 3,100); the watcher restarted it."
[[nodiscard]] std::string disagreement_text(const Disagreement& disagreement);

}  // namespace varnel::watcher
