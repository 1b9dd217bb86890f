// The feed's judgement of a connected stream, coin by coin: which watched
// coins count as stale, which streamed mids go on, and when the stream and
// the exchange disagree, each as a table of what the stream sent and when.
#include "watcher/watch_feed_marks.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace varnel::watch_feed_marks_test {
namespace {

using watcher::Coins;
using watcher::StreamMarks;

// One message of the stream at a time of the feed's clock.
struct Sent {
    // The feed's clock time, in ms, at which this message arrives.
    std::int64_t at;
    // An object from coin to mid, where a mid may be a string or a number.
    Json mids;
};

StreamMarks marks_after(const std::vector<Sent>& sent, const Coins& watched) {
    StreamMarks marks;
    // The filtered message that take returns is dropped; only the marks it leaves behind matter to
    // stale and disagreement.
    for (const Sent& s : sent) (void)marks.take(s.mids, s.at, watched);
    return marks;
}

TEST(StreamMarks, AWatchedCoinIsStaleWhenLeftOutOrUnchangedForTwoSeconds) {
    const Coins eth{"ETH"};
    struct Case {
        const char* what;
        std::vector<Sent> sent;
        std::int64_t now;
        bool stale;
    };
    // Staleness counts from the last change of a watched mid. A mid left out, or sent again
    // unchanged, goes stale at 2000 ms but not at 1999. The string 3100, the string 3100.0 and the
    // number 3100.0 are one value, and a mid that is not a number is ignored.
    const std::vector<Case> cases = {
        {"never sent", {{0, {{"BTC", "94000.0"}}}}, 0, true},
        {"sent just now", {{0, {{"ETH", "3100.0"}}}}, 0, false},
        {"sent, then left out for 1999 ms", {{0, {{"ETH", "3100.0"}}}, {1999, {{"BTC", "1.0"}}}}, 1999, false},
        {"sent, then left out for 2 s", {{0, {{"ETH", "3100.0"}}}, {2000, {{"BTC", "1.0"}}}}, 2000, true},
        {"the same mid sent again for 2 s", {{0, {{"ETH", "3100.0"}}}, {1000, {{"ETH", "3100.0"}}}, {2000, {{"ETH", "3100"}}}},
         2000, true},
        {"the same mid as a number", {{0, {{"ETH", "3100.0"}}}, {2000, {{"ETH", 3100.0}}}}, 2000, true},
        {"a mid that moved 1 s ago", {{0, {{"ETH", "3100.0"}}}, {1000, {{"ETH", "3100.5"}}}, {2000, {{"ETH", "3100.5"}}}},
         2000, false},
        {"a mid that is not a number is no message", {{0, {{"ETH", "3100.0"}}}, {2000, {{"ETH", "x"}}}}, 2000, true},
    };
    for (const Case& c : cases) {
        const StreamMarks marks = marks_after(c.sent, eth);
        EXPECT_EQ(marks.stale(eth, c.now), c.stale ? eth : Coins{}) << c.what;
    }
}

TEST(StreamMarks, AWatchedCoinsRepeatedOldMidIsNotPassedOnAndOthersAlwaysAre) {
    StreamMarks marks;
    const Coins eth{"ETH"};
    const Json message = {{"BTC", "94000.0"}, {"ETH", "3100.0"}};
    // take hands back the message without any watched coin whose mid has not moved for 2 s; the
    // unwatched BTC always passes through.
    EXPECT_EQ(marks.take(message, 0, eth), message);
    EXPECT_EQ(marks.take(message, 1999, eth), message) << "unchanged, but not yet for 2 s";
    EXPECT_EQ(marks.take(message, 2000, eth), Json({{"BTC", "94000.0"}})) << "an old mid proves nothing";
    const Json moved = {{"BTC", "94000.0"}, {"ETH", "3099.0"}};
    EXPECT_EQ(marks.take(moved, 2500, eth), moved) << "a mid that moves is news again";
}

TEST(StreamMarks, AReconnectionForgetsArrivalsButNotTheValuesSentBefore) {
    const Coins eth{"ETH"};
    StreamMarks marks = marks_after({{0, {{"ETH", "3100.0"}}}, {1500, {{"ETH", "3100.0"}}}}, eth);
    // After reconnected the coin is stale at once, though a mid came at 1500. The old value sent
    // again is still no change, so take returns an empty object.
    marks.reconnected();
    EXPECT_EQ(marks.stale(eth, 1500), eth) << "nothing arrived on the new connection yet";
    EXPECT_EQ(marks.take({{"ETH", "3100.0"}}, 2100, eth), Json::object())
        << "the old value sent again on a new connection is no change";
    EXPECT_EQ(marks.stale(eth, 2100), eth);
}

TEST(StreamMarks, TheStreamDisagreesWhenAStreamedWatchedMidIsMoreThanHalfAPercentFromThePolledOne) {
    const Coins watched{"ETH", "SOL"};
    struct Case {
        const char* what;
        Json polled;
        std::optional<std::string> coin;  // the worst disagreement, if any
    };
    // Streamed: ETH 3000, SOL 100, BTC 94000 (not watched), all at 0.
    const std::vector<Case> cases = {
        {"the same", {{"ETH", "3000.0"}, {"SOL", "100.0"}}, std::nullopt},
        {"0.4% apart", {{"ETH", "3012.0"}, {"SOL", "99.6"}}, std::nullopt},
        {"0.5% of the streamed mid apart", {{"ETH", "3015.0"}}, std::nullopt},
        {"0.6% apart", {{"ETH", "3018.1"}, {"SOL", "100.0"}}, "ETH"},
        {"the furthest is named", {{"ETH", "3018.1"}, {"SOL", "102.0"}}, "SOL"},
        {"an unwatched coin far apart", {{"ETH", "3000.0"}, {"BTC", "99000.0"}}, std::nullopt},
        {"a coin the exchange does not price", {{"SOL", "100.0"}}, std::nullopt},
    };
    // The stream sends ETH 3000, SOL 100 and BTC 94000 at 0, so the comparisons at 1000 ms find
    // them fresh.
    const StreamMarks marks =
        marks_after({{0, {{"ETH", "3000.0"}, {"SOL", "100.0"}, {"BTC", "94000.0"}}}}, watched);
    // Only a gap of more than 0.5% of the streamed mid counts. ETH at 3015 is exactly 0.5% off and
    // passes, while 3018.1 is about 0.6% off and is named. SOL at 102 is 2% off and outweighs ETH.
    // Unwatched coins and coins the poll lacks are skipped.
    for (const Case& c : cases) {
        const auto found = marks.disagreement(c.polled, watched, 1000);
        ASSERT_EQ(found.has_value(), c.coin.has_value()) << c.what;
        if (found) {
            EXPECT_EQ(found->coin, *c.coin) << c.what;
        }
    }
    // A coin the stream stopped sending is polled, not compared.
    EXPECT_FALSE(marks.disagreement({{"ETH", "3100.0"}}, watched, 2000).has_value());
}

TEST(StreamMarks, TheDisagreementIsToldWithBothPrices) {
    // The streamed mid comes first and the exchange's follows "against", each written the way
    // price_words writes it.
    EXPECT_EQ(watcher::disagreement_text({"ETH", 3012.5, 3100.0}),
              "The price stream disagreed with the exchange (ETH 3,012.5 against 3,100); the watcher restarted it.");
}

}  // namespace
}  // namespace varnel::watch_feed_marks_test
