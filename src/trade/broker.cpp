#include "trade/broker.h"

#include <string>
#include <utility>

#include "exchange/exchange_client.h"
#include "exchange/live_mids.h"
#include "exchange/open_orders.h"
#include "exchange/market.h"
#include "platform/eth_key.h"
#include "platform/text.h"
#include "records/order_log.h"
#include "records/paper_book.h"
#include "records/store.h"
#include "trade/paper_orders.h"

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

Json member_or_null(const Json& record, const char* key) {
    if (!record.is_object()) return nullptr;
    const auto it = record.find(key);
    return it == record.end() ? Json(nullptr) : *it;
}

// The paper account's orders are its own, never the configured account's.
std::string account_of(const Json& config) {
    if (paper::enabled(config)) return std::string(paper::ACCOUNT);
    return trim_unicode_space(text_of(config, "account_address"));
}

// The order client for this configuration and key; made afresh for every
// order. The key is checked before the wallet library sees it.
exchange::Client _exchange(const Json& config, const Json& secrets) {
    require_key_and_account(config, secrets);
    Wallet wallet = Wallet::from_hex(text_of(secrets, "api_wallet_key"));
    const std::string network = store::network_of(config);
    exchange::Client client(std::move(wallet), market::base_url(network), network, account_of(config));
    client.use_fresh_mids([network](std::string_view coin) { return live_mids::fresh(network, coin); });
    return client;
}

// What the order log keeps of an order about to leave.
Json _intent(const Json& config, const Ticket& ticket, const std::string& cloid, std::string_view coin,
             std::string_view side, const exchange::Order& order) {
    Json intent = Json::object();
    intent["cloid"] = cloid;
    intent["by"] = ticket.by;
    intent["network"] = store::network_of(config);
    intent["account"] = account_of(config);
    intent["coin"] = std::string(coin);
    intent["side"] = std::string(side);
    intent["is_buy"] = order.is_buy;
    intent["size"] = read_decimal(order.size).value_or(0.0);
    intent["stop"] = member_or_null(ticket.trade, "stop");
    intent["take_profit"] = member_or_null(ticket.trade, "take_profit");
    intent["trade"] = ticket.trade;
    intent["expires_after"] = order.expires_after ? Json(*order.expires_after) : Json(nullptr);
    if (!order.trigger.empty()) intent["trigger"] = read_decimal(order.trigger).value_or(0.0);
    return intent;
}

// One order through the client, with its intent logged before it leaves and
// its outcome after. A refusal before the order was signed means nothing was
// sent and becomes NotReady.
template <typename Call>
auto _send_logged(const Json& config, const Ticket& ticket, std::string_view coin, std::string_view side, Call call) {
    const std::string cloid = ticket.cloid.empty() ? order_log::new_cloid() : ticket.cloid;
    bool logged = false;
    std::int64_t expires_after = 0;
    exchange::Sending sending;
    sending.cloid = cloid;
    sending.before_post = [&](double mid, const exchange::Order& order) {
        if (ticket.check) ticket.check(mid);
        Json intent = _intent(config, ticket, cloid, coin, side, order);
        if (side == "close" || side == "backstop" || side == "cancel") {
            // These only lower what is at risk: they go even when the disk
            // is full, its lines kept in memory until there is room.
            (void)order_log::write_or_keep_intent(std::move(intent));
        } else {
            try {
                order_log::write_intent(std::move(intent));
            } catch (const std::exception& e) {
                throw NotReady(std::string("The order could not be written to the order log first (") + e.what() +
                               "). Nothing was sent.");
            }
        }
        logged = true;
        expires_after = static_cast<std::int64_t>(order.expires_after.value_or(0));
    };
    // The outcome line only saves a later start some reads (a full disk keeps
    // it in memory): failing to write it must not hide the exchange's answer.
    const auto outcome = [&](std::string_view fate, const Json& answer) {
        if (!logged) return;
        try {
            order_log::write_outcome(cloid, fate, answer);
        } catch (const std::exception&) {
        }
    };
    try {
        auto answer = call(sending);
        if constexpr (std::is_same_v<decltype(answer), Json>) {
            outcome(order_log::FATE_ANSWERED, answer);
        } else if (answer) {
            outcome(order_log::FATE_ANSWERED, *answer);
        }
        return answer;
    } catch (const exchange::NothingSent& e) {
        outcome(order_log::FATE_NOT_SENT, e.what());
        throw NotReady(e.what());
    } catch (const exchange::MaybeSent& e) {
        throw Unanswered(e.what(), cloid, expires_after);
    } catch (const NotReady&) {
        throw;
    } catch (const std::exception& e) {
        outcome(order_log::FATE_REFUSED, e.what());
        throw;
    }
}

}  // namespace

void require_key_and_account(const Json& config, const Json& secrets) {
    if (paper::enabled(config)) return;  // nothing is signed on paper
    if (text_of(secrets, "api_wallet_key").empty() || account_of(config).empty()) {
        throw NotReady("Add an API wallet key and your account address. Nothing was sent.");
    }
}

Json send_open(const Json& config, const Json& secrets, const Json& proposal, const Ticket& ticket) {
    const bool on_paper = paper::enabled(config);
    const std::optional<exchange::Client> client =
        on_paper ? std::nullopt : std::optional<exchange::Client>(_exchange(config, secrets));
    const bool buy = text_of(proposal, "side") == "long";
    const std::string coin(text_of(proposal, "coin"));
    const auto size = proposal.is_object() ? proposal.find("size") : proposal.end();
    if (size == proposal.end() || !size->is_number()) throw NotReady("The trade has no size. Nothing was sent.");
    if (coin.empty()) throw NotReady("The trade names no market. Nothing was sent.");
    return _send_logged(config, ticket, coin, buy ? "long" : "short", [&](const exchange::Sending& sending) {
        if (on_paper) return paper::market_open(config, coin, buy, size->get<double>(), SLIPPAGE, sending);
        return client->market_open(coin, buy, size->get<double>(), SLIPPAGE, sending);
    });
}

Json send_close(const Json& config, const Json& secrets, std::string_view coin, std::optional<double> size,
                double fraction, double* sent_size, const Ticket& ticket) {
    const bool on_paper = paper::enabled(config);
    const std::optional<exchange::Client> client =
        on_paper ? std::nullopt : std::optional<exchange::Client>(_exchange(config, secrets));
    // No size, or a size of zero, closes the whole position (or the fraction).
    const std::optional<double> wanted = size && *size != 0.0 ? size : std::nullopt;
    std::optional<Json> answer = _send_logged(config, ticket, coin, "close", [&](const exchange::Sending& sending) {
        if (on_paper) return paper::market_close(config, coin, wanted, fraction, SLIPPAGE, sent_size, sending);
        return client->market_close(coin, wanted, fraction, SLIPPAGE, sent_size, sending);
    });
    if (!answer) {
        const std::string where = on_paper ? std::string("the paper account") : store::network_of(config);
        throw NotReady("No open " + std::string(coin) + " position on " + where + " to close. Nothing was sent.");
    }
    return std::move(*answer);
}

Json place_backstop(const Json& config, const Json& secrets, std::string_view coin, bool is_buy, double size,
                    double trigger, const Ticket& ticket, double* sent_trigger) {
    const exchange::Client client = _exchange(config, secrets);
    return _send_logged(config, ticket, coin, "backstop", [&](exchange::Sending sending) {
        if (sent_trigger) {
            auto before = sending.before_post;
            sending.before_post = [before, sent_trigger](double mid, const exchange::Order& order) {
                if (before) before(mid, order);
                *sent_trigger = read_decimal(order.trigger).value_or(0.0);
            };
        }
        return client.place_stop(coin, is_buy, size, trigger, sending);
    });
}

Json cancel_backstop(const Json& config, const Json& secrets, std::string_view coin, const std::string& cloid,
                     const std::string& by) {
    const exchange::Client client = _exchange(config, secrets);
    Ticket ticket;
    ticket.by = by;
    ticket.cloid = cloid;
    return _send_logged(config, ticket, coin, "cancel", [&](const exchange::Sending& sending) {
        return client.cancel_by_cloid(coin, cloid, sending);
    });
}

bool backstop_gone(const Json& cancel_answer) {
    const Json* statuses = nullptr;
    try {
        statuses = &cancel_answer.at("response").at("data").at("statuses");
    } catch (const std::exception&) {
        return false;
    }
    if (!statuses->is_array() || statuses->empty()) return false;
    const Json& status = (*statuses)[0];
    if (status == "success") return true;
    // The exchange's words for an order that is no longer there; live texts
    // may end in " asset=<index>".
    const Json& error = member_of(status, "error");
    return error.is_string() &&
           error.get_ref<const std::string&>().starts_with("Order was never placed, already canceled, or filled");
}

Json read_open_orders(const Json& config) {
    const std::string account = account_of(config);
    if (account.empty()) throw NotReady("Add your account address to read its open orders.");
    const std::string network = store::network_of(config);
    return exchange::ask_open_orders(market::base_url(network), account);
}

}  // namespace varnel::broker
