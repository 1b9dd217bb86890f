#pragma once
// The account's open orders as frontendOpenOrders lists them, read into what
// Varnel needs to keep its stops on the exchange in step. Pure; safe from any
// thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"

namespace varnel::exchange {

struct OpenOrder {
    std::string coin;
    std::uint64_t oid = 0;
    std::string cloid;  // "" when the order has none
    bool is_buy = false;
    double size = 0.0;  // what is left of it
    std::optional<double> trigger;  // a trigger order's price; none for a plain order
    bool reduce_only = false;
};

// Every order in the answer, a parent's children included, each once (by
// oid); entries that do not read as an order are skipped. Prices and sizes
// are read as numbers, whatever their text ("59000.0"). Throws
// std::runtime_error ("The exchange's list of open orders is not a list.")
// when the answer is not an array.
[[nodiscard]] std::vector<OpenOrder> open_orders_of(const Json& answer);

// Asks {base}/info for the account's open orders as the exchange lists them
// for its own app ({"type": "frontendOpenOrders", "user", "dex": ""}: with
// their triggers and client order ids) and returns the answer unchanged.
// Failures are ask_info's (exchange/info_endpoint.h).
[[nodiscard]] Json ask_open_orders(std::string_view base, const std::string& account);

// The open order with this client order id, or nothing.
[[nodiscard]] std::optional<OpenOrder> order_with_cloid(const std::vector<OpenOrder>& orders,
                                                        const std::string& cloid);

}  // namespace varnel::exchange
