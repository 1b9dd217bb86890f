#pragma once
// What the routes and the stop watcher share for the life of the process:
// the last-proposal slot, the one service lock and the count of sends in
// flight. Nothing here is stored.
#include <chrono>
#include <mutex>

#include "platform/json_text.h"

namespace varnel::session {

// The last-proposal slot: {} at start, never stored. Only use it with the
// service lock held (every POST route runs with it held).
[[nodiscard]] Json& LAST();

// The one service lock: held by GET /api/state and every POST route from after
// the body is read until the route ends. Timed, so that a request can give up
// waiting for it (the service answers 503 then).
[[nodiscard]] std::timed_mutex& service_lock();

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

}  // namespace varnel::session
