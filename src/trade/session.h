#pragma once
// What the routes and the stop watcher share for the life of the process:
// the last-proposal slot, the desk lock and the count of sends in
// flight. Nothing here is stored.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/json_text.h"
#include "platform/thread_safety.h"

namespace varnel::session {

// The desk lock. The service holds it, from after the body is read
// until the route ends, for GET /api/state, GET /api/account and every POST
// route (model, plan, send, export, stops/remove, watch); no other GET route
// takes it. The stop watcher and a later start's order recovery never take
// it: they take the records lock alone (records/records_lock.h), so that a
// plan waiting on a model or an order the exchange holds never delays a
// crossed stop. Timed, so that a request can give up waiting for it (the
// service answers 503 then).
[[nodiscard]] TimedMutex& desk_lock();

// The last-proposal slot: {} at start, never stored; guarded by the desk lock.
[[nodiscard]] Json& LAST() REQUIRES(desk_lock());

// Holds the desk lock for its scope, where the thread-safety analysis
// sees it.
class SCOPED_CAPABILITY DeskLockHold {
public:
    // Waits for the lock as long as it takes.
    DeskLockHold() ACQUIRE(desk_lock()) { desk_lock().lock(); }
    // Takes over the lock that the caller has just acquired (a wait that may
    // give up, or a try), to let go of it at the end of the scope.
    explicit DeskLockHold(std::adopt_lock_t) REQUIRES(desk_lock()) {}
    ~DeskLockHold() RELEASE() { desk_lock().unlock(); }
    DeskLockHold(const DeskLockHold&) = delete;
    DeskLockHold& operator=(const DeskLockHold&) = delete;
};

// Marks one send in flight for as long as it lives: from before an order goes
// out until its hidden stop and journal entry are written (or have failed).
// The process waits for these before it ends. Thread-safe; never throws.
class SendInFlight {
public:
    SendInFlight();
    ~SendInFlight();
    SendInFlight(const SendInFlight&) = delete;
    SendInFlight& operator=(const SendInFlight&) = delete;
};

// Waits until no send is in flight, or until `limit` has passed. Returns true
// when none is left. Thread-safe.
[[nodiscard]] bool wait_for_sends(std::chrono::milliseconds limit);

// Who asked for the proposal in LAST: the person's page, or a model through
// the tool server.
enum class Origin { page, tool };

// "page" or "tool".
[[nodiscard]] std::string_view origin_name(Origin origin);

// Replaces the whole of LAST with the proposal and publishes a copy of it,
// with the next sequence number, its origin and when it was made (epoch
// milliseconds), for last_record().
void replace_last(Json proposal, Origin origin, std::int64_t made_ms) REQUIRES(desk_lock());

// When the proposal in LAST was made (epoch milliseconds); 0 before the first.
[[nodiscard]] std::int64_t last_made_ms();

// Notes that a send of the proposal in LAST ended with its outcome unknown;
// the next replace_last forgets it. Thread-safe.
void mark_outcome_unknown(std::string_view cloid);

// What LAST holds, for a page that must notice a proposal replaced behind its
// back: {"seq": N, "origin": "page" | "tool", "proposal": {...} | null,
// "made_ms": epoch ms when POST /api/plan made it | null, "outcome_unknown":
// the client order id of a send of it whose outcome stayed unknown | null,
// "sent": the order ledger's record of its send (ledger::sent_record) | null}.
// seq is 0 (origin "page", proposal null) until the first proposal and grows
// by one at every replace_last. Reads the published copy under a small lock of its
// own, so it answers at once even while a plan or a send holds the service
// lock. Safe from any thread.
[[nodiscard]] Json last_record();

}  // namespace varnel::session
