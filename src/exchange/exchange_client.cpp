#include "exchange/exchange_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <utility>
#include <vector>

#include "exchange/account_summary.h"
#include "exchange/info_endpoint.h"
#include "exchange/signing.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "records/paper_book.h"

namespace varnel::exchange {
namespace {

constexpr std::size_t SHOWN_BYTES = 200;

// ---- the reads before an order ----

// One question to {base}/info; every failure means the order was not sent.
Json read_info(const std::string& base, const Json& question) {
    try {
        return ask_info(base, question);
    } catch (const InfoFailure& e) {
        switch (e.kind()) {
            case InfoFailure::Kind::server_error:
                throw NothingSent(e.what());  // already says that nothing was sent
            case InfoFailure::Kind::refused:
                throw NothingSent(nothing_sent(e.what()));
            case InfoFailure::Kind::not_text:
            case InfoFailure::Kind::not_json:
                throw NothingSent(e.reader_sentence() + " Nothing was sent.");
        }
        throw;
    } catch (const std::exception& e) {
        // No answer came: the transport's own sentence.
        throw NothingSent(nothing_sent(e.what()));
    }
}

// The reads before an order run together, each on a thread of its own;
// every one is awaited, so none outlives the order, and the first failure in
// the order given is raised.
class Reads {
public:
    void start(const std::string& base, Json question) {
        pending_.push_back(std::async(std::launch::async, [base, question = std::move(question)] {
            name_this_thread("order-read");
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

// ---- reading the answers ----

double mid_of(const Json& mids, std::string_view coin, const std::string& network) {
    if (!mids.is_object()) fail_order_shape("the mid prices are not a record");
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
    try {
        return market::held_size(state, coin);
    } catch (const std::runtime_error& e) {
        throw NothingSent(std::string(e.what()) + " Nothing was sent.");
    }
}

// The perp's index and size decimals: from a list just read (which is then
// kept), else from the kept one.
std::pair<std::uint32_t, int> market_for(std::string_view coin, const std::string& network,
                                         const std::optional<Market>& kept, const Json* fresh_meta,
                                         const std::string& key) {
    const std::optional<Market> market = fresh_meta ? keep_list(key, *fresh_meta, coin) : kept;
    if (!market) throw NothingSent(std::string(coin) + " is not a perp on " + network + ". Nothing was sent.");
    if (!market->sz_decimals) fail_order_shape("the market list gives no size decimals for " + std::string(coin));
    const int sz_decimals = *market->sz_decimals;
    if (sz_decimals < 0 || sz_decimals > MAX_PRICE_DECIMALS) {
        throw NothingSent("The exchange lists " + std::string(coin) + " with " + std::to_string(sz_decimals) +
                          " size decimals, which this program cannot price. Nothing was sent.");
    }
    return {market->asset, sz_decimals};
}

// ---- the order ----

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

// The nonce and the expiry are fixed before the caller's before_post sees the
// order, so that what it records is what gets signed.
void stamp(Order& order) {
    order.nonce = next_nonce();
    order.expires_after = order.nonce + static_cast<std::uint64_t>(ORDER_LIFETIME.count());
}

// Signs and POSTs one action; `what` names it in the failures ("order",
// "cancel").
Json post_action(const Wallet& wallet, const std::string& base, bool mainnet, const Json& action,
                 const Order& stamped, const std::string& what) {
    // The last word on paper mode, read from the file as it is now: whatever
    // path led here, nothing is signed or sent on paper.
    if (paper::enabled_in_home()) throw NothingSent(std::string(PAPER_REFUSAL));
    HttpRequest request;
    request.url = base + "/exchange";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = signed_body(wallet, action, stamped.nonce, mainnet, stamped.expires_after);
    request.timeout = ORDER_CALL_TIMEOUT;
    request.send_once = true;
    request.who = "The exchange";
    HttpResponse response;
    try {
        response = http_post(request);
    } catch (const HttpNotSent& e) {
        throw NothingSent(nothing_sent(e.what()));
    } catch (const std::exception& e) {
        throw MaybeSent("The " + what + " may or may not have reached the exchange: " + without_final_stop(e.what()) +
                        "; check your positions before sending again.");
    }
    const std::string start = printable(response.body, SHOWN_BYTES);
    if (response.status >= 400 && response.status <= 499) {
        throw std::runtime_error("The exchange refused the " + what + " with status " +
                                 std::to_string(response.status) +
                                 (start.empty() ? "." : ": " + without_final_stop(start) + "."));
    }
    if (response.status < 200 || response.status > 299) {
        throw MaybeSent("The " + what + " may or may not have reached the exchange: it answered with status " +
                        std::to_string(response.status) + (start.empty() ? "" : " (" + start + ")") +
                        "; check your positions before sending again.");
    }
    try {
        return read_answer(response.body, "The exchange's answer");
    } catch (const std::runtime_error&) {
        // Not JSON, or nested beyond any real answer: either way unreadable.
        throw MaybeSent("The " + what + " may or may not have been placed: the exchange's answer is not JSON (" +
                        start + "); check your positions before sending again.");
    }
}

Json post_order(const Wallet& wallet, const std::string& base, bool mainnet, const Order& order) {
    return post_action(wallet, base, mainnet, order_action(order), order, "order");
}

}  // namespace

// ---- the client ----

Client::Client(Wallet wallet, std::string base, std::string network, std::string account)
    : wallet_(std::move(wallet)), base_(std::move(base)), network_(std::move(network)), account_(std::move(account)) {}

void Client::use_fresh_mids(FreshMid source) { fresh_mid_ = std::move(source); }

Client::Priced Client::priced(std::string_view coin) const {
    const std::string key = list_key(base_, network_);
    const std::optional<Market> kept = kept_market(key, coin);
    // A mid the price stream gave a moment ago spares the round to ask for one.
    const std::optional<double> streamed = fresh_mid_ ? fresh_mid_(coin) : std::nullopt;
    Reads reads;
    if (!streamed) reads.start(base_, question("allMids"));
    if (!kept) reads.start(base_, question("meta"));
    const std::vector<Json> answers = reads.finish();

    const std::size_t meta_at = streamed ? 0 : 1;
    const auto [asset, sz_decimals] = market_for(coin, network_, kept, kept ? nullptr : &answers[meta_at], key);
    return {asset, sz_decimals, streamed ? *streamed : mid_of(answers[0], coin, network_)};
}

Json Client::market_open(std::string_view coin, bool is_buy, double size, double slippage,
                         const Sending& sending) const {
    refuse_unless_positive(size);
    const auto [asset, sz_decimals, mid] = priced(coin);
    Order order = priced_order(asset, is_buy, mid, slippage, size, sz_decimals);
    order.cloid = sending.cloid;
    stamp(order);
    if (sending.before_post) sending.before_post(mid, order);
    return post_order(wallet_, base_, network_ != "testnet", order);
}

std::optional<Json> Client::market_close(std::string_view coin, std::optional<double> size, double fraction,
                                         double slippage, double* sent_size, const Sending& sending) const {
    if (size) refuse_unless_positive(*size);
    if (!size && (!std::isfinite(fraction) || !(fraction > 0) || fraction > 1)) {
        throw NothingSent("The part of the position to close must be more than 0 and at most 1. Nothing was sent.");
    }
    const std::string key = list_key(base_, network_);
    const std::optional<Market> kept = kept_market(key, coin);

    Reads reads;
    reads.start(base_, market::account_question(account_));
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
    stamp(order);
    if (sending.before_post) sending.before_post(mid, order);
    return post_order(wallet_, base_, network_ != "testnet", order);
}

}  // namespace varnel::exchange

namespace varnel::exchange {

Json Client::place_stop(std::string_view coin, bool is_buy, double size, double trigger,
                        const Sending& sending) const {
    refuse_unless_positive(size);
    if (!std::isfinite(trigger) || !(trigger > 0)) {
        throw NothingSent("The stop price " + format_repr(trigger) + " is not a positive number. Nothing was sent.");
    }
    const auto [asset, sz_decimals, mid] = priced(coin);
    Order order;
    order.asset = asset;
    order.is_buy = is_buy;
    order.reduce_only = true;
    try {
        const double at = round_price(trigger, sz_decimals);
        // A sell stop below the price protects a long; one at or above it would fire at once.
        if (is_buy ? !(at > mid) : !(at < mid)) {
            throw NothingSent("The price (" + format_level(mid) + ") is already past the stop at " + format_level(at) +
                              ". Nothing was sent.");
        }
        order.trigger = price_wire(at, sz_decimals);
        order.price = price_wire(slippage_price(at, is_buy, STOP_SLIPPAGE, sz_decimals), sz_decimals);
        order.size = size_wire(size, sz_decimals);
    } catch (const std::invalid_argument& e) {
        throw NothingSent(e.what());
    }
    order.cloid = sending.cloid;
    stamp(order);
    if (sending.before_post) sending.before_post(mid, order);
    return post_order(wallet_, base_, network_ != "testnet", order);
}

Json Client::cancel_by_cloid(std::string_view coin, const std::string& cloid, const Sending& sending) const {
    const std::string key = list_key(base_, network_);
    const std::optional<Market> kept = kept_market(key, coin);
    Reads reads;
    if (!kept) reads.start(base_, question("meta"));
    const std::vector<Json> answers = reads.finish();
    const auto [asset, sz_decimals] = market_for(coin, network_, kept, kept ? nullptr : &answers[0], key);
    (void)sz_decimals;
    Order stamped;
    stamped.asset = asset;
    stamped.cloid = cloid;
    stamp(stamped);
    if (sending.before_post) sending.before_post(0.0, stamped);
    return post_action(wallet_, base_, network_ != "testnet", cancel_by_cloid_action(asset, cloid), stamped,
                       "cancel");
}

}  // namespace varnel::exchange
