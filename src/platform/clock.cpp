#include "platform/clock.h"

#include <algorithm>

namespace varnel {
namespace {

using Steady = std::chrono::steady_clock;

class RealClock final : public Clock {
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

Clock& real_clock() {
    static RealClock* const one = new RealClock();  // outlives every thread that waits on it
    return *one;
}

ManualClock::ManualClock(std::int64_t start_ms) : now_ms_(start_ms) {}

std::int64_t ManualClock::now_ms() const {
    MutexLock lock(mutex_);
    return now_ms_;
}

// The waiter stays listed from its first look at the time until it leaves,
// so that an advance either comes before that look or wakes it: an advance
// wakes through the waiter's own lock, which the waiter holds from its look
// until its wait has begun.
bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::int64_t until_ms,
                             const std::function<bool()>& done) {
    Waiter self{lock.mutex(), &wake, until_ms};
    {
        MutexLock own(mutex_);
        waiters_.push_back(&self);
        changed_.notify_all();
    }
    for (;;) {
        if (done()) break;
        {
            MutexLock own(mutex_);
            if (now_ms_ >= until_ms) break;
        }
        wake.wait(lock);
    }
    // An advance may still be on its way to wake this waiter through `lock`:
    // the waiter lets go of it and leaves only once no advance refers to it.
    lock.unlock();
    {
        MutexLock own(mutex_);
        changed_.wait(own.native(), [&]() REQUIRES(mutex_) { return self.waking == 0; });
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
        changed_.notify_all();
    }
    lock.lock();
    return done();
}

void ManualClock::advance(std::chrono::milliseconds step) {
    std::vector<Waiter*> waking;
    {
        MutexLock own(mutex_);
        now_ms_ += step.count();
        waking = waiters_;
        for (Waiter* waiter : waking) ++waiter->waking;
        changed_.notify_all();
    }
    for (Waiter* waiter : waking) {
        std::lock_guard theirs(*waiter->mutex);
        waiter->wake->notify_all();
    }
    MutexLock own(mutex_);
    for (Waiter* waiter : waking) --waiter->waking;
    changed_.notify_all();
}

std::size_t ManualClock::_waiting_ahead() const {
    return static_cast<std::size_t>(
        std::count_if(waiters_.begin(), waiters_.end(), [&](const Waiter* w) REQUIRES(mutex_) {
            return w->until_ms > now_ms_;
        }));
}

bool ManualClock::await_waiters(std::size_t count, std::chrono::milliseconds limit) {
    MutexLock own(mutex_);
    return changed_.wait_for(own.native(), limit, [&]() REQUIRES(mutex_) { return _waiting_ahead() >= count; });
}

}  // namespace varnel
