#pragma once
// What the routes and the stop watcher share for the life of the process:
// the last-proposal slot and the one service lock. Nothing here is stored.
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

}  // namespace varnel::session
