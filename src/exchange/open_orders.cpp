/*
 * Reads the open-order answer recursively. open_orders_of walks the top-level array, and read_into
 * turns each record into an OpenOrder when it has a text coin, an unsigned oid, a text side and a
 * readable size, then descends into its children. A single set of oids shared by the whole walk
 * keeps each order once, wherever it is met first. order_with_cloid compares client ids in lower
 * case, matching how read_into stores them.
 */
#include "exchange/open_orders.h"

#include <set>
#include <stdexcept>

#include "exchange/info_endpoint.h"
#include "platform/text.h"

namespace varnel::exchange {
namespace {

// A JSON number is taken as it is, a text goes through read_decimal, and any other kind gives
// nothing.
std::optional<double> decimal_member(const Json& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end()) return std::nullopt;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) return read_decimal(it->get_ref<const std::string&>());
    return std::nullopt;
}

void read_into(const Json& entry, std::vector<OpenOrder>& out, std::set<std::uint64_t>& seen) {
    if (!entry.is_object()) return;
    const auto coin = entry.find("coin");
    const auto oid = entry.find("oid");
    const auto side = entry.find("side");
    const auto size = decimal_member(entry, "sz");
    // The oid is claimed last in the condition, so an entry failing any other check does not block
    // a later valid entry with the same oid.
    if (coin != entry.end() && coin->is_string() && oid != entry.end() && oid->is_number_unsigned() &&
        side != entry.end() && side->is_string() && size && seen.insert(oid->get<std::uint64_t>()).second) {
        OpenOrder order;
        order.coin = coin->get<std::string>();
        order.oid = oid->get<std::uint64_t>();
        // Only the side text "B" is a buy; any other text is read as a sell.
        order.is_buy = side->get<std::string>() == "B";
        order.size = *size;
        if (const auto cloid = entry.find("cloid"); cloid != entry.end() && cloid->is_string()) {
            order.cloid = ascii_lower(cloid->get<std::string>());
        }
        // triggerPx is read only when isTrigger is exactly true; an unreadable triggerPx leaves
        // the trigger empty.
        if (const auto is_trigger = entry.find("isTrigger"); is_trigger != entry.end() && *is_trigger == true) {
            order.trigger = decimal_member(entry, "triggerPx");
        }
        if (const auto reduce = entry.find("reduceOnly"); reduce != entry.end() && *reduce == true) {
            order.reduce_only = true;
        }
        out.push_back(std::move(order));
    }
    // The children of a resting parent are listed at the top level too.
    if (const auto children = entry.find("children"); children != entry.end() && children->is_array()) {
        for (const Json& child : *children) read_into(child, out, seen);
    }
}

}  // namespace

std::vector<OpenOrder> open_orders_of(const Json& answer) {
    if (!answer.is_array()) throw std::runtime_error("The exchange's list of open orders is not a list.");
    std::vector<OpenOrder> out;
    std::set<std::uint64_t> seen;
    for (const Json& entry : answer) read_into(entry, out, seen);
    return out;
}

Json ask_open_orders(std::string_view base, const std::string& account) {
    Json question = Json::object();
    question["type"] = "frontendOpenOrders";
    question["user"] = account;
    question["dex"] = "";
    return ask_info(base, question);
}

std::optional<OpenOrder> order_with_cloid(const std::vector<OpenOrder>& orders, const std::string& cloid) {
    // An empty cloid matches nothing, so orders stored with "" never match.
    if (cloid.empty()) return std::nullopt;
    for (const OpenOrder& order : orders) {
        if (order.cloid == ascii_lower(cloid)) return order;
    }
    return std::nullopt;
}

}  // namespace varnel::exchange
