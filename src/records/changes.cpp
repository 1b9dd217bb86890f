/*
 * One process-wide counter behind one mutex. bump() raises it and wakes every waiter, and count()
 * reads it. wait() sleeps on the condition variable until the value differs from the caller's last
 * one or the limit passes.
 */
#include "records/changes.h"

#include <condition_variable>
#include <mutex>

namespace varnel::changes {
namespace {

// The one counter of the process (see changes.h), and what its waiters sleep on.
struct Counter {
    std::mutex guard;
    std::condition_variable moved;
    std::uint64_t value = 0;
};

Counter& _counter() {
    // A function-local static, built on first use and shared by every caller.
    static Counter counter;
    return counter;
}

}  // namespace

std::uint64_t bump() {
    Counter& c = _counter();
    std::uint64_t now = 0;
    {
        std::lock_guard lock(c.guard);
        now = ++c.value;
    }
    // The notify comes after the lock is released, so a woken waiter does not block at once on the
    // mutex.
    c.moved.notify_all();
    return now;
}

std::uint64_t count() {
    Counter& c = _counter();
    std::lock_guard lock(c.guard);
    return c.value;
}

std::uint64_t wait(std::uint64_t seen, std::chrono::milliseconds limit) {
    Counter& c = _counter();
    std::unique_lock lock(c.guard);
    // The predicate rechecks after spurious wakeups. On a timeout the value is returned unchanged,
    // equal to `seen`.
    c.moved.wait_for(lock, limit, [&] { return c.value != seen; });
    return c.value;
}

}  // namespace varnel::changes
