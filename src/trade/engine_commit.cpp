// The commit: a shown and approved proposal becomes an order, and the order
// leaves its records on this computer.
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "exchange/order_fate.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "records/home_files.h"
#include "records/journal.h"
#include "records/order_log.h"
#include "records/store.h"
#include "trade/broker.h"
#include "trade/engine.h"
#include "trade/session.h"
#include "trade/trade_record.h"
#include "trade/wallet_guard.h"

namespace varnel::engine {
namespace {


std::string account_of(const Json& config) {
    const Json& account = member_of(config, "account_address");
    return account.is_string() ? trim_unicode_space(account.get_ref<const std::string&>()) : std::string();
}

// Approval is required unless the guardrails' require_approval holds false,
// 0 or an empty text; absent counts as required.
bool approval_required(const Json& config) {
    const Json& rules = member_of(config, "guardrails");
    if (!rules.is_object()) {
        if (rules.is_null()) return true;
        throw std::invalid_argument("The setting guardrails must be a table in config.toml.");
    }
    const auto it = rules.find("require_approval");
    if (it == rules.end()) return true;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0.0;
    if (it->is_string()) return !it->get_ref<const std::string&>().empty();
    return true;
}

std::string joined(const Json& sentences) {
    std::string text;
    for (const auto& sentence : sentences) {
        if (!text.empty()) text += ' ';
        text += sentence.is_string() ? sentence.get<std::string>() : dump_line(sentence);
    }
    return text;
}

// Steps before anything goes out; each refusal is NotReady.
void refuse_unready(const Json& trade, const Json& config) {
    if (auto refusal = _network_refusal(member_of(trade, "network"), store::network_of(config))) throw NotReady(*refusal, 409);
    const Json& blocked = member_of(trade, "blocked");
    if (blocked.is_array() && !blocked.empty()) throw NotReady(joined(blocked));
    if (approval_required(config) && member_of(trade, "approved") != true) {
        throw NotReady("This trade is not approved. Nothing was sent.");
    }
}

std::optional<double> number_member(const Json& trade, const char* key) {
    const Json& value = member_of(trade, key);
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

// How much of the position a close sends: all of it unless the proposal
// carries a close_fraction (half).
double close_fraction_of(const Json& trade) {
    if (!trade.contains("close_fraction")) return 1.0;
    const Json& fraction = member_of(trade, "close_fraction");
    if (!fraction.is_number() || !(fraction.get<double>() > 0.0 && fraction.get<double>() <= 1.0)) {
        throw NotReady("This close names no usable part of the position. Nothing was sent.");
    }
    return fraction.get<double>();
}

// A close of the whole position that filled ends the hidden stops written
// for it; a part of a position keeps them.
void end_stops_after(const Json& trade, const Json& config, const Json& answer) {
    if (member_of(trade, "side") != "close" || number_member(trade, "size") || close_fraction_of(trade) < 1.0) return;
    const auto filled = trade_record::filled_size(answer);
    if (!filled || *filled <= 0.0) return;
    try {
        trade_record::end_stops_of(member_of(trade, "coin").get<std::string>(), store::network_of(config),
                                   account_of(config));
    } catch (const std::exception&) {
        // The stops stay; the watcher removes them once it sees the position flat.
    }
}

std::string without_final_stop(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

// The order left and its answer was lost: ask the exchange what became of it.
Json settle_lost(const Json& trade, const Json& config, const broker::Unanswered& lost,
                 std::optional<double> sent_size) {
    const std::string& cloid = lost.cloid();
    const order_fate::Fate fate = order_fate::settle(store::network_of(config), account_of(config), cloid);
    switch (fate.kind) {
        case order_fate::Fate::Kind::filled: {
            const Json answer = order_fate::filled_answer(fate, cloid);
            order_log::write_outcome(cloid, order_log::FATE_FILLED, answer);
            const Json hidden_stop = trade_record::record(
                trade, answer, sent_size,
                "The exchange's answer was lost; the exchange confirmed afterwards that order " + cloid + " filled.");
            order_log::write_recorded(cloid, hidden_stop.is_null() ? Json(nullptr) : hidden_stop["id"]);
            end_stops_after(trade, config, answer);
            return Json{{"exchange", answer}, {"hidden_stop", hidden_stop}};
        }
        case order_fate::Fate::Kind::not_placed:
            order_log::write_outcome(cloid, order_log::FATE_NOT_PLACED, fate.status);
            throw std::runtime_error("The order was not placed.");
        case order_fate::Fate::Kind::unknown:
            break;
    }
    order_log::write_outcome(cloid, order_log::FATE_UNKNOWN, lost.what());
    const std::string unknown = _unknown_note(cloid);
    journal::add(member_of(trade, "coin").get<std::string>(),
                 trade_record::journal_body(trade, nullptr, sent_size, unknown));
    throw OutcomeUnknown(without_final_stop(lost.what()) + ". " + unknown, cloid);
}

}  // namespace

std::optional<std::string> _network_refusal(const Json& shown_for, std::string_view configured) {
    // The proposal keeps the network as configured then; read it by the same
    // rule as the settings, so that two spellings of one network agree.
    Json shown_config = Json::object();
    shown_config["network"] = shown_for;
    const std::string shown = store::network_of(shown_config);
    if (shown == configured) return std::nullopt;
    return "This trade was shown for " + shown + ", but Varnel is now set to " + std::string(configured) +
           ". Show the trade again.";
}

std::string _age_in_words(std::int64_t age_ms) {
    const std::int64_t seconds = std::max<std::int64_t>(0, age_ms / 1000);
    const auto counted = [](std::int64_t n, const char* unit) {
        return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
    };
    if (seconds < 60) return counted(seconds, "second");
    if (seconds < 3600) return counted(seconds / 60, "minute");
    if (seconds < 86400) return counted(seconds / 3600, "hour");
    return counted(seconds / 86400, "day");
}

std::optional<std::string> _age_refusal(std::int64_t made_ms, std::int64_t now_ms) {
    const std::int64_t age = now_ms - made_ms;
    if (age <= SEND_WINDOW_MS) return std::nullopt;
    return "This trade was shown " + _age_in_words(age) + " ago; show it again to send it at today's price.";
}

std::optional<std::string> _past_levels(const Json& trade, double mid) {
    const Json& side = member_of(trade, "side");
    if (side != "long" && side != "short") return std::nullopt;
    const bool is_long = side == "long";
    const auto level = [](double price) {
        return price == std::floor(price) && std::fabs(price) < 1e15 ? format_thousands(price) : format_repr(price);
    };
    const auto stop = number_member(trade, "stop");
    if (stop && *stop != 0.0 && (is_long ? mid <= *stop : mid >= *stop)) {
        return "The price is already past the stop (" + level(*stop) + "). Nothing was sent.";
    }
    const auto target = number_member(trade, "take_profit");
    if (target && *target != 0.0 && (is_long ? mid >= *target : mid <= *target)) {
        return "The price is already past the take profit (" + level(*target) + "). Nothing was sent.";
    }
    return std::nullopt;
}

std::string _unknown_note(std::string_view cloid) {
    return "The outcome of this order is unknown: its answer was lost and the exchange could not say what became "
           "of it. Its client order id is " +
           std::string(cloid) + ". Read your positions before you send this trade again.";
}

Json commit(const Json& trade, std::string_view by) {
    const session::SendInFlight in_flight;
    home::require_own_files();
    const store::Loaded loaded = store::load();
    const Json& config = loaded.config;
    const Json& secrets = loaded.secrets;
    refuse_unready(trade, config);

    const Json& coin = member_of(trade, "coin");
    if (!coin.is_string()) throw NotReady("This trade names no market. Nothing was sent.");
    broker::require_key_and_account(config, secrets);
    // A main account's key can withdraw, and another account's API wallet
    // trades the wrong account: its role read runs beside the order's own
    // reads and is awaited before anything is signed.
    wallet_guard::WalletGuard guard(config, secrets);

    broker::Ticket ticket;
    ticket.by = std::string(by);
    ticket.cloid = order_log::new_cloid();
    ticket.trade = trade;
    ticket.check = [&](double mid) {
        guard.require();
        if (auto refusal = _past_levels(trade, mid)) throw NotReady(*refusal);
    };

    Json answer;
    std::optional<double> sent_size;
    double sent = 0.0;
    try {
        if (member_of(trade, "side") == "close") {
            const double fraction = close_fraction_of(trade);
            answer = broker::send_close(config, secrets, coin.get<std::string>(), number_member(trade, "size"),
                                        fraction, &sent, ticket);
            // A part of a position has no size of its own: the journal shows what went out.
            if (fraction < 1.0 && !number_member(trade, "size")) sent_size = sent;
        } else {
            answer = broker::send_open(config, secrets, trade, ticket);
        }
    } catch (const broker::Unanswered& lost) {
        if (member_of(trade, "side") == "close" && !number_member(trade, "size") && close_fraction_of(trade) < 1.0) {
            sent_size = sent;
        }
        return settle_lost(trade, config, lost, sent_size);
    }

    const Json hidden_stop = trade_record::record(trade, answer, sent_size);
    end_stops_after(trade, config, answer);
    try {
        order_log::write_recorded(ticket.cloid, hidden_stop.is_null() ? Json(nullptr) : hidden_stop["id"]);
    } catch (const std::exception&) {
        // The records stand. A start after this would write them once more;
        // a disk that refuses this line has failed the journal's too, mostly.
    }
    return Json{{"exchange", answer}, {"hidden_stop", hidden_stop}};
}

}  // namespace varnel::engine
