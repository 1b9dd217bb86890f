/*
 * Reads back the fate of an order whose answer was lost, without sending anything. settle turns
 * the order's expiresAfter into a deadline with final_after, then settle_rounds asks the exchange
 * for the order's status by its client order id, round after round. For a cancelled or filled
 * status it also reads the account's fills and sums those carrying the order's oid. A Reading
 * supplies the read, the wait and the clock. reading_on's wait and clock consult two process-wide
 * atomics at each call, and ScopedNoWait raises and lowers them. filled_answer turns a filled Fate
 * back into an answer shaped like the exchange's own.
 */
#include "exchange/order_fate.h"

#include <atomic>
#include <cmath>
#include <optional>
#include <thread>

#include "exchange/market.h"
#include "exchange/wire.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace varnel::order_fate {
namespace {

// Gives null for a non-object or a missing key, as a reference to one static value, so calls can
// nest (member(member(a, "order"), "status")) without checks; comparing that null with a string is
// simply false.
const Json& member(const Json& record, const char* key) {
    static const Json none = nullptr;
    if (!record.is_object()) return none;
    const auto it = record.find(key);
    return it == record.end() ? none : *it;
}

// Accepts a JSON number or a decimal text, since fill sizes and prices may come as strings; an
// unreadable text gives whatever read_decimal gives.
std::optional<double> number(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return read_decimal(value.get_ref<const std::string&>());
    return std::nullopt;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// What filled of the order `oid`, summed over the account's fills.
struct Filled {
    double size = 0.0;
    double notional = 0.0;
};

// Empty only when the fills are not an array; an array with no matching fill gives size 0, which
// settle_rounds reads as a cancel with no trade. Example: fills of sz "0.5" at px 100 and sz
// "-0.5" at px 102 give size 1.0 and notional 101, so an average of 101. Sides are dropped by
// fabs.
std::optional<Filled> filled_of(const Json& fills, const Json& oid) {
    if (!fills.is_array()) return std::nullopt;
    Filled total;
    for (const Json& fill : fills) {
        if (member(fill, "oid") != oid) continue;
        const auto size = number(member(fill, "sz"));
        const auto price = number(member(fill, "px"));
        if (!size || !price) continue;
        total.size += std::fabs(*size);
        total.notional += std::fabs(*size) * *price;
    }
    return total;
}

Fate filled(double size, double price, std::string status) {
    Fate fate;
    fate.kind = Fate::Kind::filled;
    fate.size = size;
    fate.price = price;
    fate.status = std::move(status);
    return fate;
}

Fate of_kind(Fate::Kind kind, std::string status) {
    Fate fate;
    fate.kind = kind;
    fate.status = std::move(status);
    return fate;
}

// A count rather than a flag, so nested or overlapping ScopedNoWait objects each add and remove
// their own share.
std::atomic<int>& no_wait() {
    static std::atomic<int> scopes{0};
    return scopes;
}

}  // namespace

namespace {

// How far ahead of the real clock a test runs the usual reading's clock.
std::atomic<std::int64_t>& ahead_ms() {
    static std::atomic<std::int64_t> ahead{0};
    return ahead;
}

}  // namespace

// Each scope adds its own offset and the destructor subtracts the same amount, so live scopes'
// offsets sum and the clock returns to real time when the last one ends.
ScopedNoWait::ScopedNoWait(std::chrono::milliseconds ahead) : ahead_(ahead.count()) {
    ++no_wait();
    ahead_ms() += ahead_;
}
ScopedNoWait::~ScopedNoWait() {
    ahead_ms() -= ahead_;
    --no_wait();
}

Reading reading_on(std::string_view network) {
    Reading reading;
    // The network is copied into the lambda, so the Reading stays usable after the caller's
    // string_view is gone.
    reading.read = [net = std::string(network)](const Json& question) { return market::info(question, net); };
    reading.sleep = [](std::chrono::milliseconds wait) {
        // The counter is read at each wait, not when the Reading is built, so a ScopedNoWait
        // created later still stops the waits.
        if (no_wait().load() == 0) std::this_thread::sleep_for(wait);
    };
    reading.now = [] { return epoch_ms() + ahead_ms().load(); };
    return reading;
}

// Example: an expiresAfter of 1,000,000 gives 1,003,000.
std::int64_t final_after(std::int64_t expires_after) { return expires_after + CLOCK_SKEW_MARGIN.count(); }

// Example: a line with only "time" 1,000,000 gives 1,025,000, since ORDER_LIFETIME is 20 s plus 5
// s. A result of 0 makes final_after 3000, so with the real clock an unknownOid is final on its
// first read.
std::int64_t expiry_of(const Json& intent) {
    if (!intent.is_object()) return 0;
    const Json& expires = member(intent, "expires_after");
    if (expires.is_number_integer()) return expires.get<std::int64_t>();
    const Json& time = member(intent, "time");
    if (time.is_number_integer()) return time.get<std::int64_t>() + exchange::ORDER_LIFETIME.count();
    return 0;
}

namespace {

// The rounds of settle. `unknown_is_final_at`: when an unknownOid becomes final.
Fate settle_rounds(std::string_view account, std::string_view cloid, std::int64_t unknown_is_final_at,
                   const Reading& reading) {
    // The status question carries the client order id under "oid"; the fills question asks for all
    // of the account's fills, matched later on the exchange's own oid.
    Json status_question = Json::object();
    status_question["type"] = "orderStatus";
    status_question["user"] = ascii_lower(account);
    status_question["oid"] = std::string(cloid);
    Json fills_question = Json::object();
    fills_question["type"] = "userFills";
    fills_question["user"] = ascii_lower(account);

    std::string last = "the exchange did not answer";
    // Waits come only before rounds 2 and later, so 8 rounds 2 s apart wait 14 s in all.
    for (int round = 1; round <= reading.rounds; ++round) {
        const bool final_round = round == reading.rounds;
        if (round > 1 && reading.sleep) reading.sleep(reading.between);
        Json answer;
        try {
            // A failed read keeps its message as the reason and uses up the round.
            answer = reading.read(status_question);
        } catch (const std::exception& e) {
            last = e.what();
            continue;
        }
        if (member(answer, "status") == "unknownOid") {
            last = "unknownOid";
            // Read after the order expired (with room for the exchange's clock):
            // it can no longer land.
            if (reading.now && reading.now() > unknown_is_final_at) {
                return of_kind(Fate::Kind::not_placed, last);
            }
            continue;
        }
        const Json& about = member(answer, "order");
        const Json& word = member(about, "status");
        const Json& order = member(about, "order");
        if (!word.is_string()) {
            last = "the exchange's answer about the order has an unexpected shape";
            continue;
        }
        const std::string status = word.get<std::string>();
        last = status;
        // Both capitalisations end in a rejection, which is final at once.
        if (ends_with(status, "Rejected") || ends_with(status, "rejected")) return of_kind(Fate::Kind::not_placed, status);
        // Still open: retried, and if it stays open the rounds end as unknown.
        if (status == "open") continue;
        // Filled, or cancelled after perhaps part of it traded: the fills tell.
        std::optional<Filled> done;
        try {
            // Fills are matched on the oid in the order record, not on the client order id; a
            // failed fills read leaves done empty.
            done = filled_of(reading.read(fills_question), member(order, "oid"));
        } catch (const std::exception& e) {
            last = e.what();
        }
        if (done && done->size > 0) return filled(done->size, done->notional / done->size, status);
        // A cancel whose fills were read but hold none for this oid is final as not placed; if the
        // fills could not be read, the round is tried again.
        if (status != "filled") {
            if (done) return of_kind(Fate::Kind::not_placed, status);
            continue;
        }
        // A filled order whose fills are not listed yet is retried; only on the last round do its
        // own size and limit price stand in for the fills.
        if (final_round) {
            const auto size = number(member(order, "origSz"));
            const auto price = number(member(order, "limitPx"));
            if (size && price && *size > 0) return filled(*size, *price, status);
        }
    }
    return of_kind(Fate::Kind::unknown, last);
}

}  // namespace

Fate settle(std::string_view account, std::string_view cloid, std::int64_t expires_after, const Reading& reading) {
    return settle_rounds(account, cloid, final_after(expires_after), reading);
}

Fate settle(std::string_view network, std::string_view account, std::string_view cloid, std::int64_t expires_after) {
    return settle(account, cloid, expires_after, reading_on(network));
}

// Size and price go out as texts through format_repr, matching the exchange's own answer.
Json filled_answer(const Fate& fate, std::string_view cloid) {
    Json filled = Json::object();
    filled["totalSz"] = format_repr(fate.size);
    filled["avgPx"] = format_repr(fate.price);
    filled["cloid"] = std::string(cloid);
    Json data = Json::object();
    data["statuses"] = Json::array({Json{{"filled", filled}}});
    Json response = Json::object();
    response["type"] = "order";
    response["data"] = data;
    return Json{{"status", "ok"}, {"response", response}};
}

}  // namespace varnel::order_fate
