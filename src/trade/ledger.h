#pragma once
// The order ledger: what became of each proposal the desk showed, kept on the
// service, so that "sent once" does not depend on a page. A proposal is free
// until a send claims it; from then on it is sending, then its fate, and no
// second send of it goes out, from any tab or any request. A send that stops
// before anything left (a refusal) frees it again. Held for the life of the
// process; the order log keeps the orders themselves. Safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace varnel::ledger {

// A fresh proposal id: "p" and 16 lower-case hex digits.
[[nodiscard]] std::string new_proposal_id();

// What the desk knew when it made the proposal: the account and the network
// its figures were read for.
struct Made {
    std::string account;
    std::string network;
};

// A proposal's send, once claimed.
struct Sent {
    std::int64_t at_ms = 0;  // when the send claimed it
    std::string cloid;       // its order's client order id; "" until the order is on its way
    std::string fate;        // "sending", or the order log's fate of the order ("answered", "filled", ...)
};

// Notes where a proposal was made, for the checks at the click.
void made(const std::string& id, Made where);

// Where the proposal was made; nothing for an id the ledger never saw.
[[nodiscard]] std::optional<Made> made_for(std::string_view id);

// Claims the proposal for a send at `now_ms`: nothing when it was free (it is
// sending from now on), else what its earlier send was.
[[nodiscard]] std::optional<Sent> claim(const std::string& id, std::int64_t now_ms);

// The claimed proposal's order is on its way under this client order id.
void on_its_way(std::string_view id, std::string_view cloid);

// The claimed proposal's order has this fate.
void settled(std::string_view id, std::string_view fate);

// Nothing left this computer: the proposal may be sent again.
void release(std::string_view id);

// The proposal's send, or nothing while it is free.
[[nodiscard]] std::optional<Sent> sent(std::string_view id);

// The send as GET /api/last shows it: null while free, else {"at_ms",
// "cloid" (null before the order left), "fate"}.
[[nodiscard]] Json sent_record(std::string_view id);

// The refusal of a second send: "This trade was already sent at 09:41:03
// UTC as order 0x...; it is not sent again. Show a new trade to trade
// again." (or, while the first send is still on its way, "This trade is
// being sent now (since 09:41:03 UTC); it is not sent twice."). Pure.
[[nodiscard]] std::string _second_send(const Sent& earlier);

// "09:41:03 UTC" for epoch milliseconds. Pure.
[[nodiscard]] std::string _utc_time(std::int64_t epoch_ms);

// Tests only: forgets every proposal.
void _forget_all();

}  // namespace varnel::ledger
