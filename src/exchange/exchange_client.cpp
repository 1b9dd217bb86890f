#include "exchange/exchange_client.h"

#include <msgpack.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/text.h"
#include "platform/clock.h"

namespace varnel::exchange {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds CALL_TIMEOUT{20000};
constexpr Clock::duration MARKETS_KEPT = std::chrono::minutes(10);
constexpr int MAX_PRICE_DECIMALS = 6;  // perps: a price has at most 6 - szDecimals decimals
constexpr int MAX_SIGNIFICANT = 5;
constexpr std::size_t SHOWN_BYTES = 200;

// ---- numbers ----

std::string to_text(double value, std::chars_format format, int precision) {
    char buffer[512];  // the widest double in fixed form with 8 decimals fits
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
    if (ec != std::errc()) throw std::invalid_argument("The number cannot be written out.");
    return std::string(buffer, end);
}

std::string shortest_fixed(double value) {
    char buffer[512];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) throw std::invalid_argument("The number cannot be written out.");
    return std::string(buffer, end);
}

double from_text(const std::string& text) {
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// "1.500" -> "1.5", "2.000" -> "2", "-0" -> "0".
std::string without_trailing_zeros(std::string text) {
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    if (text == "-0") text = "0";
    return text;
}

std::size_t decimals_of(const std::string& wire) {
    const auto point = wire.find('.');
    return point == std::string::npos ? 0 : wire.size() - point - 1;
}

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

void append_big_endian(std::string& out, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::string as_bytes(const Hash32& hash) { return std::string(reinterpret_cast<const char*>(hash.data()), hash.size()); }

// The parts of the EIP-712 digest that never change.
const std::string& domain_separator() {
    static const std::string separator = [] {
        std::string encoded =
            as_bytes(keccak256("EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)"));
        encoded += as_bytes(keccak256("Exchange"));
        encoded += as_bytes(keccak256("1"));
        std::string chain(32, '\0');
        chain[30] = static_cast<char>(1337 >> 8);
        chain[31] = static_cast<char>(1337 & 0xff);
        encoded += chain;
        encoded += std::string(32, '\0');  // verifyingContract: the zero address
        return as_bytes(keccak256(encoded));
    }();
    return separator;
}

const std::string& agent_type_hash() {
    static const std::string hash = as_bytes(keccak256("Agent(string source,bytes32 connectionId)"));
    return hash;
}

// ---- answers ----

std::string without_final_stop(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string nothing_sent(const std::string& text) { return without_final_stop(text) + ". Nothing was sent."; }

HttpRequest json_post(const std::string& url, std::string body) {
    HttpRequest request;
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
    request.timeout = CALL_TIMEOUT;
    return request;
}

// One question to {base}/info; every failure means the order was not sent.
Json read_info(const std::string& base, const Json& question) {
    HttpResponse response;
    try {
        response = http_post(json_post(base + "/info", dump_line(question)));
    } catch (const std::exception& e) {
        throw NothingSent(nothing_sent(e.what()));
    }
    if (response.status >= 500) throw NothingSent(not_answering(response.status));
    if (response.status < 200 || response.status > 299) {
        const std::string start = printable(response.body, SHOWN_BYTES);
        throw NothingSent(nothing_sent("The exchange answered with status " + std::to_string(response.status) +
                                       (start.empty() ? "" : ": " + start)));
    }
    try {
        return read_answer(response.body, "The exchange's answer");
    } catch (const std::runtime_error& e) {
        throw NothingSent(std::string(e.what()) + " Nothing was sent.");
    }
}

[[noreturn]] void fail_shape(std::string_view what) {
    throw NothingSent("The exchange's answer has an unexpected shape: " + std::string(what) + ". Nothing was sent.");
}

// ---- the market list, kept per process ----

struct Market {
    std::uint32_t asset = 0;
    std::optional<int> sz_decimals;
};

struct Book {
    Clock::time_point read_at;
    std::unordered_map<std::string, Market> markets;
};

struct Books {
    std::mutex mutex;
    std::map<std::string, Book> by_network;
};

Books& books() {
    static Books kept;
    return kept;
}

std::string book_key(const std::string& base, const std::string& network) { return base + " " + network; }

std::optional<Market> kept_market(const std::string& key, std::string_view coin) {
    Books& all = books();
    std::lock_guard lock(all.mutex);
    const auto book = all.by_network.find(key);
    if (book == all.by_network.end() || Clock::now() - book->second.read_at >= MARKETS_KEPT) return std::nullopt;
    const auto market = book->second.markets.find(std::string(coin));
    if (market == book->second.markets.end()) return std::nullopt;
    return market->second;
}

// An asset index is the position in the whole list, delisted perps included.
Book read_book(const Json& meta) {
    if (!meta.is_object() || !meta.contains("universe") || !meta["universe"].is_array()) {
        fail_shape("the market list has no universe list");
    }
    Book book;
    book.read_at = Clock::now();
    const Json& universe = meta["universe"];
    for (std::size_t i = 0; i < universe.size(); ++i) {
        const Json& entry = universe[i];
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
        Market market;
        market.asset = static_cast<std::uint32_t>(i);
        if (entry.contains("szDecimals") && entry["szDecimals"].is_number_integer()) {
            market.sz_decimals = entry["szDecimals"].get<int>();
        }
        book.markets.emplace(entry["name"].get<std::string>(), market);  // the first entry of a name counts
    }
    return book;
}

void keep_book(const std::string& key, Book book) {
    Books& all = books();
    std::lock_guard lock(all.mutex);
    all.by_network[key] = std::move(book);
}

// ---- reading the answers ----

double mid_of(const Json& mids, std::string_view coin, const std::string& network) {
    if (!mids.is_object()) fail_shape("the mid prices are not a record");
    const auto it = mids.find(std::string(coin));
    std::optional<double> mid;
    if (it != mids.end() && it->is_string()) mid = read_decimal(it->get_ref<const std::string&>());
    if (it != mids.end() && it->is_number()) mid = it->get<double>();
    if (!mid || !(*mid > 0) || !std::isfinite(*mid)) {
        throw NothingSent("The exchange has no mid price for " + std::string(coin) + " on " + network +
                          ". Nothing was sent.");
    }
    return *mid;
}

// The signed size of the account's position in the coin; 0 when it holds none.
double position_of(const Json& state, std::string_view coin) {
    if (!state.is_object()) fail_shape("the account summary is not a record");
    const auto items = state.find("assetPositions");
    if (items == state.end() || items->is_null()) return 0.0;
    if (!items->is_array()) fail_shape("assetPositions is not a list");
    for (const Json& item : *items) {
        if (!item.is_object() || !item.contains("position") || !item["position"].is_object()) continue;
        const Json& position = item["position"];
        const auto name = position.find("coin");
        if (name == position.end() || !name->is_string() || name->get_ref<const std::string&>() != coin) continue;
        const Json& szi = position.contains("szi") ? position["szi"] : Json(nullptr);
        std::optional<double> size;
        if (szi.is_string()) size = read_decimal(szi.get_ref<const std::string&>());
        if (szi.is_number()) size = szi.get<double>();
        if (!size) fail_shape("a position's size is not a number");
        return *size;
    }
    return 0.0;
}

// The exchange wants each signer's nonces fresh and never reused: the clock
// in milliseconds, one more than the last when the clock has not moved on.
std::uint64_t next_nonce() {
    static std::atomic<std::uint64_t> last{0};
    std::uint64_t previous = last.load();
    std::uint64_t next = 0;
    do {
        next = std::max(static_cast<std::uint64_t>(epoch_ms()), previous + 1);
    } while (!last.compare_exchange_weak(previous, next));
    return next;
}

// The reads before an order run together; every one is awaited, so none
// outlives the order, and the first failure in the order given is raised.
class Reads {
public:
    void start(const std::string& base, Json question) {
        pending_.push_back(std::async(std::launch::async, [base, question = std::move(question)] {
            return read_info(base, question);
        }));
    }
    std::vector<Json> finish() {
        std::vector<Json> answers;
        std::exception_ptr failure;
        for (auto& read : pending_) {
            try {
                answers.push_back(read.get());
            } catch (...) {
                if (!failure) failure = std::current_exception();
                answers.emplace_back();
            }
        }
        if (failure) std::rethrow_exception(failure);
        return answers;
    }

private:
    std::vector<std::future<Json>> pending_;
};

Json question(std::string_view type) {
    Json q = Json::object();
    q["type"] = std::string(type);
    return q;
}

Json post_order(const Wallet& wallet, const std::string& base, bool mainnet, const Json& action) {
    HttpRequest request = json_post(base + "/exchange", signed_body(wallet, action, next_nonce(), mainnet));
    request.send_once = true;
    HttpResponse response;
    try {
        response = http_post(request);
    } catch (const HttpNotSent& e) {
        throw NothingSent(nothing_sent(e.what()));
    } catch (const std::exception& e) {
        throw MaybeSent("The order may or may not have reached the exchange: " + without_final_stop(e.what()) +
                                 "; check your positions before sending again.");
    }
    const std::string start = printable(response.body, SHOWN_BYTES);
    if (response.status >= 400 && response.status <= 499) {
        throw std::runtime_error("The exchange refused the order with status " + std::to_string(response.status) +
                                 (start.empty() ? "." : ": " + without_final_stop(start) + "."));
    }
    if (response.status < 200 || response.status > 299) {
        throw MaybeSent("The order may or may not have reached the exchange: it answered with status " +
                                 std::to_string(response.status) + (start.empty() ? "" : " (" + start + ")") +
                                 "; check your positions before sending again.");
    }
    try {
        return read_answer(response.body, "The exchange's answer");
    } catch (const std::runtime_error&) {
        // Not JSON, or nested beyond any real answer: either way unreadable.
        throw MaybeSent("The order may or may not have been placed: the exchange's answer is not JSON (" +
                                 start + "); check your positions before sending again.");
    }
}

}  // namespace

// ---- numbers on the wire ----

std::string float_to_wire(double value) {
    if (!std::isfinite(value)) throw std::invalid_argument("A number that is not finite cannot go on the wire.");
    const std::string text = to_text(value, std::chars_format::fixed, 8);
    if (std::fabs(from_text(text) - value) >= 1e-12) {
        throw std::invalid_argument("The number " + format_repr(value) +
                                    " cannot be written exactly with 8 decimals. Nothing was sent.");
    }
    return without_trailing_zeros(text);
}

double slippage_price(double mid, bool is_buy, double slippage, int sz_decimals) {
    require_size_decimals(sz_decimals);
    const double factor = is_buy ? 1.0 + slippage : 1.0 - slippage;
    const double moved = mid * factor;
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
    const std::string wire = float_to_wire(price);
    const bool whole = wire.find('.') == std::string::npos;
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
    std::string text = shortest_fixed(size);
    if (const auto point = text.find('.'); point != std::string::npos) {
        text.resize(std::min(text.size(), point + 1 + static_cast<std::size_t>(sz_decimals)));
    }
    text = without_trailing_zeros(text);
    if (significant_figures(text) == 0) {
        throw std::invalid_argument("The order size " + format_repr(size) + " cuts to 0 at this market's " +
                                    std::to_string(sz_decimals) + " size decimals. Nothing was sent.");
    }
    // What is signed must be what the exchange reads back from the number.
    std::string exact;
    try {
        exact = float_to_wire(from_text(text));
    } catch (const std::invalid_argument&) {
    }
    if (exact != text) {
        throw std::invalid_argument("The order size " + text + " cannot be sent exactly. Nothing was sent.");
    }
    return text;
}

// ---- actions and signatures ----

Json order_action(const Order& order) {
    Json wire = Json::object();
    wire["a"] = order.asset;
    wire["b"] = order.is_buy;
    wire["p"] = order.price;
    wire["s"] = order.size;
    wire["r"] = order.reduce_only;
    wire["t"] = Json{{"limit", Json{{"tif", "Ioc"}}}};
    if (!order.cloid.empty()) wire["c"] = order.cloid;
    Json action = Json::object();
    action["type"] = "order";
    action["orders"] = Json::array({std::move(wire)});
    action["grouping"] = "na";
    return action;
}

std::string msgpack_bytes(const Json& value) {
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    pack_value(packer, buffer, value);
    return std::string(buffer.data(), buffer.size());
}

Hash32 action_hash(const Json& action, std::uint64_t nonce, std::optional<std::string_view> vault,
                   std::optional<std::uint64_t> expires_after) {
    std::string preimage = msgpack_bytes(action);
    append_big_endian(preimage, nonce);
    if (vault) {
        const auto bytes = address_bytes(*vault);
        if (!bytes) throw std::invalid_argument("A vault address must be 40 hexadecimal digits.");
        preimage.push_back('\x01');
        preimage.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    } else {
        preimage.push_back('\x00');
    }
    if (expires_after) {
        preimage.push_back('\x00');
        append_big_endian(preimage, *expires_after);
    }
    return keccak256(preimage);
}

Hash32 agent_digest(const Hash32& connection_id, bool mainnet) {
    const std::string agent = agent_type_hash() + as_bytes(keccak256(mainnet ? "a" : "b")) + as_bytes(connection_id);
    const std::string message = std::string("\x19\x01", 2) + domain_separator() + as_bytes(keccak256(agent));
    return keccak256(message);
}

std::string signed_body(const Wallet& wallet, const Json& action, std::uint64_t nonce, bool mainnet) {
    const Signature signature = wallet.sign(agent_digest(action_hash(action, nonce), mainnet));
    Json body = Json::object();
    body["action"] = action;
    body["nonce"] = nonce;
    body["signature"] = Json{{"r", hex_0x(signature.r)}, {"s", hex_0x(signature.s)}, {"v", signature.v}};
    body["vaultAddress"] = nullptr;
    body["expiresAfter"] = nullptr;
    return body.dump();
}

// ---- the client ----

Client::Client(Wallet wallet, std::string base, std::string network, std::string account)
    : wallet_(std::move(wallet)), base_(std::move(base)), network_(std::move(network)), account_(std::move(account)) {}

void Client::use_fresh_mids(FreshMid source) { fresh_mid_ = std::move(source); }

namespace {

// The perp's index and size decimals: from a list just read (which is then
// kept), else from the kept one.
std::pair<std::uint32_t, int> market_for(std::string_view coin, const std::string& network,
                                         const std::optional<Market>& kept, const Json* fresh_meta,
                                         const std::string& key) {
    std::optional<Market> market = kept;
    if (fresh_meta) {
        Book book = read_book(*fresh_meta);
        const auto it = book.markets.find(std::string(coin));
        market = it == book.markets.end() ? std::nullopt : std::optional<Market>(it->second);
        keep_book(key, std::move(book));
    }
    if (!market) throw NothingSent(std::string(coin) + " is not a perp on " + network + ". Nothing was sent.");
    if (!market->sz_decimals) fail_shape("the market list gives no size decimals for " + std::string(coin));
    const int sz_decimals = *market->sz_decimals;
    if (sz_decimals < 0 || sz_decimals > MAX_PRICE_DECIMALS) {
        throw NothingSent("The exchange lists " + std::string(coin) + " with " + std::to_string(sz_decimals) +
                          " size decimals, which this program cannot price. Nothing was sent.");
    }
    return {market->asset, sz_decimals};
}

void refuse_unless_positive(double size) {
    if (!std::isfinite(size) || !(size > 0)) {
        throw NothingSent("The order size " + format_repr(size) + " is not a positive number. Nothing was sent.");
    }
}

Order priced_order(std::uint32_t asset, bool is_buy, double mid, double slippage, double size, int sz_decimals) {
    Order order;
    order.asset = asset;
    order.is_buy = is_buy;
    try {
        order.price = price_wire(slippage_price(mid, is_buy, slippage, sz_decimals), sz_decimals);
        order.size = size_wire(size, sz_decimals);
    } catch (const std::invalid_argument& e) {
        throw NothingSent(e.what());
    }
    return order;
}

}  // namespace

Json Client::market_open(std::string_view coin, bool is_buy, double size, double slippage,
                         const Sending& sending) const {
    refuse_unless_positive(size);
    const std::string key = book_key(base_, network_);
    const std::optional<Market> kept = kept_market(key, coin);

    // A mid the price stream gave a moment ago spares the round to ask for one.
    const std::optional<double> streamed = fresh_mid_ ? fresh_mid_(coin) : std::nullopt;
    Reads reads;
    if (!streamed) reads.start(base_, question("allMids"));
    if (!kept) reads.start(base_, question("meta"));
    const std::vector<Json> answers = reads.finish();

    const std::size_t meta_at = streamed ? 0 : 1;
    const auto [asset, sz_decimals] = market_for(coin, network_, kept, kept ? nullptr : &answers[meta_at], key);
    const double mid = streamed ? *streamed : mid_of(answers[0], coin, network_);
    Order order = priced_order(asset, is_buy, mid, slippage, size, sz_decimals);
    order.cloid = sending.cloid;
    if (sending.before_post) sending.before_post(mid, order);
    return post_order(wallet_, base_, network_ != "testnet", order_action(order));
}

std::optional<Json> Client::market_close(std::string_view coin, std::optional<double> size, double fraction,
                                         double slippage, double* sent_size, const Sending& sending) const {
    if (size) refuse_unless_positive(*size);
    if (!size && (!std::isfinite(fraction) || !(fraction > 0) || fraction > 1)) {
        throw NothingSent("The part of the position to close must be more than 0 and at most 1. Nothing was sent.");
    }
    const std::string key = book_key(base_, network_);
    const std::optional<Market> kept = kept_market(key, coin);

    Json state_question = question("clearinghouseState");
    state_question["user"] = account_;
    Reads reads;
    reads.start(base_, std::move(state_question));
    reads.start(base_, question("allMids"));
    if (!kept) reads.start(base_, question("meta"));
    const std::vector<Json> answers = reads.finish();

    const auto [asset, sz_decimals] = market_for(coin, network_, kept, kept ? nullptr : &answers[2], key);
    const double held = position_of(answers[0], coin);
    if (held == 0.0) return std::nullopt;
    const double mid = mid_of(answers[1], coin, network_);
    const bool is_buy = held < 0;  // buying back closes a short
    Order order = priced_order(asset, is_buy, mid, slippage, size ? *size : std::fabs(held) * fraction, sz_decimals);
    order.reduce_only = true;
    order.cloid = sending.cloid;
    if (sent_size) *sent_size = read_decimal(order.size).value_or(0.0);
    if (sending.before_post) sending.before_post(mid, order);
    return post_order(wallet_, base_, network_ != "testnet", order_action(order));
}

void forget_markets() {
    Books& all = books();
    std::lock_guard lock(all.mutex);
    all.by_network.clear();
}

std::string not_answering(long status) {
    return "The exchange is not answering (" + std::to_string(status) + "). Try again in a minute; nothing was sent.";
}

}  // namespace varnel::exchange
