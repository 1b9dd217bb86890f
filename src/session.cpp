#include "session.h"

#include <condition_variable>

namespace varnel::session {
namespace {

struct Sends {
    std::mutex mutex;
    std::condition_variable done;
    int in_flight = 0;
};

// Never destroyed: a send may still be finishing on its thread while the
// process ends.
Sends& sends() {
    static auto* shared = new Sends;
    return *shared;
}

}  // namespace

Json& LAST() {
    static Json slot = Json::object();
    return slot;
}

std::timed_mutex& service_lock() {
    static std::timed_mutex lock;
    return lock;
}

SendInFlight::SendInFlight() {
    std::lock_guard lock(sends().mutex);
    ++sends().in_flight;
}

SendInFlight::~SendInFlight() {
    {
        std::lock_guard lock(sends().mutex);
        --sends().in_flight;
    }
    sends().done.notify_all();
}

bool wait_for_sends(std::chrono::milliseconds limit) {
    std::unique_lock lock(sends().mutex);
    return sends().done.wait_for(lock, limit, [] { return sends().in_flight == 0; });
}

}  // namespace varnel::session
