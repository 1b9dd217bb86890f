// The manual clock that tests move: a wait on it ends when the clock reaches
// its time or its own condition holds, never earlier, and a test can tell
// when the waiting threads have caught up with a move.
#include "platform/clock.h"

#include <future>
#include <gtest/gtest.h>

namespace varnel::clock_test {
namespace {

using namespace std::chrono_literals;

constexpr auto REACT = 60s;  // far more than any thread needs to react

// One thread waiting on the clock until `until_ms` or until told to stop.
struct Sleeper {
    explicit Sleeper(MonotonicClock& clock, std::int64_t until_ms)
        : ended(std::async(std::launch::async, [this, &clock, until_ms] {
              std::unique_lock lock(mutex);
              return clock.wait_until(lock, wake, until_ms, [this] { return stop; });
          })) {}
    ~Sleeper() { tell_to_stop(); }  // a test that failed midway does not hang on it

    void tell_to_stop() {
        std::lock_guard lock(mutex);
        stop = true;
        wake.notify_all();
    }

    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::future<bool> ended;
};

TEST(ManualClock, AWaitEndsWhenTheClockReachesItsTimeAndNotBefore) {
    ManualClock clock(5000);
    EXPECT_EQ(clock.now_ms(), 5000);
    Sleeper sleeper(clock, 6000);
    ASSERT_TRUE(clock.await_waiters(1, REACT));
    clock.advance(999ms);
    ASSERT_TRUE(clock.await_waiters(1, REACT)) << "still waiting at 5999";
    EXPECT_EQ(sleeper.ended.wait_for(0s), std::future_status::timeout);
    clock.advance(1ms);
    ASSERT_EQ(sleeper.ended.wait_for(REACT), std::future_status::ready);
    EXPECT_FALSE(sleeper.ended.get()) << "ended by the time, not by its condition";
    EXPECT_EQ(clock.now_ms(), 6000);
}

TEST(ManualClock, AWaitEndsAtOnceWhenItsConditionHolds) {
    ManualClock clock;
    Sleeper sleeper(clock, clock.now_ms() + 1000);
    ASSERT_TRUE(clock.await_waiters(1, REACT));
    sleeper.tell_to_stop();
    ASSERT_EQ(sleeper.ended.wait_for(REACT), std::future_status::ready);
    EXPECT_TRUE(sleeper.ended.get());
    EXPECT_FALSE(clock.await_waiters(1, 10ms)) << "no one waits any more";
}

TEST(ManualClock, OnlyTheWaitsThatAMoveLeavesAheadCountAsCaughtUp) {
    ManualClock clock;
    const std::int64_t start = clock.now_ms();
    Sleeper near(clock, start + 1000);
    Sleeper far(clock, start + 5000);
    ASSERT_TRUE(clock.await_waiters(2, REACT));
    clock.advance(1000ms);
    ASSERT_EQ(near.ended.wait_for(REACT), std::future_status::ready);
    EXPECT_FALSE(near.ended.get());
    EXPECT_TRUE(clock.await_waiters(1, REACT));
    EXPECT_FALSE(clock.await_waiters(2, 10ms)) << "the near wait ended: one thread waits";
    far.tell_to_stop();
    EXPECT_TRUE(far.ended.get());
}

TEST(RealClock, AWaitEndsAtItsTimeOnTheMachinesClock) {
    MonotonicClock& clock = real_clock();
    std::mutex mutex;
    std::condition_variable wake;
    std::unique_lock lock(mutex);
    const std::int64_t until = clock.now_ms() + 20;
    EXPECT_FALSE(clock.wait_until(lock, wake, until, [] { return false; }));
    EXPECT_GE(clock.now_ms(), until);
    EXPECT_TRUE(clock.wait_for(lock, wake, 1h, [] { return true; }));
}

}  // namespace
}  // namespace varnel::clock_test
