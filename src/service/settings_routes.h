#pragma once
// The routes that read or change the settings and the records on this
// computer. Every one of them runs under the desk lock: POST /api/model,
// POST /api/export, POST /api/stops/remove, POST /api/watch and GET
// /api/account; the settings save, the removal and the watch switch hold the
// records lock too around their read-modify-write, as the stop watcher does.
// (GET /api/watch reads the watcher's record without either: read_routes.h.)
#include "platform/json_text.h"
#include "platform/thread_safety.h"
#include "trade/session.h"

namespace varnel::server {

// POST /api/model: stores the settings and keys of the body and returns the
// state record. Throws std::invalid_argument("The settings must be a JSON
// object.") for a body that is not a record, before anything is stored.
[[nodiscard]] Json _model(const Json& body) REQUIRES(session::desk_lock());

// POST /api/export: writes the agent pack into the body's "folder" when given
// (else ~/Varnel/agent-pack) and answers {"path": the absolute folder}.
// Throws for a body that is not a record ("The export request must be a JSON
// object."), a folder that is given but not text ("The folder must be text,
// not {value}.") and whatever pack::export_pack fails with.
[[nodiscard]] Json _export(const Json& body) REQUIRES(session::desk_lock());

// POST /api/stops/remove {"id": "..."}: drops that hidden stop and returns the
// remaining list. Throws std::invalid_argument("Name the hidden stop to remove
// by its id, as text.") when the id is not text, and NotReady("No hidden stop
// has the id {id}.", 404) when no hidden stop has it; either way nothing is
// changed.
[[nodiscard]] Json _stops_remove(const Json& body) REQUIRES(session::desk_lock());

// POST /api/stops/trail {"id", "distance" | "percent"}: makes that hidden
// stop trail the price (kept in stop_bindings.json; the stop watcher moves
// it) and answers {"id", "trail": {"distance"} or {"percent"}}. A distance
// or percent of null with the other absent ({"id", "off": true}) ends the
// trail. Refusals: std::invalid_argument for an id that is not text or a
// trail that is not one number above zero; NotReady(404) when no hidden stop
// has the id; NotReady(409) when the watcher has not bound it to a position.
[[nodiscard]] Json _stops_trail(const Json& body) REQUIRES(session::desk_lock());

// GET /api/protect: {"backstop": the setting [protect] backstop as a number
// when it is on, else null}; a setting that is not usable answers null and
// "error": its sentence.
[[nodiscard]] Json _protect() REQUIRES(session::desk_lock());

// POST /api/watch {"enabled": bool}: turns the stop watcher on or off
// (watcher::set_watch) and returns its record.
[[nodiscard]] Json _watch_set(const Json& body) REQUIRES(session::desk_lock());

// GET /api/account (quick): {"account": the configured account address
// shortened to its first 6 and last 4 characters around "…", or null when
// none is set; "paper" while paper trading is on}. The whole address is
// never served.
[[nodiscard]] Json _account() REQUIRES(session::desk_lock());

}  // namespace varnel::server
