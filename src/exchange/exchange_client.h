#pragma once
// The exchange's order client: market orders on Hyperliquid perps, placed for
// an account by an API wallet that signs them. A market order is an
// immediate-or-cancel limit order whose price is the mid moved by the
// slippage. Every outside call goes through http_post; nothing is retried,
// since a retried order can be filled twice.
//
// Failures, each a sentence for the person:
//   NothingSent (below): the order never left this computer, e.g.
//     "ETH is not a perp on testnet. Nothing was sent."
//     "The exchange has no mid price for ETH on testnet. Nothing was sent."
//     "The order size 0.00001 cuts to 0 at this market's 4 size decimals. Nothing was sent."
//     "Could not reach api.hyperliquid-testnet.xyz: Couldn't connect to server (...). Nothing was sent."
//     "The exchange answered with status 429: {start of the answer}. Nothing was sent."
//   MaybeSent (below): the order was sent and its fate is not known:
//     "The order may or may not have reached the exchange: {what happened}; check your positions before sending again."
//   std::runtime_error: it was refused as a whole: "The exchange refused the order with status 422: {start of the answer}"
// An answer in which the exchange rejects the order ({"status": "err", ...}
// or an error status per order) is not a failure: it is returned unchanged.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/eth_key.h"
#include "platform/json_text.h"

namespace varnel::exchange {

// A failure before anything was signed or sent.
class NothingSent : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a read from the exchange that answered with a server error (500 and
// above) tells the person: "The exchange is not answering (502). Try again in
// a minute; nothing was sent."
[[nodiscard]] std::string not_answering(long status);

// The order left, and its answer was lost (the connection dropped, a status
// 5xx, an unreadable answer): the exchange may or may not have placed it.
class MaybeSent : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- Numbers on the wire (pure; safe from any thread) ----

// The exchange's decimal text of a number: printed with 8 decimals, then
// trailing zeros and a bare point dropped ("100", "0.0147", "0.00000001"); a
// negative zero gives "0". Throws std::invalid_argument when the 8-decimal
// text is 1e-12 or more away from the value, or the value is not finite.
[[nodiscard]] std::string float_to_wire(double value);

// The limit price of a market order: mid times (1 + slippage) for a buy or
// (1 - slippage) for a sell, rounded to 5 significant figures and then to
// 6 - sz_decimals decimals, each correctly rounded with ties to even.
// sz_decimals must be 0..6 (std::invalid_argument otherwise).
[[nodiscard]] double slippage_price(double mid, bool is_buy, double slippage, int sz_decimals);

// The wire text of a price. Refused with std::invalid_argument ("The order
// price {p} ... Nothing was sent.") when it is not a positive finite number,
// has more than 6 - sz_decimals decimals, or has more than 5 significant
// figures without being a whole number.
[[nodiscard]] std::string price_wire(double price, int sz_decimals);

// The wire text of a size cut toward zero to sz_decimals decimals of its
// shortest decimal form (0.29 stays 0.29). Refused with std::invalid_argument
// ("The order size {s} ... Nothing was sent.") when it is not a positive
// finite number, cuts to 0, or cannot be written exactly on the wire.
[[nodiscard]] std::string size_wire(double size, int sz_decimals);

// ---- Actions and their signatures (pure; safe from any thread) ----

struct Order {
    std::uint32_t asset = 0;  // position in the network's market list
    bool is_buy = false;
    std::string price;  // wire texts
    std::string size;
    bool reduce_only = false;
    std::string cloid;  // the client order id, "0x" and 32 lower-case hex digits; "" sends none
};

// {"type": "order", "orders": [{"a", "b", "p", "s", "r", "t": {"limit": {"tif": "Ioc"}}, "c"}], "grouping": "na"},
// keys in exactly this order: it is what gets hashed. "c" only when the order
// has a client order id.
[[nodiscard]] Json order_action(const Order& order);

// MessagePack of a record as the exchange hashes it: keys in record order,
// texts as str, whole numbers in their smallest form, floats as float64.
[[nodiscard]] std::string msgpack_bytes(const Json& value);

// The action's hash ("connection id"): Keccak-256 of its MessagePack, the
// nonce as 8 big-endian bytes, 0x00 or 0x01 and the vault's 20 bytes, and,
// only when given, 0x00 and expires_after as 8 big-endian bytes. A vault that
// is not 40 hex digits (0x optional) throws std::invalid_argument.
[[nodiscard]] Hash32 action_hash(const Json& action, std::uint64_t nonce,
                                 std::optional<std::string_view> vault = std::nullopt,
                                 std::optional<std::uint64_t> expires_after = std::nullopt);

// The EIP-712 digest of the phantom agent {source: "a" on mainnet, "b"
// otherwise; connectionId} in the domain Exchange / 1 / chain 1337 / address 0.
[[nodiscard]] Hash32 agent_digest(const Hash32& connection_id, bool mainnet);

// The JSON text POSTed to /exchange for an action signed by the wallet:
// {"action":...,"nonce":N,"signature":{"r":"0x..","s":"0x..","v":27|28},
//  "vaultAddress":null,"expiresAfter":null}, compact, r and s 64 hex digits.
[[nodiscard]] std::string signed_body(const Wallet& wallet, const Json& action, std::uint64_t nonce, bool mainnet);

// ---- The client ----

// What the caller adds to one order. `cloid` goes into the order's "c".
// `before_post` runs after the reads, once the order is priced and before it
// is signed, with the fresh mid and the order as it will go out: it may refuse
// (whatever it throws is passed on, nothing sent) or record the order's
// intent. A failure after it returned means the order has left, or may have.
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
    // then POSTs the signed order to
    // {base}/exchange once. Returns the exchange's parsed answer unchanged.
    // Blocks until answered; safe from several threads.
    [[nodiscard]] Json market_open(std::string_view coin, bool is_buy, double size, double slippage,
                                   const Sending& sending = {}) const;

    // Closes the account's position in the perp, reduce-only: sells a long,
    // buys a short. The size is `size` when given, else `fraction` (more than
    // 0, at most 1) of the position as read now, cut to the market's size
    // decimals. Reads the position and the mids (and the market list when
    // needed) together, then POSTs once. Nothing when the account holds no
    // position in that perp: then nothing is sent. `sent_size`, when given,
    // receives the size as it goes on the wire, before the order is posted.
    [[nodiscard]] std::optional<Json> market_close(std::string_view coin, std::optional<double> size,
                                                   double fraction, double slippage,
                                                   double* sent_size = nullptr,
                                                   const Sending& sending = {}) const;


private:
    Wallet wallet_;
    std::string base_;
    std::string network_;
    std::string account_;
    FreshMid fresh_mid_;
};

// The market list of each network (asset index and size decimals of every
// perp) is kept for the whole process and read again when it is 10 minutes
// old or lacks the asked perp. Tests start from an empty list with this.
void forget_markets();

}  // namespace varnel::exchange
