#pragma once
// The one path that settles an order whose answer was lost, for a click's
// send, the stop watcher's close and a later start's recovery alike: the
// exchange is asked what became of it by its client order id, and the order
// log gets the outcome. "Not placed" is a fact only once the order's own
// expiry has passed with the exchange still not knowing it; before that the
// fate is unknown. Reads and the log's line only; the records that follow
// are the caller's. Safe from any thread.
#include <cstdint>
#include <string>

#include "exchange/order_fate.h"

namespace varnel::order_settle {

struct Lost {
    std::string cloid;
    std::string network;
    std::string account;
    std::int64_t expires_after_ms = 0;  // the order's expiry as it was signed (order_fate::expiry_of for a logged intent)
    bool recovered = false;             // settled at a later start
    bool again = false;                 // asked before: a fate still unknown is not logged once more
};

// Reads the fate through `reading` and appends its outcome line (filled,
// not placed or unknown) to the order log; a line that cannot be written
// does not change the fate.
[[nodiscard]] order_fate::Fate settle_lost(const Lost& lost, const order_fate::Reading& reading);

// The same with the usual reading on the order's network.
[[nodiscard]] order_fate::Fate settle_lost(const Lost& lost);

}  // namespace varnel::order_settle
