#pragma once
// The exchange backstops at each of the watcher's looks: what the open
// orders, the positions and the fills say must be done to keep each hidden
// stop's backstop in step. Pure; tested by tables.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exchange/open_orders.h"
#include "platform/json_text.h"
#include "records/bindings.h"

namespace varnel::watcher {

// A backstop just placed may not be in an open-orders read made before it:
// it is not missing until this much later.
constexpr std::int64_t BACKSTOP_GRACE_MS = 30000;

struct BackstopLook {
    struct Place {
        std::string id;  // the hidden stop's record
        std::string coin;
        double signed_size = 0.0;  // of the position it protects
        double trigger = 0.0;
    };
    struct Cancel {
        std::string id;  // "" for an order no hidden stop names any more
        std::string coin;
        std::string cloid;
    };
    struct Fired {
        std::string id;
        std::string coin;
        std::string side;
        double price = 0.0;  // the fill's price
    };
    std::vector<Place> place;
    std::vector<Cancel> cancel;
    std::vector<Fired> fired;
};

// What one look must do, for the records bound to this network and account:
// - a backstop on the exchange whose position is flat, or that no hidden
//   stop names any more (`ours`: the client order ids Varnel placed
//   backstops with here), is cancelled;
// - a backstop missing from the open orders whose fill is among `fills`
//   fired: its hidden stop is spent;
// - one missing without a fill, placed before read_at less the grace, is
//   placed again for the position (never more than it was);
// - with the setting on (`percent`), a bound hidden stop with a stop and an
//   entry but no backstop gets one, once it has been bound for the grace
//   (a send places its own right after binding).
[[nodiscard]] BackstopLook look_at_backstops(const Json& records, const bindings::Bindings& bound,
                                             const Json& summary, const std::vector<exchange::OpenOrder>& open,
                                             const Json& fills, const std::set<std::string>& ours,
                                             std::optional<double> percent, const std::string& network,
                                             const std::string& account, std::int64_t read_at);

// The client order ids of the backstops the order log says were placed on
// this network and account.
[[nodiscard]] std::set<std::string> backstops_placed(const std::vector<Json>& log_lines, const std::string& network,
                                                     const std::string& account);

}  // namespace varnel::watcher
