#include "platform/clock.h"

#include <algorithm>
#include <vector>

#include "platform/thread_safety.h"

namespace varnel {
namespace {

using Steady = std::chrono::steady_clock;

class RealClock final : public MonotonicClock {
public:
    std::int64_t now_ms() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch()).count();
    }

    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::int64_t until_ms,
                    const std::function<bool()>& done) override {
        return wake.wait_until(lock, Steady::time_point(std::chrono::milliseconds(until_ms)), done);
    }
};

}  // namespace

std::int64_t epoch_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

MonotonicClock& real_clock() {
    static RealClock* const one = new RealClock();  // outlives every thread that waits on it
    return *one;
}

struct ManualClock::State {
    // One thread in wait_until, listed from its first look at the time until
    // it leaves.
    struct Waiter {
        std::mutex* mutex;
        std::condition_variable* wake;
        std::int64_t until_ms;
        int waking = 0;  // advances that still have to wake it
    };

    explicit State(std::int64_t start_ms) : now_ms(start_ms) {}

    std::size_t waiting_ahead() const REQUIRES(mutex) {
        return static_cast<std::size_t>(std::count_if(
            waiters.begin(), waiters.end(), [this](const Waiter* w) REQUIRES(mutex) { return w->until_ms > now_ms; }));
    }

    mutable Mutex mutex;
    std::condition_variable changed;  // the time moved, or a wait began or ended
    std::int64_t now_ms GUARDED_BY(mutex);
    std::vector<Waiter*> waiters GUARDED_BY(mutex);
};

ManualClock::ManualClock(std::int64_t start_ms) : state_(std::make_unique<State>(start_ms)) {}

ManualClock::~ManualClock() = default;

std::int64_t ManualClock::now_ms() const {
    MutexLock own(state_->mutex);
    return state_->now_ms;
}

// An advance either comes before the waiter's look at the time or wakes it:
// the advance wakes through the waiter's own lock, which the waiter holds
// from its look until its wait has begun.
bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::int64_t until_ms,
                             const std::function<bool()>& done) {
    State& s = *state_;
    State::Waiter self{lock.mutex(), &wake, until_ms};
    {
        MutexLock own(s.mutex);
        s.waiters.push_back(&self);
        s.changed.notify_all();
    }
    for (;;) {
        if (done()) break;
        {
            MutexLock own(s.mutex);
            if (s.now_ms >= until_ms) break;
        }
        wake.wait(lock);
    }
    // An advance may still be on its way to wake this waiter through `lock`:
    // the waiter lets go of it and leaves only once no advance refers to it.
    lock.unlock();
    {
        MutexLock own(s.mutex);
        s.changed.wait(own.native(), [&]() REQUIRES(s.mutex) { return self.waking == 0; });
        s.waiters.erase(std::find(s.waiters.begin(), s.waiters.end(), &self));
        s.changed.notify_all();
    }
    lock.lock();
    return done();
}

void ManualClock::advance(std::chrono::milliseconds step) {
    State& s = *state_;
    std::vector<State::Waiter*> waking;
    {
        MutexLock own(s.mutex);
        s.now_ms += step.count();
        waking = s.waiters;
        for (State::Waiter* waiter : waking) ++waiter->waking;
        s.changed.notify_all();
    }
    for (State::Waiter* waiter : waking) {
        std::lock_guard theirs(*waiter->mutex);
        waiter->wake->notify_all();
    }
    MutexLock own(s.mutex);
    for (State::Waiter* waiter : waking) --waiter->waking;
    s.changed.notify_all();
}

bool ManualClock::await_waiters(std::size_t count, std::chrono::milliseconds limit) {
    State& s = *state_;
    MutexLock own(s.mutex);
    return s.changed.wait_for(own.native(), limit, [&]() REQUIRES(s.mutex) { return s.waiting_ahead() >= count; });
}

}  // namespace varnel
