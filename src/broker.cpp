#include "broker.h"

#include <string>
#include <utility>

#include "market.h"
#include "store.h"
#include "platform/eth_key.h"
#include "platform/exchange_client.h"
#include "platform/text.h"

namespace varnel::broker {
namespace {

constexpr double SLIPPAGE = 0.01;

// A text member, or an empty text when it is missing or not a text.
std::string_view text_of(const Json& record, const char* key) {
    if (!record.is_object()) return {};
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}


// The order client for this configuration and key; made afresh for every
// order. The key is checked before the wallet library sees it.
exchange::Client _exchange(const Json& config, const Json& secrets) {
    const std::string_view key = text_of(secrets, "api_wallet_key");
    const std::string account = trim_unicode_space(text_of(config, "account_address"));
    if (key.empty() || account.empty()) {
        throw NotReady("Add an API wallet key and your account address. Nothing was sent.");
    }
    Wallet wallet = Wallet::from_hex(key);
    const std::string network = store::network_of(config);
    return exchange::Client(std::move(wallet), market::base_url(network), network, account);
}

// A refusal before the order was signed means nothing was sent.
template <typename Call>
auto not_sent_as_not_ready(Call call) {
    try {
        return call();
    } catch (const exchange::NothingSent& e) {
        throw NotReady(e.what());
    }
}

}  // namespace

Json send_open(const Json& config, const Json& secrets, const Json& proposal) {
    const exchange::Client client = _exchange(config, secrets);
    const bool buy = text_of(proposal, "side") == "long";
    const std::string coin(text_of(proposal, "coin"));
    const auto size = proposal.is_object() ? proposal.find("size") : proposal.end();
    if (size == proposal.end() || !size->is_number()) throw NotReady("The trade has no size. Nothing was sent.");
    if (coin.empty()) throw NotReady("The trade names no market. Nothing was sent.");
    return not_sent_as_not_ready([&] { return client.market_open(coin, buy, size->get<double>(), SLIPPAGE); });
}

Json send_close(const Json& config, const Json& secrets, std::string_view coin, std::optional<double> size,
                double fraction, double* sent_size) {
    const exchange::Client client = _exchange(config, secrets);
    // No size, or a size of zero, closes the whole position (or the fraction).
    const std::optional<double> wanted = size && *size != 0.0 ? size : std::nullopt;
    std::optional<Json> answer =
        not_sent_as_not_ready([&] { return client.market_close(coin, wanted, fraction, SLIPPAGE, sent_size); });
    if (!answer) {
        throw NotReady("No open " + std::string(coin) + " position on " + store::network_of(config) +
                       " to close. Nothing was sent.");
    }
    return std::move(*answer);
}

}  // namespace varnel::broker
