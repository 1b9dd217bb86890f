#include "exchange/market.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "exchange/exchange_client.h"
#include "platform/http.h"
#include "platform/text.h"

namespace varnel::market {
namespace {

constexpr std::chrono::milliseconds INFO_TIMEOUT{20000};
constexpr std::size_t SHOWN_BODY_BYTES = 200;
constexpr std::size_t SHOWN_VALUE_BYTES = 60;

[[noreturn]] void fail_shape(std::string_view what) {
    throw std::runtime_error("The exchange's answer has an unexpected shape: " + std::string(what) + ".");
}

[[noreturn]] void fail_number(std::string_view field, const Json& value, std::string_view kind) {
    throw std::runtime_error("The exchange's answer holds " + std::string(field) + " " +
                             printable(dump_line(value), SHOWN_VALUE_BYTES) + ", which is not " + std::string(kind) +
                             ".");
}

// Absent, null, false, the number 0 or an empty text. A non-empty text such
// as "0.0" is never missing.
bool missing(const Json& record, std::string_view key) {
    const auto it = record.find(key);
    if (it == record.end()) return true;
    const Json& v = *it;
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0.0;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    return false;
}

std::optional<std::int64_t> parse_whole(const std::string& text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// A decimal text or a JSON number, as a double; `fallback` when missing.
double number_field(const Json& record, std::string_view key, double fallback) {
    if (missing(record, key)) return fallback;
    const Json& v = record.at(key);
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        if (const auto parsed = read_decimal(v.get_ref<const std::string&>())) return *parsed;
    }
    fail_number(key, v, "a number");
}

// A JSON number cut toward zero, or a text of digits; `fallback` when missing.
std::int64_t whole_field(const Json& record, std::string_view key, std::int64_t fallback) {
    if (missing(record, key)) return fallback;
    const Json& v = record.at(key);
    if (v.is_number_integer() && (!v.is_number_unsigned() || v.get<std::uint64_t>() <= INT64_MAX)) {
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        const double cut = std::trunc(v.get<double>());
        // 2^63 is exact as a double; everything below it fits.
        if (cut >= -9223372036854775808.0 && cut < 9223372036854775808.0) return static_cast<std::int64_t>(cut);
    }
    if (v.is_string()) {
        if (const auto parsed = parse_whole(v.get_ref<const std::string&>())) return *parsed;
    }
    fail_number(key, v, "a whole number");
}

// A member that must be a record; a missing one counts as an empty record.
const Json& record_field(const Json& record, std::string_view key, std::string_view what) {
    static const Json EMPTY = Json::object();
    if (missing(record, key)) return EMPTY;
    const Json& v = record.at(key);
    if (!v.is_object()) fail_shape(what);
    return v;
}

Json parse_answer(const std::string& body) {
    require_utf8(body, "The exchange's answer");
    return read_answer(body, "The exchange's answer");
}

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

// A price the exchange may leave out or spell "NaN": null unless it is a
// finite number.
Json optional_number(const Json& record, std::string_view key) {
    const auto it = record.find(key);
    if (it == record.end()) return nullptr;
    if (it->is_number()) {
        const double value = it->get<double>();
        return std::isfinite(value) ? Json(value) : Json(nullptr);
    }
    if (it->is_string()) {
        if (const auto parsed = read_decimal(it->get_ref<const std::string&>())) return *parsed;
    }
    return nullptr;
}

const Json& asset_positions(const Json& answer) {
    static const Json NONE = Json::array();
    if (missing(answer, "assetPositions")) return NONE;
    const Json& items = answer["assetPositions"];
    if (!items.is_array()) fail_shape("assetPositions is not a list");
    return items;
}

const Json& position_of(const Json& item) {
    if (!item.is_object()) fail_shape("an assetPositions item is not a record");
    return record_field(item, "position", "a position is not a record");
}

Json clearinghouse_state(std::string_view address, std::string_view network) {
    Json request = Json::object();
    request["type"] = "clearinghouseState";
    request["user"] = std::string(address);
    Json answer = info(request, network);
    if (!answer.is_object()) fail_shape("the account summary is not a record");
    return answer;
}

}  // namespace

std::string base_url(std::string_view network) {
    // Process-level tests point every exchange call at a local fake.
    if (const char* local = std::getenv("VARNEL_EXCHANGE_URL"); local && *local) {
        std::string url = local;
        while (!url.empty() && url.back() == '/') url.pop_back();
        return url;
    }
    return std::string(network == "testnet" ? TESTNET : MAINNET);
}

Json info(const Json& request, std::string_view network) {
    HttpRequest http;
    http.url = base_url(network) + "/info";
    http.headers = {{"Content-Type", "application/json"}};
    http.body = dump_line(request);
    http.timeout = INFO_TIMEOUT;
    const HttpResponse response = http_post(http);
    if (response.status >= 500) throw std::runtime_error(exchange::not_answering(response.status));
    if (response.status < 200 || response.status > 299) {
        std::string text = "The exchange answered with status " + std::to_string(response.status);
        const std::string start = printable(response.body, SHOWN_BODY_BYTES);
        throw std::runtime_error(start.empty() ? text + "." : text + ": " + start);
    }
    return parse_answer(response.body);
}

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
    const std::size_t i = universe_index(universe, coin);
    if (contexts.size() < universe.size()) fail_shape("there are fewer asset contexts than markets");
    if (i == universe.size()) throw std::runtime_error(std::string(coin) + " is not a perp on this book");

    const Json& entry = universe[i];
    const Json& context = contexts[i];
    if (!context.is_object()) fail_shape("an asset context is not a record");

    double mark = 0.0;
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
    const std::int64_t start_ms = now_ms - static_cast<std::int64_t>(hours) * 3600 * 1000;
    const Json answer = candles(coin, "1h", start_ms, network);
    Json out = Json::array();
    for (const Json& candle : answer) {
        if (!candle.is_object()) fail_shape("a candle is not a record");
        for (const char* field : {"t", "o", "h", "l", "c"}) {
            const auto it = candle.find(field);
            if (it == candle.end() || it->is_null()) fail_shape(std::string("a candle has no ") + field);
        }
        Json row = Json::object();
        row["t"] = whole_field(candle, "t", 0);
        for (const char* field : {"o", "h", "l", "c"}) row[field] = number_field(candle, field, 0.0);
        out.push_back(std::move(row));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Json& a, const Json& b) { return a["t"].get<std::int64_t>() < b["t"].get<std::int64_t>(); });
    return out;
}

Json account(std::string_view address, std::string_view network) {
    Json request = Json::object();
    request["type"] = "clearinghouseState";
    request["user"] = std::string(address);
    const Json answer = info(request, network);
    if (!answer.is_object()) fail_shape("the account summary is not a record");

    const Json& margin = record_field(answer, "marginSummary", "marginSummary is not a record");
    Json positions = Json::array();
    if (!missing(answer, "assetPositions")) {
        const Json& items = answer["assetPositions"];
        if (!items.is_array()) fail_shape("assetPositions is not a list");
        for (const Json& item : items) {
            if (!item.is_object()) fail_shape("an assetPositions item is not a record");
            const Json& position = record_field(item, "position", "a position is not a record");
            Json row = Json::object();
            row["coin"] = position.contains("coin") ? position["coin"] : Json(nullptr);
            row["size"] = number_field(position, "szi", 0.0);
            row["entry"] = number_field(position, "entryPx", 0.0);
            row["upnl"] = number_field(position, "unrealizedPnl", 0.0);
            positions.push_back(std::move(row));
        }
    }
    Json summary = Json::object();
    summary["equity"] = number_field(margin, "accountValue", 0.0);
    summary["positions"] = std::move(positions);
    return summary;
}

Json positions(std::string_view address, std::string_view network) {
    const Json answer = clearinghouse_state(address, network);
    const Json& margin = record_field(answer, "marginSummary", "marginSummary is not a record");
    Json rows = Json::array();
    for (const Json& item : asset_positions(answer)) {
        const Json& position = position_of(item);
        const double size = number_field(position, "szi", 0.0);
        Json row = Json::object();
        row["coin"] = position.contains("coin") ? position["coin"] : Json(nullptr);
        row["size"] = size;
        row["entry"] = number_field(position, "entryPx", 0.0);
        // The exchange values a position at the mark price, so its value per
        // unit is the mark.
        const Json value = optional_number(position, "positionValue");
        row["mark"] = value.is_number() && size != 0.0 ? Json(value.get<double>() / std::fabs(size)) : Json(nullptr);
        row["upnl"] = number_field(position, "unrealizedPnl", 0.0);
        row["liquidation"] = optional_number(position, "liquidationPx");
        const auto leverage = position.find("leverage");
        row["leverage"] = leverage != position.end() && leverage->is_object() ? optional_number(*leverage, "value")
                                                                               : Json(nullptr);
        rows.push_back(std::move(row));
    }
    Json summary = Json::object();
    summary["equity"] = number_field(margin, "accountValue", 0.0);
    summary["positions"] = std::move(rows);
    return summary;
}

Json user_fills(std::string_view network, std::string_view user, std::int64_t start_ms) {
    // 10,000 fills are all the exchange keeps: six full pages. More than this
    // many means the answers are not moving forward.
    constexpr int MOST_PAGES = 16;
    Json fills = Json::array();
    std::set<std::string, std::less<>> seen;
    std::int64_t start = start_ms;
    for (int page = 0;; ++page) {
        if (page == MOST_PAGES) {
            throw std::runtime_error("The exchange kept sending full pages of fills; today's fills could not be counted.");
        }
        Json request = Json::object();
        request["type"] = "userFillsByTime";
        request["user"] = std::string(user);
        request["startTime"] = start;
        const Json answer = info(request, network);
        if (!answer.is_array()) fail_shape("the fills are not a list");
        std::int64_t latest = start;
        std::size_t added = 0;
        for (const Json& fill : answer) {
            if (!fill.is_object()) fail_shape("a fill is not a record");
            const auto time = fill.find("time");
            if (time == fill.end() || time->is_null()) fail_shape("a fill has no time");
            latest = std::max(latest, whole_field(fill, "time", 0));
            // A fill at the edge of two pages comes twice; its trade id tells.
            const auto tid = fill.find("tid");
            const std::string identity = tid != fill.end() && !tid->is_null() ? "t" + dump_line(*tid) : "f" + dump_line(fill);
            if (!seen.insert(identity).second) continue;
            fills.push_back(fill);
            ++added;
        }
        if (answer.size() < FILLS_PAGE) break;
        // A full page of fills in one millisecond, all seen already: step past it.
        start = added == 0 ? latest + 1 : latest;
    }
    std::stable_sort(fills.begin(), fills.end(), [](const Json& a, const Json& b) {
        return whole_field(a, "time", 0) < whole_field(b, "time", 0);
    });
    return fills;
}

std::string user_abstraction(std::string_view address, std::string_view network) {
    Json request = Json::object();
    request["type"] = "userAbstraction";
    request["user"] = std::string(address);
    const Json answer = info(request, network);
    if (!answer.is_string()) fail_shape("the account's mode is not a text");
    return answer.get<std::string>();
}

double spot_usdc(std::string_view address, std::string_view network) {
    Json request = Json::object();
    request["type"] = "spotClearinghouseState";
    request["user"] = std::string(address);
    const Json answer = info(request, network);
    if (!answer.is_object()) fail_shape("the spot balances are not a record");
    if (missing(answer, "balances")) return 0.0;
    const Json& balances = answer["balances"];
    if (!balances.is_array()) fail_shape("the spot balances are not a list");
    for (const Json& balance : balances) {
        if (!balance.is_object()) fail_shape("a spot balance is not a record");
        const auto coin = balance.find("coin");
        const bool usdc = coin != balance.end() && coin->is_string()
                              ? coin->get_ref<const std::string&>() == "USDC"
                              : (balance.contains("token") && balance["token"] == 0);
        if (usdc) return number_field(balance, "total", 0.0);
    }
    return 0.0;
}

std::string socket_url(std::string_view network) {
    const std::string base = base_url(network);
    if (base.rfind("https://", 0) == 0) return "wss://" + base.substr(8) + "/ws";
    if (base.rfind("http://", 0) == 0) return "ws://" + base.substr(7) + "/ws";
    return base + "/ws";
}

}  // namespace varnel::market
