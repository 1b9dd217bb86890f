#pragma once
// A change to the protection of an open position, made like a trade: the
// person asks (move the hidden stop to a price or to break-even, add a
// hidden stop or take-profit, make the stop trail), the desk shows a
// proposal, and only the click on the same confirm makes the change. No
// order is sent for the hidden levels themselves; an exchange backstop kept
// beside the stop moves with it (a new one placed, then the old one
// cancelled).
//
// The proposal has the keys of a trade proposal (engine::propose): the
// position's side and size, "entry" the mid now on the network the orders
// go to, "stop" and "take_profit" as they will be after the change, "notes"
// saying what changes, "blocked" saying why it cannot be made. After "id"
// one more key names the change:
//   "change": {"kind": "stop" | "break_even" | "take_profit" | "trail",
//              "record": the hidden stop's id, or null when one is added,
//              "from": the level (or trail) before, or null,
//              "to": the new level, or {"distance": d} / {"percent": p}}
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_text.h"
#include "records/bindings.h"

namespace varnel::stop_change {

enum class Kind { stop, break_even, take_profit, trail };

// "stop", "break_even", "take_profit", "trail".
[[nodiscard]] std::string kind_name(Kind kind);

// What the person asked for.
struct Asked {
    std::string coin;
    Kind kind = Kind::stop;
    std::optional<double> level;           // the new stop or take-profit
    std::optional<bindings::Trail> trail;  // the trail asked for
    std::string id;                        // the hidden stop named; "" for the position's own
};

// An open position as the account shows it: signed size, entry price.
struct Held {
    double size = 0.0;
    double entry = 0.0;
};

// What the reads found, for the pure decision.
struct Seen {
    std::optional<Held> position;             // none when the account holds no such position
    double mid = 0.0;                         // the mid now on the network the orders go to
    Json stops = Json::array();               // the position's hidden stops here (_stops_here)
    bindings::Bindings bound;                 // their bindings
    std::optional<double> backstop_percent;  // the setting [protect] backstop, when on
    bool paper = false;                       // the paper account: its backstop is kept on this computer
};

// The decision: the levels after the change, the change record, what the
// notes say and why it cannot be made (empty when it can).
struct Decision {
    std::string side;                      // "long" / "short"; "" without a position
    Json record = nullptr;                 // the hidden stop changed; null when one is added
    std::optional<double> stop;            // after the change
    std::optional<double> take_profit;     // after the change
    Json change = Json::object();
    std::vector<std::string> notes;
    std::vector<std::string> blocked;
    std::optional<double> backstop_to;     // where the backstop goes, when one is placed or moved
};

// A record's level under `key`; none when it is absent or 0.
[[nodiscard]] std::optional<double> level_of(const Json& record, const char* key);

// A price as the person wrote it: 64,000, 0.3125.
[[nodiscard]] std::string level_words(double value);

[[nodiscard]] Json level_or_null(const std::optional<double>& value);

// The decision for what was asked against what was seen. Blocked, each
// with what to do: no such position; a hidden stop named that is not this
// position's, or several without one named; a trail without a stop to
// trail; a stop at or past the mid (a long's at or above it; break-even on
// a losing position is that); a take-profit at or past the mid on the
// other side; a stop the plan reader would call a slip (plan::doubts); a
// level where it already is. Pure.
[[nodiscard]] Decision _decide(const Asked& asked, const Seen& seen);

// The hidden stops of `coin` that guard a position of `side` for this
// network and account: bound here, or not bound and of that side. Pure.
[[nodiscard]] Json _stops_here(const Json& records, const bindings::Bindings& bound, const std::string& coin,
                               const std::string& side, const std::string& network, const std::string& account);

// The sentence refusing the change at the click when the position, read
// again, is no longer the one it was shown for, or the new level is now at
// or past `mid`; nothing when it still holds. Pure.
[[nodiscard]] std::optional<std::string> _refusal_at_click(const Json& proposal, const std::optional<Held>& held,
                                                           double mid);

// The proposal for a change: reads the position and the mid on the network
// the orders go to (the paper account on paper), the market's figures and
// the hidden stops, and decides. Sends nothing and writes nothing but the
// ledger's note of where it was made. Throws a sentence when the settings
// or a read fail.
[[nodiscard]] Json propose(const Asked& asked);

// Makes the change shown in `proposal`, which POST /api/send has approved:
// refuses it as a trade's send is refused (another network, blocked, not
// approved, another account, already made: 409), reads the position and the
// mid again and refuses (409) what no longer holds, then rewrites the hidden
// stop's levels in stops.json (same format), or adds a hidden stop bound to
// the position, or sets its trail; moves the exchange backstop when one is
// kept (or places one for an added stop while the setting is on); writes a
// journal entry. Answers {"change", "hidden_stop": the record as it is now,
// "backstop": where it went or why it could not} ("backstop" only when one
// was placed or tried). Call with the desk lock held.
[[nodiscard]] Json commit(const Json& proposal);

}  // namespace varnel::stop_change
