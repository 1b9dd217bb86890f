#pragma once
// What an order looks like on the exchange's wire: the decimal texts of its
// price and size, the order action, and the MessagePack bytes of an action as
// the exchange hashes them. Pure functions; safe from any thread.
//
// The texts refused here are sentences that end "Nothing was sent.", since
// they stop an order before it is signed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json_text.h"

namespace varnel::exchange {

// Perps: a price has at most MAX_PRICE_DECIMALS - szDecimals decimals, so a
// market with more size decimals than this cannot be priced at all.
inline constexpr int MAX_PRICE_DECIMALS = 6;

// ---- Numbers on the wire ----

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

// ---- The order action ----

// How long the order client waits for the exchange's answer to an order.
inline constexpr std::chrono::milliseconds ORDER_CALL_TIMEOUT{20000};

// How long an order may still land after it was signed: its expiresAfter is
// its nonce plus this. Past it the exchange rejects the order, so an order it
// still does not know by then was never placed. A few seconds beyond the
// call's own time-out, so that an order is never refused while its call
// still waits for the answer.
inline constexpr std::chrono::milliseconds ORDER_LIFETIME = ORDER_CALL_TIMEOUT + std::chrono::milliseconds{5000};

struct Order {
    std::uint32_t asset = 0;  // position in the network's market list
    bool is_buy = false;
    std::string price;  // wire texts
    std::string size;
    bool reduce_only = false;
    std::string cloid;  // the client order id, "0x" and 32 lower-case hex digits; "" sends none
    // A stop-market trigger's price as wire text: the order then waits on the
    // exchange until the mark price crosses it ("tpsl": "sl"), and `price`
    // bounds its fill. "" for an immediate-or-cancel order.
    std::string trigger;
    // Signed beside the action, not part of it (order_action leaves them
    // out): the nonce, and the epoch milliseconds after which the exchange
    // rejects the order; none signs and sends it without one.
    std::uint64_t nonce = 0;
    std::optional<std::uint64_t> expires_after;
};

// {"type": "order", "orders": [{"a", "b", "p", "s", "r", "t": {"limit": {"tif": "Ioc"}}, "c"}], "grouping": "na"},
// keys in exactly this order: it is what gets hashed. "c" only when the order
// has a client order id. An order with a trigger has
// "t": {"trigger": {"isMarket": true, "triggerPx", "tpsl": "sl"}} instead.
[[nodiscard]] Json order_action(const Order& order);

// How far past its trigger a stop-market order may fill: the exchange's own
// tolerance for triggered market orders.
inline constexpr double STOP_SLIPPAGE = 0.10;

// A price rounded to the market's steps: 5 significant figures, then at most
// 6 - sz_decimals decimals (as slippage_price, without moving it).
[[nodiscard]] double round_price(double price, int sz_decimals);

// {"type": "cancelByCloid", "cancels": [{"asset", "cloid"}]}, keys in this
// order: cancels the order with this client order id.
[[nodiscard]] Json cancel_by_cloid_action(std::uint32_t asset, const std::string& cloid);

// MessagePack of a record as the exchange hashes it: keys in record order,
// texts as str, whole numbers in their smallest form, floats as float64.
// A binary value throws std::invalid_argument.
[[nodiscard]] std::string msgpack_bytes(const Json& value);

}  // namespace varnel::exchange
