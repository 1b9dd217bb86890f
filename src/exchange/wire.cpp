/*
 * Turns prices and sizes into the decimal texts the exchange reads, builds order and cancel
 * actions, and packs actions into the MessagePack bytes that get hashed. float_to_wire is the
 * common writer: price_wire and size_wire check a market's steps and end in its text.
 * slippage_price rounds through text round-trips with to_chars and from_chars. pack_value walks a
 * Json record recursively into a packer, writing floats straight into the packer's buffer.
 */
#include "exchange/wire.h"

#include <msgpack.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace varnel::exchange {
namespace {

// The cap on significant figures, shared by slippage_price and price_wire.
constexpr int MAX_SIGNIFICANT = 5;

// ---- numbers ----

std::string to_text(double value, std::chars_format format, int precision) {
    char buffer[512];  // the widest double in fixed form with 8 decimals fits
    // On failure nothing usable was written, so it throws rather than return partial text.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
    if (ec != std::errc()) throw std::invalid_argument("The number cannot be written out.");
    return std::string(buffer, end);
}

std::string shortest_fixed(double value) {
    char buffer[512];
    // With no precision, to_chars writes the shortest fixed text that reads back as the same
    // double, so 0.29 gives "0.29".
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) throw std::invalid_argument("The number cannot be written out.");
    return std::string(buffer, end);
}

double from_text(const std::string& text) {
    double value = 0;
    // Any text it cannot read leaves the value at 0.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// "1.500" -> "1.5", "2.000" -> "2", "-0" -> "0".
std::string without_trailing_zeros(std::string text) {
    // Only texts with a point are trimmed, so "100" keeps its zeros while "0.00" becomes "0".
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    if (text == "-0") text = "0";
    return text;
}

// Digits after the point: "0.0147" gives 4, "100" gives 0.
std::size_t decimals_of(const std::string& wire) {
    const auto point = wire.find('.');
    return point == std::string::npos ? 0 : wire.size() - point - 1;
}

// Counts digits from the first nonzero one, sign and point ignored: "0.0147" gives 3, "12300"
// gives 5 since trailing zeros count, "0" gives 0.
std::size_t significant_figures(const std::string& wire) {
    std::string digits;
    for (char c : wire) {
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    const auto first = digits.find_first_not_of('0');
    return first == std::string::npos ? 0 : digits.size() - first;
}

void require_size_decimals(int sz_decimals) {
    if (sz_decimals < 0 || sz_decimals > MAX_PRICE_DECIMALS) {
        throw std::invalid_argument("A market with " + std::to_string(sz_decimals) +
                                    " size decimals cannot be priced. Nothing was sent.");
    }
}

// ---- MessagePack ----

void pack_value(msgpack::packer<msgpack::sbuffer>& out, msgpack::sbuffer& buffer, const Json& value) {
    // Writes each map or array header with its count first, then its members depth first, so the
    // bytes follow the record's own order.
    switch (value.type()) {
        case Json::value_t::object:
            out.pack_map(static_cast<std::uint32_t>(value.size()));
            for (const auto& [key, member] : value.items()) {
                out.pack(key);
                pack_value(out, buffer, member);
            }
            return;
        case Json::value_t::array:
            out.pack_array(static_cast<std::uint32_t>(value.size()));
            for (const Json& item : value) pack_value(out, buffer, item);
            return;
        case Json::value_t::string:
            out.pack(value.get_ref<const std::string&>());
            return;
        case Json::value_t::boolean:
            if (value.get<bool>()) {
                out.pack_true();
            } else {
                out.pack_false();
            }
            return;
        case Json::value_t::null:
            out.pack_nil();
            return;
        case Json::value_t::number_unsigned:
            out.pack_uint64(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_integer:
            out.pack_int64(value.get<std::int64_t>());
            return;
        case Json::value_t::number_float: {
            // Always float64: msgpack-cxx would write a whole double as an integer.
            const double d = value.get<double>();
            std::uint64_t bits = 0;
            std::memcpy(&bits, &d, sizeof bits);
            // 0xcb is MessagePack's float64 marker, then the IEEE-754 bits big-endian; it goes
            // into the same buffer the packer appends to, so it lands in sequence.
            char bytes[9];
            bytes[0] = static_cast<char>(0xcb);
            for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
            buffer.write(bytes, sizeof bytes);
            return;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            throw std::invalid_argument("An action holds a value that has no MessagePack form.");
    }
}

}  // namespace

// ---- numbers on the wire ----

std::string float_to_wire(double value) {
    // Example: 0.1 prints "0.10000000", reads back within 1e-12 and trims to "0.1"; 1e-9 prints
    // "0.00000000", 1e-9 away, and throws.
    if (!std::isfinite(value)) throw std::invalid_argument("A number that is not finite cannot go on the wire.");
    const std::string text = to_text(value, std::chars_format::fixed, 8);
    if (std::fabs(from_text(text) - value) >= 1e-12) {
        throw std::invalid_argument("The number " + format_repr(value) +
                                    " cannot be written exactly with 8 decimals. Nothing was sent.");
    }
    return without_trailing_zeros(text);
}

// Worked: mid 1234.567, a buy, slippage 0.01, sz_decimals 2 gives 1246.91267, then 5 significant
// figures "1246.9", then 4 decimals "1246.9000", returned as 1246.9.
double slippage_price(double mid, bool is_buy, double slippage, int sz_decimals) {
    require_size_decimals(sz_decimals);
    const double factor = is_buy ? 1.0 + slippage : 1.0 - slippage;
    const double moved = mid * factor;
    // A non-finite product is returned as it is, without the text round-trips.
    if (!std::isfinite(moved)) return moved;
    const double significant = from_text(to_text(moved, std::chars_format::general, MAX_SIGNIFICANT));
    return from_text(to_text(significant, std::chars_format::fixed, MAX_PRICE_DECIMALS - sz_decimals));
}

std::string price_wire(double price, int sz_decimals) {
    require_size_decimals(sz_decimals);
    if (!std::isfinite(price) || !(price > 0)) {
        throw std::invalid_argument("The order price " + format_repr(price) +
                                    " is not a positive number. Nothing was sent.");
    }
    // The checks below see the exact text that would be signed.
    const std::string wire = float_to_wire(price);
    const bool whole = wire.find('.') == std::string::npos;
    // Whole numbers skip the significant-figure check, so 123456 passes with 6 figures; 0.012345
    // at sz_decimals 2 fails on 6 decimals against 4 allowed.
    if (wire == "0" || decimals_of(wire) > static_cast<std::size_t>(MAX_PRICE_DECIMALS - sz_decimals) ||
        (!whole && significant_figures(wire) > MAX_SIGNIFICANT)) {
        throw std::invalid_argument("The order price " + wire + " does not fit the exchange's price steps (" +
                                    std::to_string(MAX_PRICE_DECIMALS - sz_decimals) +
                                    " decimals and 5 significant figures at most). Nothing was sent.");
    }
    return wire;
}

std::string size_wire(double size, int sz_decimals) {
    require_size_decimals(sz_decimals);
    if (!std::isfinite(size) || !(size > 0)) {
        throw std::invalid_argument("The order size " + format_repr(size) +
                                    " is not a positive number. Nothing was sent.");
    }
    // Cutting never rounds up: 1.23456 at 2 decimals becomes "1.23", and at 0 decimals "1.5" cuts
    // to "1." and then "1".
    std::string text = shortest_fixed(size);
    if (const auto point = text.find('.'); point != std::string::npos) {
        text.resize(std::min(text.size(), point + 1 + static_cast<std::size_t>(sz_decimals)));
    }
    text = without_trailing_zeros(text);
    // For example 0.004 at 2 decimals cuts to "0.00", which trims to "0".
    if (significant_figures(text) == 0) {
        throw std::invalid_argument("The order size " + format_repr(size) + " cuts to 0 at this market's " +
                                    std::to_string(sz_decimals) + " size decimals. Nothing was sent.");
    }
    // What is signed must be what the exchange reads back from the number.
    std::string exact;
    // If float_to_wire throws, exact stays empty and never equals the non-empty text, so that size
    // is refused below too.
    try {
        exact = float_to_wire(from_text(text));
    } catch (const std::invalid_argument&) {
    }
    if (exact != text) {
        throw std::invalid_argument("The order size " + text + " cannot be sent exactly. Nothing was sent.");
    }
    return text;
}

// ---- the order action ----

Json order_action(const Order& order) {
    // Assigned in the header's key order, since the hash reads keys in record order.
    Json wire = Json::object();
    wire["a"] = order.asset;
    wire["b"] = order.is_buy;
    wire["p"] = order.price;
    wire["s"] = order.size;
    wire["r"] = order.reduce_only;
    if (order.trigger.empty()) {
        wire["t"] = Json{{"limit", Json{{"tif", "Ioc"}}}};
    } else {
        Json trigger = Json::object();
        trigger["isMarket"] = true;
        trigger["triggerPx"] = order.trigger;
        trigger["tpsl"] = "sl";
        wire["t"] = Json{{"trigger", std::move(trigger)}};
    }
    // An empty cloid leaves "c" out instead of sending an empty id.
    if (!order.cloid.empty()) wire["c"] = order.cloid;
    Json action = Json::object();
    action["type"] = "order";
    action["orders"] = Json::array({std::move(wire)});
    action["grouping"] = "na";
    return action;
}

// A buy with zero slippage multiplies by exactly 1.0, leaving only the two roundings.
double round_price(double price, int sz_decimals) { return slippage_price(price, true, 0.0, sz_decimals); }

Json cancel_by_cloid_action(std::uint32_t asset, const std::string& cloid) {
    Json cancel = Json::object();
    cancel["asset"] = asset;
    cancel["cloid"] = cloid;
    Json action = Json::object();
    action["type"] = "cancelByCloid";
    action["cancels"] = Json::array({std::move(cancel)});
    return action;
}

// The buffer goes along with the packer because floats skip the packer and write their bytes into
// it directly.
std::string msgpack_bytes(const Json& value) {
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    pack_value(packer, buffer, value);
    return std::string(buffer.data(), buffer.size());
}

}  // namespace varnel::exchange
