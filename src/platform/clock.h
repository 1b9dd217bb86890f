#pragma once
// The clocks: the one reading of the wall clock for records, nonces and
// messages, and the monotonic clock that measures ages, pauses and waits.
//
// Whatever waits or measures time takes a MonotonicClock (the real one by
// default), so that a test can hand it a ManualClock and move the time
// itself: nothing a test proves then depends on how fast the machine is.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace varnel {

// Now, as milliseconds since 1970-01-01 00:00 UTC.
[[nodiscard]] std::int64_t epoch_ms();

// Monotonic time in milliseconds, and waits measured by it.
class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;

    // Milliseconds since some start of the clock's own: only the difference
    // of two readings means anything.
    [[nodiscard]] virtual std::int64_t now_ms() const = 0;

    // A condition-variable wait that this clock can end: waits on `wake`
    // until `done()` holds or the clock reaches `until_ms`, and returns
    // done(). `lock` holds the mutex that guards what done() reads; it is let
    // go while waiting and held again on return, as in any such wait.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::int64_t until_ms,
                            const std::function<bool()>& done) = 0;

    // The same, for `pause` from now.
    bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::chrono::milliseconds pause,
                  const std::function<bool()>& done) {
        return wait_until(lock, wake, now_ms() + pause.count(), done);
    }
};

// The machine's steady clock. Lives as long as the process.
[[nodiscard]] MonotonicClock& real_clock();

// A clock for tests that moves only when told. Safe from many threads; it
// must outlive every thread that waits on it.
class ManualClock final : public MonotonicClock {
public:
    explicit ManualClock(std::int64_t start_ms = 1'000'000);
    ~ManualClock() override;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    [[nodiscard]] std::int64_t now_ms() const override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::int64_t until_ms,
                    const std::function<bool()>& done) override;

    // Moves the time on by `step` and wakes every thread waiting on this
    // clock. Never call it while holding the lock of such a wait.
    void advance(std::chrono::milliseconds step);

    // Waits until at least `count` threads wait on this clock for a time
    // still ahead of it: each has seen the time as it is now and done what
    // that time asked of it (a thread that the last advance made due leaves
    // its wait and counts again once it waits anew). Only the clock's moves
    // are seen: a wait that its own condition is about to end still counts.
    // False when `limit` of real time passes first, a bound that a passing
    // test never reaches.
    [[nodiscard]] bool await_waiters(std::size_t count, std::chrono::milliseconds limit);

private:
    struct State;
    const std::unique_ptr<State> state_;
};

}  // namespace varnel
