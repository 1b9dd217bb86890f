#pragma once
// The exchange backstops kept in step with what Varnel sends: placed after an
// open fills, replaced after a close that leaves part of the position,
// cancelled after a full close or when their hidden stop is removed. Each
// backstop's client order id is kept in its hidden stop's binding
// (stop_bindings.json). Outside calls are made with no records lock held;
// callers hold the desk lock or are the stop watcher. Never throws: what
// could not be done is said in the returned sentences, and the watcher's
// next look tries again.
#include <optional>
#include <string>
#include <vector>

#include "platform/json_text.h"
#include "records/bindings.h"

namespace varnel::backstop {

// A backstop as kept: the hidden stop it protects and the order.
struct Kept {
    std::string id;  // the hidden stop's record id
    std::string coin;
    bool is_buy = false;  // a short's backstop buys, a long's sells
    bindings::Backstop order;
};

// The backstops of `coin`'s hidden stops bound to this network and account.
[[nodiscard]] std::vector<Kept> kept_for(const std::string& coin, const std::string& network,
                                         const std::string& account);

// kept_for the configured network and account; none when the files cannot
// be read (the watcher cancels what a close leaves behind).
[[nodiscard]] std::vector<Kept> kept_before_close(const std::string& coin, const Json& config);

// The backstop of the hidden stop `id`, when it has one.
[[nodiscard]] std::optional<Kept> kept_of(const std::string& id);

// Places the backstop of the hidden stop `id` for a position of this signed
// size at `trigger`, and keeps it in the binding. The send result's
// "backstop" member: placed(...) or not_placed(sentence).
[[nodiscard]] Json place_for(const Json& config, const Json& secrets, const std::string& id, const std::string& coin,
                             double signed_size, double trigger, const std::string& by);

// On paper a backstop is never sent: place_for keeps its trigger in the
// binding (the member then carries "paper": true and a "text" saying it acts
// only while Varnel runs), cancel clears it there, and the stop watcher
// closes the paper position when the mid reaches it.
//
// The paper account's open orders, in the exchange's shape
// (frontendOpenOrders): the paper backstops kept in the bindings of the
// paper account. Throws when the files cannot be read.
[[nodiscard]] Json paper_open_orders();

// After an open: the "backstop" member of the send's result, or nothing when
// the setting is off or nothing filled (a rejection places none).
[[nodiscard]] std::optional<Json> after_open(const Json& config, const Json& secrets, const Json& trade,
                                             const Json& answer, const Json& hidden_stop, const std::string& by);

// After a close of `coin` that filled `filled`: each backstop kept before it
// (`before`) is replaced for what is left of its size, or cancelled when
// nothing is left. The replacement is placed before the old one is
// cancelled, so the position is never without one.
void after_close(const Json& config, const Json& secrets, const std::vector<Kept>& before, double filled,
                 const std::string& by);

// Cancels a backstop by its client order id and clears it from its binding
// (when the binding is still there) once the exchange says it is gone.
// True when gone.
bool cancel(const Json& config, const Json& secrets, const Kept& kept, const std::string& by);

}  // namespace varnel::backstop
