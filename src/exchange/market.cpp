/*
 * Turns single POST requests to the exchange's information endpoint into checked records. Each
 * public function builds a request object and sends it through info, which takes its base address
 * from base_url, then checks the answer's shape and calls fail_shape on anything unexpected. The
 * snapshot finds a coin's position in the universe list and reads the asset context at that same
 * position. Both account histories go through paged_by_time, which asks again from the latest time
 * seen until a page comes back short, dropping records whose identity it has met before.
 * socket_url builds the stream address from the same base.
 */
#include "exchange/market.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

#include "exchange/account_summary.h"
#include "exchange/answer_fields.h"
#include "exchange/info_endpoint.h"

namespace varnel::market {
namespace {

// Gives the position of the first entry whose name equals the coin, or universe.size() when none
// does; it keeps walking after a match, so a nameless entry anywhere in the list still throws. For
// names ["BTC", "ETH"], "ETH" gives 1 and "SOL" gives 2, which snapshot reads as not listed. An
// entry whose name is not a text is passed over.
std::size_t universe_index(const Json& universe, std::string_view coin) {
    std::size_t index = universe.size();
    for (std::size_t i = 0; i < universe.size(); ++i) {
        const Json& entry = universe[i];
        if (!entry.is_object() || !entry.contains("name")) fail_shape("a universe entry has no name");
        const Json& name = entry["name"];
        if (index == universe.size() && name.is_string() && name.get_ref<const std::string&>() == coin) index = i;
    }
    return index;
}

}  // namespace

std::string base_url(std::string_view network) {
    // Process-level tests point every exchange call at a local fake.
    if (const char* local = std::getenv("VARNEL_EXCHANGE_URL"); local && *local) {
        std::string url = local;
        while (!url.empty() && url.back() == '/') url.pop_back();
        return url;
    }
    // Only the exact text "testnet" selects the test network; any other name, wrong case included,
    // gets the main one.
    return std::string(network == "testnet" ? TESTNET : MAINNET);
}

Json info(const Json& request, std::string_view network) { return exchange::ask_info(base_url(network), request); }

Json snapshot(std::string_view coin, std::string_view network) {
    Json request = Json::object();
    request["type"] = "metaAndAssetCtxs";
    const Json answer = info(request, network);
    if (!answer.is_array() || answer.size() != 2) fail_shape("the market list is not a list of two elements");
    const Json& meta = answer[0];
    const Json& contexts = answer[1];
    if (!meta.is_object() || !meta.contains("universe") || !meta["universe"].is_array()) {
        fail_shape("the market list has no universe list");
    }
    if (!contexts.is_array()) fail_shape("the asset contexts are not a list");
    const Json& universe = meta["universe"];
    // The index is found before the size checks, so a nameless universe entry throws before any
    // context problem is reported.
    const std::size_t i = universe_index(universe, coin);
    // The size check comes before the not-listed check, so a short context list fails as a shape
    // error even for an unknown coin, and any index found is sure to exist in contexts.
    if (contexts.size() < universe.size()) fail_shape("there are fewer asset contexts than markets");
    if (i == universe.size()) throw std::runtime_error(std::string(coin) + " is not a perp on this book");

    const Json& entry = universe[i];
    const Json& context = contexts[i];
    if (!context.is_object()) fail_shape("an asset context is not a record");

    double mark = 0.0;
    // markPx is used unless it is missing (absent, null, false, 0 or empty text); only then does
    // midPx count, and a missing midPx gives 0.0.
    if (!missing(context, "markPx")) {
        mark = number_field(context, "markPx", 0.0);
    } else {
        mark = number_field(context, "midPx", 0.0);
    }
    Json snap = Json::object();
    snap["coin"] = std::string(coin);
    snap["mark"] = mark;
    snap["funding"] = number_field(context, "funding", 0.0);
    snap["open_interest"] = number_field(context, "openInterest", 0.0);
    // Without maxLeverage the snapshot reports 1, and without szDecimals it reports 4.
    snap["max_leverage"] = whole_field(entry, "maxLeverage", 1);
    snap["sz_decimals"] = whole_field(entry, "szDecimals", 4);
    return snap;
}

Json candles(std::string_view coin, std::string_view interval, std::int64_t start_ms, std::string_view network) {
    Json req = Json::object();
    req["coin"] = std::string(coin);
    req["interval"] = std::string(interval);
    req["startTime"] = start_ms;
    req["endTime"] = 0;  // 0, not the current time: the exchange then sends up to now
    Json request = Json::object();
    request["type"] = "candleSnapshot";
    request["req"] = std::move(req);
    Json answer = info(request, network);
    if (!answer.is_array()) fail_shape("the candles are not a list");
    return answer;
}

Json hourly_candles(std::string_view coin, int hours, std::int64_t now_ms, std::string_view network) {
    // The hour count is widened to 64 bits before multiplying, so large counts do not overflow
    // int; for example, 24 hours before 1,700,000,000,000 gives a start of 1,699,913,600,000.
    const std::int64_t start_ms = now_ms - static_cast<std::int64_t>(hours) * 3600 * 1000;
    const Json answer = candles(coin, "1h", start_ms, network);
    Json out = Json::array();
    for (const Json& candle : answer) {
        if (!candle.is_object()) fail_shape("a candle is not a record");
        // An absent or null field throws here instead of quietly taking the 0 defaults passed to
        // the field readers below.
        for (const char* field : {"t", "o", "h", "l", "c"}) {
            const auto it = candle.find(field);
            if (it == candle.end() || it->is_null()) fail_shape(std::string("a candle has no ") + field);
        }
        Json row = Json::object();
        row["t"] = whole_field(candle, "t", 0);
        for (const char* field : {"o", "h", "l", "c"}) row[field] = number_field(candle, field, 0.0);
        out.push_back(std::move(row));
    }
    // The stable sort orders candles by open time while keeping the exchange's order for equal
    // times.
    std::stable_sort(out.begin(), out.end(),
                     [](const Json& a, const Json& b) { return a["t"].get<std::int64_t>() < b["t"].get<std::int64_t>(); });
    return out;
}

Json account(std::string_view address, std::string_view network) {
    // account and positions send the same clearinghouseState question and differ only in the
    // record built from the summary.
    return account_record(read_account_summary(info(account_question(address), network)));
}

Json positions(std::string_view address, std::string_view network) {
    return positions_record(read_account_summary(info(account_question(address), network)));
}

namespace {

// What differs between two lists the exchange gives by time, a page at a time.
struct Paging {
    const char* type;          // the question's type
    const char* items;         // what the records are, in a sentence: "fills"
    const char* item;          // one of them: "fill"
    std::size_t page_size;     // a full page
    int most_pages;            // more means the answers are not moving forward
    const char* too_many;      // the sentence then
    // The same record met on two pages has the same identity.
    std::string (*identity)(const Json& record);
};

// Every record from `start_ms` on, oldest first, each once.
Json paged_by_time(const Paging& paging, std::string_view network, std::string_view user, std::int64_t start_ms) {
    Json records = Json::array();
    // Identities seen on earlier pages; they are shared across all pages of one read, so an
    // overlapping record is kept only the first time.
    std::set<std::string, std::less<>> seen;
    std::int64_t start = start_ms;
    for (int page = 0;; ++page) {
        // The cap is checked before each request, so at most most_pages requests are made and the
        // read throws only when each of them came back full.
        if (page == paging.most_pages) throw std::runtime_error(paging.too_many);
        Json request = Json::object();
        request["type"] = paging.type;
        request["user"] = std::string(user);
        request["startTime"] = start;
        const Json answer = info(request, network);
        if (!answer.is_array()) fail_shape(std::string("the ") + paging.items + " are not a list");
        // latest starts at the page's own start so an empty or backdated answer never moves the
        // next start backward.
        std::int64_t latest = start;
        std::size_t added = 0;
        for (const Json& record : answer) {
            if (!record.is_object()) fail_shape(std::string("a ") + paging.item + " is not a record");
            const auto time = record.find("time");
            if (time == record.end() || time->is_null()) fail_shape(std::string("a ") + paging.item + " has no time");
            // The time counts toward latest before the duplicate check, so pages made only of
            // repeats still advance the start.
            latest = std::max(latest, whole_field(record, "time", 0));
            if (!seen.insert(paging.identity(record)).second) continue;
            records.push_back(record);
            ++added;
        }
        // A page shorter than a full one is the last; an exactly full page always triggers one
        // more request.
        if (answer.size() < paging.page_size) break;
        // A full page in one millisecond, all seen already: step past it.
        start = added == 0 ? latest + 1 : latest;
    }
    // Pages can overlap and arrive in any order, so the merged list is sorted by time at the end;
    // stability keeps the arrival order for equal times.
    std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
        return whole_field(a, "time", 0) < whole_field(b, "time", 0);
    });
    return records;
}

// A fill at the edge of two pages comes twice; its trade id tells.
std::string fill_identity(const Json& fill) {
    const auto tid = fill.find("tid");
    // The "t" and "f" prefixes keep a trade id from ever matching a whole-record dump; a fill
    // without a tid is identified by all of its text.
    return tid != fill.end() && !tid->is_null() ? "t" + dump_line(*tid) : "f" + dump_line(fill);
}

// One payment an hour for each market.
std::string payment_identity(const Json& payment) {
    const auto delta = payment.find("delta");
    const Json coin =
        delta != payment.end() && delta->is_object() && delta->contains("coin") ? (*delta)["coin"] : Json(nullptr);
    // A payment without delta.coin uses null as its coin, so two such payments with the same time
    // count as one.
    return std::to_string(whole_field(payment, "time", 0)) + " " + dump_line(coin);
}

}  // namespace

Json user_fills(std::string_view network, std::string_view user, std::int64_t start_ms) {
    // 10,000 fills are all the exchange keeps: six full pages.
    static const Paging fills{"userFillsByTime", "fills", "fill", FILLS_PAGE, 16,
                              "The exchange kept sending full pages of fills; today's fills could not be counted.",
                              fill_identity};
    return paged_by_time(fills, network, user, start_ms);
}

Json user_funding(std::string_view network, std::string_view user, std::int64_t start_ms) {
    // Hourly payments on four markets for 30 days fill six pages.
    static const Paging funding{"userFunding", "funding payments", "funding payment", FUNDING_PAGE, 64,
                                "The exchange kept sending full pages of funding payments; they could not be counted.",
                                payment_identity};
    return paged_by_time(funding, network, user, start_ms);
}

std::string user_abstraction(std::string_view address, std::string_view network) {
    Json request = Json::object();
    request["type"] = "userAbstraction";
    request["user"] = std::string(address);
    const Json answer = info(request, network);
    // Any answer other than a JSON text, including an object or null, is a shape failure.
    if (!answer.is_string()) fail_shape("the account's mode is not a text");
    return answer.get<std::string>();
}

double spot_usdc(std::string_view address, std::string_view network) {
    Json request = Json::object();
    request["type"] = "spotClearinghouseState";
    request["user"] = std::string(address);
    const Json answer = info(request, network);
    if (!answer.is_object()) fail_shape("the spot balances are not a record");
    // No balances at all (per the missing rules) means no USDC and gives 0.0 rather than an error.
    if (missing(answer, "balances")) return 0.0;
    const Json& balances = answer["balances"];
    if (!balances.is_array()) fail_shape("the spot balances are not a list");
    for (const Json& balance : balances) {
        if (!balance.is_object()) fail_shape("a spot balance is not a record");
        const auto coin = balance.find("coin");
        // A text coin decides alone, so an entry with another coin name is not USDC even if its
        // token is 0; the token is consulted only when the coin is absent or not a text.
        const bool usdc = coin != balance.end() && coin->is_string()
                              ? coin->get_ref<const std::string&>() == "USDC"
                              : (balance.contains("token") && balance["token"] == 0);
        // The first matching entry wins; later USDC entries are not read.
        if (usdc) return number_field(balance, "total", 0.0);
    }
    return 0.0;
}

std::string socket_url(std::string_view network) {
    const std::string base = base_url(network);
    if (base.rfind("https://", 0) == 0) return "wss://" + base.substr(8) + "/ws";
    if (base.rfind("http://", 0) == 0) return "ws://" + base.substr(7) + "/ws";
    // A base with any other scheme, or none, just gets /ws appended.
    return base + "/ws";
}

}  // namespace varnel::market
