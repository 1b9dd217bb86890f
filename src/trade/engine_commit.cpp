// The commit: a shown and approved proposal becomes an order, and the order
// leaves its records on this computer.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "exchange/order_failures.h"
#include "exchange/order_fate.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/thread_safety.h"
#include "platform/threads.h"
#include "platform/text.h"
#include "records/home_files.h"
#include "records/journal.h"
#include "records/order_log.h"
#include "records/paper_book.h"
#include "records/store.h"
#include "trade/backstop_orders.h"
#include "trade/broker.h"
#include "trade/guard.h"
#include "trade/ledger.h"
#include "trade/order_settle.h"
#include "trade/engine.h"
#include "trade/session.h"
#include "trade/trade_record.h"
#include "trade/wallet_guard.h"

namespace varnel::engine {
namespace {


// A paper trade is made for the paper account: a proposal shown on paper can
// never be sent for the real one, nor the other way round.
std::string account_of(const Json& config) {
    if (paper::enabled(config)) return std::string(paper::ACCOUNT);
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

}  // namespace

void refuse_unready(const Json& trade, const Json& config) {
    if (auto refusal = _network_refusal(member_of(trade, "network"), store::network_of(config))) throw NotReady(*refusal, 409);
    const Json& blocked = member_of(trade, "blocked");
    if (blocked.is_array() && !blocked.empty()) throw NotReady(joined(blocked));
    if (approval_required(config) && member_of(trade, "approved") != true) {
        throw NotReady("This trade is not approved. Nothing was sent.");
    }
}

namespace {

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

// After a close of the whole position: the hidden stops written for it end
// when it filled in full, and are cut to what is left when it filled only in
// part; a part of a position keeps them as they are. `sent`: the size that
// went out (0 when not known).
void tend_stops_after(const Json& trade, const Json& config, const Json& answer, double sent) {
    if (member_of(trade, "side") != "close" || number_member(trade, "size") || close_fraction_of(trade) < 1.0) return;
    const auto filled = trade_record::filled_size(answer);
    if (!filled || *filled <= 0.0) return;
    const std::string coin = member_of(trade, "coin").get<std::string>();
    try {
        const double left = sent - *filled;
        if (sent > 0.0 && left > sent * 1e-9) {
            trade_record::cut_stops_of(coin, store::network_of(config), account_of(config), left);
        } else {
            trade_record::end_stops_of(coin, store::network_of(config), account_of(config));
        }
    } catch (const std::exception&) {
        // The stops stay; the watcher removes them once it sees the position flat.
    }
}

void write_recorded(const std::string& cloid, const Json& hidden_stop, bool recovered = false) {
    try {
        order_log::write_recorded(cloid, hidden_stop.is_null() ? Json(nullptr) : hidden_stop["id"], recovered);
    } catch (const std::exception&) {
        // The records stand, keyed by the order: a later start finds them
        // there and writes only this line.
    }
}

std::string proposal_id_of(const Json& trade) {
    const Json& id = member_of(trade, "id");
    return id.is_string() ? id.get<std::string>() : std::string();
}

// The proposal's place in the ledger for the length of one send: claimed on
// entry (a second send is refused), freed again on leaving unless its order
// went out.
class Claim {
public:
    explicit Claim(std::string id) : id_(std::move(id)) {
        if (id_.empty()) return;
        if (const auto earlier = ledger::claim(id_, epoch_ms())) {
            id_.clear();
            throw NotReady(ledger::_second_send(*earlier), 409);
        }
    }
    ~Claim() {
        if (!id_.empty() && !gone_) ledger::release(id_);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    void on_its_way(const std::string& cloid) {
        if (!id_.empty()) ledger::on_its_way(id_, cloid);
    }
    // The order left this computer: the proposal stays sent, with this fate.
    void gone(std::string_view fate) {
        gone_ = true;
        if (!id_.empty()) ledger::settled(id_, fate);
    }
    [[nodiscard]] const std::string& id() const { return id_; }

private:
    std::string id_;
    bool gone_ = false;
};

// What became of an order: the records of a fill, nothing for an order not
// placed. Shared by the send, its settling in the background and nothing else.
Json record_filled(const Json& trade, const Json& config, const Json& answer, std::optional<double> sent_size,
                   double sent, const trade_record::OrderKey& key, const std::string& note = "") {
    const Json hidden_stop = trade_record::record(trade, answer, sent_size, key, note);
    tend_stops_after(trade, config, answer, sent);
    write_recorded(key.cloid, hidden_stop);
    return hidden_stop;
}

std::string filled_later_note(const std::string& cloid) {
    return "The exchange's answer was lost; the exchange confirmed afterwards that order " + cloid + " filled.";
}

// An order whose fate stayed unknown at the click, asked after in the
// background until the exchange knows, so that a late fill is recorded
// exactly once; a start after a crash does the same from the order log.
struct Unsettled {
    Json trade;
    Json config;
    std::optional<double> sent_size;
    double sent = 0.0;
    trade_record::OrderKey key;
    order_settle::Lost lost;
    std::string proposal_id;
};

struct Settling {
    Mutex lock;
    std::vector<Unsettled> orders GUARDED_BY(lock);
    bool asking GUARDED_BY(lock) = false;  // the background thread runs
    int manual GUARDED_BY(lock) = 0;       // tests ask by hand
};

// Never destroyed: the background thread may still run while the process ends.
Settling& settling() {
    static auto* shared = new Settling;
    return *shared;
}

// Asks once about one order; true when its fate is known and handled.
bool settle_once(const Unsettled& order) {
    const order_fate::Fate fate = order_settle::settle_lost(order.lost);
    if (fate.kind == order_fate::Fate::Kind::unknown) return false;
    const bool filled = fate.kind == order_fate::Fate::Kind::filled;
    if (!order.proposal_id.empty()) {
        ledger::settled(order.proposal_id, filled ? order_log::FATE_FILLED : order_log::FATE_NOT_PLACED);
    }
    if (!filled) return true;
    const session::SendInFlight writing;
    try {
        (void)record_filled(order.trade, order.config, order_fate::filled_answer(fate, order.key.cloid),
                            order.sent_size, order.sent, order.key, filled_later_note(order.key.cloid));
    } catch (const std::exception&) {
        // Left to the next start, which finds the fill in the order log.
    }
    return true;
}

void ask_in_background() {
    std::thread([] {
        name_this_thread("order-settle");
        for (const int seconds : {5, 10, 20, 30, 60, 120, 300, 600}) {
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            if (settle_unknown_orders() == 0) break;
        }
        Settling& s = settling();
        MutexLock lock(s.lock);
        s.asking = false;
    }).detach();
}

void settle_later(Unsettled order) {
    order.lost.again = true;
    Settling& s = settling();
    MutexLock lock(s.lock);
    s.orders.push_back(std::move(order));
    if (s.asking || s.manual > 0) return;
    s.asking = true;
    ask_in_background();
}

// The order left and its answer was lost: ask the exchange what became of it.
Json settle_lost(const Json& trade, const Json& config, const broker::Unanswered& lost,
                 std::optional<double> sent_size, double sent, const trade_record::OrderKey& key, Claim& claim) {
    const std::string& cloid = lost.cloid();
    const order_settle::Lost asked{cloid, key.network, key.account, lost.expires_after(), false};
    const order_fate::Fate fate = order_settle::settle_lost(asked);
    switch (fate.kind) {
        case order_fate::Fate::Kind::filled: {
            claim.gone(order_log::FATE_FILLED);
            const Json answer = order_fate::filled_answer(fate, cloid);
            const Json hidden_stop = record_filled(trade, config, answer, sent_size, sent, key, filled_later_note(cloid));
            return Json{{"exchange", answer}, {"hidden_stop", hidden_stop}};
        }
        case order_fate::Fate::Kind::not_placed:
            claim.gone(order_log::FATE_NOT_PLACED);
            throw std::runtime_error(_not_placed_note(cloid));
        case order_fate::Fate::Kind::unknown:
            break;
    }
    claim.gone(order_log::FATE_UNKNOWN);
    settle_later(Unsettled{trade, config, sent_size, sent, key, asked, claim.id()});
    throw OutcomeUnknown(without_final_stop(lost.what()) + ". " + _unknown_note(cloid), cloid);
}

// The checks at the click that need no read: the account is the one the
// proposal was made for, and an open still passes the guardrails as set now.
void refuse_changed(const Json& trade, const Json& config) {
    if (const auto made = ledger::made_for(proposal_id_of(trade))) {
        if (auto refusal = _account_refusal(made->account, account_of(config))) throw NotReady(*refusal, 409);
    }
    if (member_of(trade, "side") == "close") return;
    const Json& rules = member_of(config, "guardrails");
    const double equity = number_member(trade, "equity").value_or(0.0);
    // The daily loss stop was held against the day's fills when the trade was
    // shown; reading them again would cost the send a round.
    const std::vector<std::string> reasons = guard::check(trade, rules.is_null() ? Json::object() : rules, equity, 0.0);
    if (!reasons.empty()) {
        Json sentences = Json::array();
        for (const auto& reason : reasons) sentences.push_back(reason);
        throw NotReady("The guardrails changed since this trade was shown: " + joined(sentences) +
                           " Nothing was sent. Show the trade again.",
                       409);
    }
}

// Dollars as a person reads them: whole dollars with thousands grouped from
// $10 up, cents below.
std::string dollars(double amount) {
    if (amount >= 10.0) return "$" + format_thousands(std::round(amount));
    return "$" + format_fixed(amount, 2);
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
    const auto stop = number_member(trade, "stop");
    if (stop && *stop != 0.0 && (is_long ? mid <= *stop : mid >= *stop)) {
        return "The price is already past the stop (" + format_level(*stop) + "). Nothing was sent.";
    }
    const auto target = number_member(trade, "take_profit");
    if (target && *target != 0.0 && (is_long ? mid >= *target : mid <= *target)) {
        return "The price is already past the take profit (" + format_level(*target) + "). Nothing was sent.";
    }
    return std::nullopt;
}

std::string _unknown_note(std::string_view cloid) {
    return "The outcome of this order is unknown: its answer was lost and the exchange could not say yet what "
           "became of it. Its client order id is " +
           std::string(cloid) + ". Varnel keeps asking and records it once the exchange knows; read your positions "
           "before you trade this coin again.";
}

std::string _not_placed_note(std::string_view cloid) {
    return "The order was not placed: its time to reach the exchange has passed and the exchange has no order " +
           std::string(cloid) + ". Nothing was traded; show the trade again to send it.";
}

std::optional<std::string> _account_refusal(std::string_view made_for, std::string_view now) {
    if (ascii_lower(made_for) == ascii_lower(now)) return std::nullopt;
    const auto named = [](std::string_view account) {
        return account.empty() ? std::string("no account") : std::string(account);
    };
    return "The account changed since this trade was shown (" + named(made_for) + " then, " + named(now) +
           " now): its size was worked out for the other account. Nothing was sent. Show the trade again.";
}

std::optional<std::string> _risk_refusal(const Json& trade, double mid) {
    const Json& side = member_of(trade, "side");
    if (side != "long" && side != "short") return std::nullopt;
    const auto size = number_member(trade, "size");
    const auto stop = number_member(trade, "stop");
    const auto entry = number_member(trade, "entry");
    if (!size || !stop || !entry || *stop == 0.0 || !(*size > 0.0)) return std::nullopt;
    const double approved = *size * std::fabs(*entry - *stop);
    const double now = *size * std::fabs(mid - *stop);
    if (!(now > approved * MAX_RISK_GROWTH)) return std::nullopt;
    return "The price moved from " + format_repr(*entry) + " to " + format_repr(mid) + ": the risk would be " +
           dollars(now) + " against the " + dollars(approved) + " you approved. Show the trade again.";
}

int settle_unknown_orders() {
    std::vector<Unsettled> orders;
    {
        Settling& s = settling();
        MutexLock lock(s.lock);
        orders = s.orders;
    }
    std::vector<std::string> done;
    for (const Unsettled& order : orders) {
        if (settle_once(order)) done.push_back(order.key.cloid);
    }
    Settling& s = settling();
    MutexLock lock(s.lock);
    std::erase_if(s.orders, [&](const Unsettled& order) {
        return std::find(done.begin(), done.end(), order.key.cloid) != done.end();
    });
    return static_cast<int>(s.orders.size());
}

ScopedManualSettling::ScopedManualSettling() {
    Settling& s = settling();
    MutexLock lock(s.lock);
    ++s.manual;
    s.orders.clear();
}

ScopedManualSettling::~ScopedManualSettling() {
    Settling& s = settling();
    MutexLock lock(s.lock);
    --s.manual;
    s.orders.clear();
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
    refuse_changed(trade, config);
    Claim claim(proposal_id_of(trade));
    const bool is_close = member_of(trade, "side") == "close";
    // A main account's key can withdraw, and another account's API wallet
    // trades the wrong account: its role read runs beside the order's own
    // reads and is awaited before anything is signed.
    wallet_guard::WalletGuard guard(config, secrets);

    broker::Ticket ticket;
    ticket.by = std::string(by);
    ticket.cloid = order_log::new_cloid();
    ticket.trade = trade;
    ticket.check = [&](double mid) {
        // A close needs only the position and a mid: a role read that failed does not hold it back.
        if (is_close) {
            guard.require_for_close();
        } else {
            guard.require();
        }
        if (auto refusal = _past_levels(trade, mid)) throw NotReady(*refusal);
        if (auto refusal = _risk_refusal(trade, mid)) throw NotReady(*refusal, 409);
    };
    claim.on_its_way(ticket.cloid);
    // Read before the close: a full one ends the hidden stops that name them.
    const std::vector<backstop::Kept> backstops_before =
        is_close ? backstop::kept_before_close(coin.get<std::string>(), config) : std::vector<backstop::Kept>{};
    const trade_record::OrderKey key{ticket.cloid, store::network_of(config), account_of(config), epoch_ms()};

    Json answer;
    std::optional<double> sent_size;
    double sent = 0.0;
    const bool part = is_close && !number_member(trade, "size") && close_fraction_of(trade) < 1.0;
    try {
        if (is_close) {
            answer = broker::send_close(config, secrets, coin.get<std::string>(), number_member(trade, "size"),
                                        close_fraction_of(trade), &sent, ticket);
        } else {
            answer = broker::send_open(config, secrets, trade, ticket);
        }
    } catch (const NotReady&) {
        throw;  // nothing left this computer: the proposal may be sent again
    } catch (const std::invalid_argument&) {
        throw;  // a key that cannot sign: nothing left either
    } catch (const broker::Unanswered& lost) {
        // A part of a position has no size of its own: the journal shows what went out.
        if (part) sent_size = sent;
        return settle_lost(trade, config, lost, sent_size, sent, key, claim);
    } catch (const std::exception&) {
        claim.gone(order_log::FATE_REFUSED);
        throw;
    }
    claim.gone(order_log::FATE_ANSWERED);
    if (part) sent_size = sent;
    const bool on_paper = paper::enabled(config);
    const std::string note = on_paper ? std::string(paper::JOURNAL_NOTE) : std::string();
    const Json hidden_stop = record_filled(trade, config, answer, sent_size, sent, key, note);
    Json result{{"exchange", answer}, {"hidden_stop", hidden_stop}};
    // The exchange backstops follow the entry's answer, never go before it;
    // on paper they are kept on this computer alone (trade/backstop_orders.h).
    if (is_close) {
        backstop::after_close(config, secrets, backstops_before, trade_record::filled_size(answer).value_or(0.0),
                              ticket.by);
    } else if (auto placed = backstop::after_open(config, secrets, trade, answer, hidden_stop, ticket.by)) {
        result["backstop"] = std::move(*placed);
    }
    // A refusal the person can mend says how, beside the exchange's own words.
    if (const auto words = exchange::refusal_words(answer)) {
        if (auto step = exchange::refusal_next_step(*words, key.network)) result["next_step"] = std::move(*step);
    }
    return result;
}

}  // namespace varnel::engine
