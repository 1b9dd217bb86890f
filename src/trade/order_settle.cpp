/*
 * Settles a lost order by asking `order_fate::settle` for its fate through a reading and then
 * logging one outcome line by kind. A failed log write is swallowed, so the fate read from the
 * exchange is always returned. The one-argument overload uses the usual reading for the order's
 * network.
 */
#include "trade/order_settle.h"

#include "records/order_log.h"

namespace varnel::order_settle {

order_fate::Fate settle_lost(const Lost& lost, const order_fate::Reading& reading) {
    const order_fate::Fate fate = order_fate::settle(lost.account, lost.cloid, lost.expires_after_ms, reading);
    try {
        switch (fate.kind) {
            case order_fate::Fate::Kind::filled:
                order_log::write_outcome(lost.cloid, order_log::FATE_FILLED, order_fate::filled_answer(fate, lost.cloid),
                                         lost.recovered);
                break;
            case order_fate::Fate::Kind::not_placed:
                order_log::write_outcome(lost.cloid, order_log::FATE_NOT_PLACED, fate.status, lost.recovered);
                break;
            case order_fate::Fate::Kind::unknown:
                // On a repeated check, a fate that is still unknown adds no further line, so the
                // log does not gain one per attempt.
                if (lost.again) break;
                order_log::write_outcome(lost.cloid, order_log::FATE_UNKNOWN, fate.status, lost.recovered);
                break;
        }
    } catch (const std::exception&) {
        // The exchange's word stands; a later start reads it again.
    }
    return fate;
}

// Delegates to the two-argument form with `reading_on` for the order's network.
order_fate::Fate settle_lost(const Lost& lost) { return settle_lost(lost, order_fate::reading_on(lost.network)); }

}  // namespace varnel::order_settle
