#pragma once
// GET /api/results: the closed trades of the last 30 days (trade/results.h).
// Runs without the desk lock: it waits on the exchange, and the journal it
// reads is only ever appended to.
#include "platform/json_text.h"

namespace varnel::server {

// results::read(); fails without an account address.
[[nodiscard]] Json _results();

}  // namespace varnel::server
