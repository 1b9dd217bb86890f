#pragma once
// The exchange's order client: market orders on Hyperliquid perps, placed for
// an account by an API wallet that signs them. A market order is an
// immediate-or-cancel limit order whose price is the mid moved by the
// slippage. Every outside call goes through http_post; nothing is retried,
// since a retried order can be filled twice.
//
// Failures, each a sentence for the person:
//   NothingSent (exchange/order_failures.h): the order never left this computer, e.g.
//     "ETH is not a perp on testnet. Nothing was sent."
//     "The exchange has no mid price for ETH on testnet. Nothing was sent."
//     "The order size 0.00001 cuts to 0 at this market's 4 size decimals. Nothing was sent."
//     "Could not reach api.hyperliquid-testnet.xyz: Couldn't connect to server (...). Nothing was sent."
//     "The exchange answered with status 429: {start of the answer}. Nothing was sent."
//     PAPER_REFUSAL, when config.toml turns paper mode on as the order is
//     about to be signed: no order is signed or posted in paper mode.
//   MaybeSent (exchange/order_failures.h): the order was sent and its fate is not known:
//     "The order may or may not have reached the exchange: {what happened}; check your positions before sending again."
//   std::runtime_error: it was refused as a whole:
//     "The exchange refused the order with status 422: {start of the answer}"
// An answer in which the exchange rejects the order ({"status": "err", ...}
// or an error status per order) is not a failure: it is returned unchanged.
//
// The pieces it is made of: exchange/wire.h (the order's texts and
// MessagePack), exchange/signing.h (the signature), exchange/market_list.h
// (the kept market list; forget_markets starts tests from an empty one) and
// exchange/info_endpoint.h (the reads).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "exchange/market_list.h"
#include "exchange/order_failures.h"
#include "exchange/wire.h"
#include "platform/eth_key.h"
#include "platform/json_text.h"

namespace varnel::exchange {

inline constexpr std::string_view PAPER_REFUSAL =
    "Paper trading is on, so this order was not sent to the exchange. Turn paper trading off to trade for real. "
    "Nothing was sent.";

// What the caller adds to one order. `cloid` goes into the order's "c".
// `before_post` runs after the reads, once the order is priced and before it
// is signed, with the fresh mid and the order as it will go out, its nonce
// and expires_after (the nonce plus ORDER_LIFETIME) already fixed: it may
// refuse (whatever it throws is passed on, nothing sent) or record the
// order's intent. A failure after it returned means the order has left, or
// may have.
struct Sending {
    std::string cloid;
    std::function<void(double mid, const Order& order)> before_post;
};

class Client {
public:
    // base: the API root the requests go to ("https://api.hyperliquid.xyz");
    // network: exactly "testnet" signs for the testnet, anything else for
    // mainnet, and names the network in messages; account: the address whose
    // positions a close reads (the account the API wallet trades for).
    Client(Wallet wallet, std::string base, std::string network, std::string account);

    // Where market_open may find the coin's mid without asking the exchange:
    // a source that gives one only when it is fresh (a price stream's, under a
    // second old). When it gives nothing, the mids are read as usual.
    using FreshMid = std::function<std::optional<double>(std::string_view coin)>;
    void use_fresh_mids(FreshMid source);

    // Buys or sells `size` of the perp at market: an immediate-or-cancel
    // order at the mid moved by `slippage` (0.01 is 1%), the size cut to the
    // market's size decimals. Reads the market list (unless a fresh copy is
    // at hand) and the mids (unless the fresh-mid source has one) together,
    // each on a thread of its own ("order-read") that ends before this
    // returns, then POSTs the signed order to {base}/exchange once, with an
    // expiresAfter ORDER_LIFETIME past its nonce. Returns
    // the exchange's parsed answer unchanged. Blocks until answered; safe
    // from several threads.
    [[nodiscard]] Json market_open(std::string_view coin, bool is_buy, double size, double slippage,
                                   const Sending& sending = {}) const;

    // Closes the account's position in the perp, reduce-only: sells a long,
    // buys a short. The size is `size` when given, else `fraction` (more than
    // 0, at most 1) of the position as read now, cut to the market's size
    // decimals. Reads the position (through market::held_size), the mids and,
    // when needed, the market list together ("order-read" threads, as above),
    // then POSTs once. Nothing when the account holds no position in that
    // perp: then nothing is sent. `sent_size`, when given, receives the size
    // as it goes on the wire, before the order is posted.
    [[nodiscard]] std::optional<Json> market_close(std::string_view coin, std::optional<double> size,
                                                   double fraction, double slippage,
                                                   double* sent_size = nullptr,
                                                   const Sending& sending = {}) const;

    // Places a reduce-only stop-market order on the exchange for `size` of
    // the perp: it waits there until the mark price crosses `trigger`
    // (rounded to the market's price steps), then sells (is_buy false) or
    // buys at market within STOP_SLIPPAGE. Reads the mid (unless the fresh
    // source has one) and, when needed, the market list, as market_open
    // does; refuses (NothingSent) a trigger the mid is already past, which
    // would fire at once. The order the caller's before_post sees carries the
    // rounded trigger. POSTs once; returns the answer unchanged.
    [[nodiscard]] Json place_stop(std::string_view coin, bool is_buy, double size, double trigger,
                                  const Sending& sending = {}) const;

    // Cancels the order with this client order id in the perp (reads the
    // market list when no copy is kept). POSTs once, with an expiresAfter
    // like an order; returns the answer unchanged ("success", or an error
    // status when the order was never placed, already cancelled or filled).
    // Failures as for an order, naming the cancel.
    [[nodiscard]] Json cancel_by_cloid(std::string_view coin, const std::string& cloid,
                                       const Sending& sending = {}) const;

private:
    // The coin's asset index, size decimals and mid, read in one round (the
    // kept market list and a streamed mid spare their reads).
    struct Priced {
        std::uint32_t asset = 0;
        int sz_decimals = 0;
        double mid = 0.0;
    };
    [[nodiscard]] Priced priced(std::string_view coin) const;

    Wallet wallet_;
    std::string base_;
    std::string network_;
    std::string account_;
    FreshMid fresh_mid_;
};

}  // namespace varnel::exchange
