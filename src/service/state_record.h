#pragma once
// The state record that GET /api/state answers (under the desk lock) and
// POST /api/model answers after its saves (under it too): settings, which
// keys are set, guardrails, hidden stops and the journal's last 4000
// characters, as the home folder's files are now.
#include <string>

#include "platform/json_text.h"
#include "platform/thread_safety.h"
#include "trade/session.h"

namespace varnel::server {

// The state record, kept in memory only until the kernel reports a change in
// the home folder (or where one of its files links to), and then made again
// from the files (creating what is missing). Throws when the configuration
// example, the secrets file or the journal cannot be read; a failure is never
// kept.
[[nodiscard]] Json _state() REQUIRES(session::desk_lock());
// The same record as one-line JSON, as an answer carries it.
[[nodiscard]] std::string _state_text() REQUIRES(session::desk_lock());

// Throws std::runtime_error("secrets.json does not hold a JSON object.")
// unless the loaded secrets are a record.
void require_secrets_record(const Json& secrets);

}  // namespace varnel::server
