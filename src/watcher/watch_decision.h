#pragma once
// The stop watcher's decisions: pure functions of records, positions and
// prices, with no files, clock or exchange of their own, so that each case
// can be tried in a table.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/json_text.h"
#include "records/bindings.h"

namespace varnel::watcher {

// A text member, or nothing.
[[nodiscard]] std::optional<std::string> text_of(const Json& record, const char* key);

// A stop or take-profit level: a finite number above zero, else none (a
// short's stop of 0 would otherwise count as crossed by every price).
[[nodiscard]] std::optional<double> level_of(const Json& record, const char* key);

// The record's size: null (or absent) means the whole position; a finite
// number above zero that amount. Anything else makes the record unusable.
struct Size {
    bool usable = false;
    std::optional<double> amount;
};
[[nodiscard]] Size size_of(const Json& record);

// A record the watcher may act on: an object with a text id and coin, and
// side "long" or "short".
[[nodiscard]] bool watchable(const Json& record);

struct Crossing {
    std::string level_name;  // "stop" or "take-profit"
    double level = 0.0;
    double mid = 0.0;
};
// A "long" record is crossed at or below its stop or at or above its
// take-profit; a "short" one the other way round.
[[nodiscard]] std::optional<Crossing> crossing_of(const Json& record, double mid);

// Whether a position ({"coin", "size", ...}) is the record's: same coin,
// positive size for "long", negative for "short".
[[nodiscard]] bool belongs(const Json& record, const Json& position);
// The first position of the summary ({"positions": [...]}) the record belongs to.
[[nodiscard]] const Json* matching_position(const Json& summary, const Json& record);

// A coin's mid in an allMids record: a finite number above zero, else none.
[[nodiscard]] std::optional<double> mid_of(const Json& mids, const std::string& coin);

struct Price {
    double mid = 0.0;
    std::int64_t at = 0;  // the watcher's clock when it arrived
};
using Prices = std::map<std::string, Price>;

constexpr std::int64_t STALE_MS = 5000;  // an older price never fires anything

struct Candidate {
    Json record;
    Crossing crossing;
};

// What the watcher knows at one look.
struct Look {
    const Json& records;                              // stops.json
    const Prices& prices;                             // the feed's latest mids
    std::int64_t now = 0;                             // the watcher's clock
    const std::set<std::string>& busy;                // ids being closed now
    const std::map<std::string, std::int64_t>& wait;  // id -> earliest next firing
    const bindings::Bindings& bound;                  // id -> where the record was written for
    const std::string& network;                       // the configured network
    const std::string& account;                       // the configured account
};

struct Decision {
    std::vector<Candidate> crossed;     // watchable, fresh price across a level, free to fire
    std::vector<std::string> unusable;  // ids of watchable records whose size cannot be used
};
// A record bound to another network or account is never crossed here.
[[nodiscard]] Decision decide(const Look& look);

// Whether the account's fills (userFillsByTime records, oldest first) show
// the record's position flat at some moment from `since_ms` on: a fill of its
// coin that starts on the record's side and whose startPosition plus its
// signed size ("B" buys, "A" sells) reaches zero or crosses it. A fill that
// opens from flat is not one: the position was never the record's then.
[[nodiscard]] bool flat_since(const Json& fills, const Json& record, std::int64_t since_ms);

// What the positions say of each record's binding: a record without one is
// bound to the open position it matches; a record bound here whose position
// is gone, or was flat at some moment since it was bound (seen in `fills`,
// null when they were not read), is spent. A bound record's position, when
// the fills show it whole since the binding (or when the binding has seen
// none yet), is noted to be kept with the binding; when the fills could not
// be read and the position's size or entry price is no longer the one the
// binding last saw, the position may have been closed and opened again: the
// record is in doubt and must not fire.
struct Seen {
    double size = 0.0;
    double entry = 0.0;
};
struct Tending {
    std::vector<std::string> bind;   // unbound ids that match an open position
    std::vector<std::string> spent;  // ids bound here with no open position left
    std::vector<std::string> orphans;  // bound ids no record has any more
    std::map<std::string, Seen> seen;         // bound ids -> their position, to keep with the binding
    std::map<std::string, std::string> doubt;  // bound ids -> the alarm's sentence
};
[[nodiscard]] Tending tend(const Json& records, const bindings::Bindings& bound, const Json& summary,
                           const std::string& network, const std::string& account, const Json& fills = nullptr);

// The alarm for a crossed level that nothing closed: "ETH is below its stop
// (3,350) and nothing closed it" (the level with its thousands grouped).
[[nodiscard]] std::string alarm_text(const Json& record, const Crossing& crossing);

// What the exchange's answer to a close says.
struct Outcome {
    bool filled = false;
    bool refused = false;          // the answer names an error: nothing was filled
    std::optional<double> amount;  // totalSz of the fill
    std::optional<double> price;   // avgPx
    std::string error;             // when not filled
};
[[nodiscard]] Outcome outcome_of(const Json& answer);

}  // namespace varnel::watcher
