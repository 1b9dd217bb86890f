#pragma once
// The order broker: market orders for the configured account, signed with the
// API wallet key. Holds no state; each call makes its own order client on the
// calling thread and blocks until the exchange has answered or the call has
// failed. Safe from several threads at once.
//
// What it reads: the configuration's account_address (trimmed) and network
// (absent or empty counts as "testnet"; exactly "testnet" trades on the
// testnet, any other name on mainnet), and the secrets' api_wallet_key, used
// as stored; no environment variable stands in for it.
//
// Paper trading (records/paper_book.h): while [paper] enabled is true, no
// order client is made and nothing is signed: the order is read, checked and
// logged as a real one (its intent and outcome, for the account "paper"),
// then filled against mainnet's book by trade/paper_orders.h, and the answer
// is shaped as the exchange's. No key or account is needed then.
//
// Failures common to both calls, nothing sent in each case:
//   NotReady (errors.h) "Add an API wallet key and your account address. Nothing was sent."
//     when the key or the trimmed account is empty, before anything else is
//     touched;
//   std::invalid_argument "The private key is not usable: ..." when the key is
//     not a private key (the text holds no part of it);
//   NotReady with the order client's sentence when the order is refused before
//     it is signed (unknown perp, no mid price, a size or price the exchange
//     cannot take exactly, a read of the exchange that failed).
// After the order has left, a failure is Unanswered (below) when it may or
// may not have reached the exchange, or a std::runtime_error saying that the
// exchange refused it.
//
// Every order carries a client order id and an expiresAfter (ORDER_LIFETIME
// past its nonce, exchange/wire.h), and goes into the order log
// (order_log.h): its intent, with that expires_after, just before it leaves,
// its outcome once answered (not for Unanswered: whoever settles it writes
// that). An open whose intent cannot be written is refused (NotReady, nothing
// sent); a close goes out all the same, its lines kept in memory by the order
// log until the disk takes them.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/json_text.h"

namespace varnel::broker {

// Who sends an order and what comes with it.
struct Ticket {
    // "page" for a click; a caller that names none is the stop watcher.
    std::string by = "watcher";
    // The order's client order id; "" makes a fresh one.
    std::string cloid;
    // The proposal as shown, kept in the intent for a later recovery.
    Json trade = nullptr;
    // Runs on the fresh mid once the reads are in, before anything is signed;
    // whatever it throws refuses the order (nothing sent).
    std::function<void(double mid)> check;
};

// The order left and its answer was lost: the exchange may or may not have
// placed it. cloid() names it and expires_after() (epoch ms; 0 when not
// known) says until when it may still land, for order_fate::settle.
class Unanswered : public std::runtime_error {
public:
    Unanswered(const std::string& sentence, std::string cloid, std::int64_t expires_after = 0)
        : std::runtime_error(sentence), cloid_(std::move(cloid)), expires_after_(expires_after) {}
    [[nodiscard]] const std::string& cloid() const { return cloid_; }
    [[nodiscard]] std::int64_t expires_after() const { return expires_after_; }

private:
    std::string cloid_;
    std::int64_t expires_after_ = 0;
};

// The key and the account, or NotReady("Add an API wallet key and your
// account address. Nothing was sent.") before anything else is touched;
// nothing is required on paper.
void require_key_and_account(const Json& config, const Json& secrets);

// Opens (or adds to) a position: buys for side "long", sells for any other
// side, the proposal's size (cut to the market's size decimals) at market
// with 1% slippage. Returns the exchange's answer unchanged. A proposal
// without a numeric size throws NotReady("The trade has no size. Nothing was
// sent.").
[[nodiscard]] Json send_open(const Json& config, const Json& secrets, const Json& proposal,
                           const Ticket& ticket = {});

// Closes the position in `coin` of the configured account, reduce-only: the
// given size when it is given and not zero, else `fraction` (more than 0, at
// most 1) of the whole position as read now, cut to the market's size
// decimals. Returns the exchange's answer unchanged. Throws
// NotReady("No open {coin} position on {network} to close. Nothing was sent.")
// ("... on the paper account ..." on paper)
// when the account holds none, and NotReady when the size cuts to zero.
// `sent_size`, when given, receives the size that went out (the journal
// shows it for a part of a position, whose size only the read tells).
[[nodiscard]] Json send_close(const Json& config, const Json& secrets, std::string_view coin,
                              std::optional<double> size, double fraction = 1.0, double* sent_size = nullptr,
                              const Ticket& ticket = {});

// Places the exchange backstop of a position: a reduce-only stop-market
// order for `size` of `coin` that sells (a long's) or buys (a short's, when
// is_buy) at market once the mark price crosses `trigger`, which is rounded
// to the market's price steps. Logged like every order, with side
// "backstop" and its "trigger"; the ticket's cloid names it. Returns the
// exchange's answer unchanged, and the trigger as it went out in
// `sent_trigger` when given. Refusals and failures as for send_close (the
// intent goes out even when the log cannot be written, since the order only
// lowers what is at risk).
[[nodiscard]] Json place_backstop(const Json& config, const Json& secrets, std::string_view coin, bool is_buy,
                                  double size, double trigger, const Ticket& ticket, double* sent_trigger = nullptr);

// Cancels the backstop with this client order id in `coin`. Logged with side
// "cancel" under the backstop's own client order id. Returns the exchange's
// answer unchanged; backstop_gone tells whether it ended the order.
[[nodiscard]] Json cancel_backstop(const Json& config, const Json& secrets, std::string_view coin,
                                   const std::string& cloid, const std::string& by = "watcher");

// Whether a cancel's answer leaves the order gone: cancelled now, or never
// placed, already cancelled or filled before. Pure.
[[nodiscard]] bool backstop_gone(const Json& cancel_answer);

// The configured account's open orders (frontendOpenOrders), unchanged. Needs
// only the account; a failed read throws its own sentence.
[[nodiscard]] Json read_open_orders(const Json& config);

}  // namespace varnel::broker
