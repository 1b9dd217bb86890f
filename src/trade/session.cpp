#include "trade/session.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "trade/ledger.h"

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

// The published copy of LAST: read without the desk lock, so that polling
// never waits behind a slow plan or send.
struct Published {
    std::mutex lock;
    std::int64_t seq = 0;
    Origin origin = Origin::page;
    Json proposal = nullptr;
    std::int64_t made_ms = 0;
    std::string unknown_cloid;
};

// Never destroyed, like the count of sends: a request may still read it
// while the process ends.
Published& published() {
    static auto* copy = new Published;
    return *copy;
}

// The last-proposal slot and the lock that guards it.
struct Desk {
    TimedMutex lock;
    Json last GUARDED_BY(lock) = Json::object();
};

Desk& desk() {
    static Desk shared;
    return shared;
}

}  // namespace

// Named here as the desk's own lock, so that the analysis checks the slot
// against it in this file too.
TimedMutex& desk_lock() RETURN_CAPABILITY(desk().lock) { return desk().lock; }

Json& LAST() { return desk().last; }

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

std::string_view origin_name(Origin origin) {
    switch (origin) {
        case Origin::page: return "page";
        case Origin::tool: return "tool";
    }
    return "page";
}

void replace_last(Json proposal, Origin origin, std::int64_t made_ms) {
    Json copy = proposal;
    desk().last = std::move(proposal);
    Published& out = published();
    std::lock_guard lock(out.lock);
    ++out.seq;
    out.origin = origin;
    out.proposal = std::move(copy);
    out.made_ms = made_ms;
    out.unknown_cloid.clear();
}

std::int64_t last_made_ms() {
    Published& in = published();
    std::lock_guard lock(in.lock);
    return in.made_ms;
}

void mark_outcome_unknown(std::string_view cloid) {
    Published& out = published();
    std::lock_guard lock(out.lock);
    out.unknown_cloid = std::string(cloid);
}

Json last_record() {
    Json record = Json::object();
    Published& in = published();
    std::lock_guard lock(in.lock);
    record["seq"] = in.seq;
    record["origin"] = std::string(origin_name(in.origin));
    record["proposal"] = in.proposal;
    record["made_ms"] = in.seq == 0 ? Json(nullptr) : Json(in.made_ms);
    record["outcome_unknown"] = in.unknown_cloid.empty() ? Json(nullptr) : Json(in.unknown_cloid);
    const Json& id = in.proposal.is_object() ? member_of(in.proposal, "id") : in.proposal;
    record["sent"] = id.is_string() ? ledger::sent_record(id.get<std::string>()) : Json(nullptr);
    return record;
}

}  // namespace varnel::session
