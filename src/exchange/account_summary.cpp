/*
 * Reads the exchange's clearinghouseState answer into equity and position rows, and builds the
 * question and the two records returned to callers. require_record and position_items check the
 * answer's outer shape and position_record checks each item's. read_position then pulls each
 * figure by the missing and number rules of answer_fields. held_size walks the same path but reads
 * only the size of the matching coin. Both output records come from one builder, so their shared
 * keys stay in step.
 */
#include "exchange/account_summary.h"

#include <cmath>
#include <string>
#include <utility>

#include "exchange/answer_fields.h"

namespace varnel::market {
namespace {

void require_record(const Json& answer) {
    if (!answer.is_object()) fail_shape("the account summary is not a record");
}

const Json& position_items(const Json& answer) {
    // A function-local static, so the reference returned outlives the call.
    static const Json NONE = Json::array();
    // Anything missing accepts, such as absent, null, false, 0 or an empty text, yields the empty
    // list, so the account reads as having no positions rather than failing.
    if (missing(answer, "assetPositions")) return NONE;
    const Json& items = answer["assetPositions"];
    if (!items.is_array()) fail_shape("assetPositions is not a list");
    return items;
}

const Json& position_record(const Json& item) {
    if (!item.is_object()) fail_shape("an assetPositions item is not a record");
    // A missing position record reads as the empty record, whose figures then fall back to 0 or
    // null.
    return record_field(item, "position", "a position is not a record");
}

Json coin_of(const Json& position) { return position.contains("coin") ? position["coin"] : Json(nullptr); }

double size_of(const Json& position) { return number_field(position, "szi", 0.0); }

Position read_position(const Json& position) {
    Position row;
    row.coin = coin_of(position);
    row.size = size_of(position);
    row.entry = number_field(position, "entryPx", 0.0);
    const Json value = optional_number(position, "positionValue");
    // The mark is derived: positionValue 500 for size -2 gives 250; a zero size, or a value that
    // is not a number, gives null rather than a division by zero.
    row.mark = value.is_number() && row.size != 0.0 ? Json(value.get<double>() / std::fabs(row.size)) : Json(nullptr);
    row.upnl = number_field(position, "unrealizedPnl", 0.0);
    row.liquidation = optional_number(position, "liquidationPx");
    const auto leverage = position.find("leverage");
    // A leverage that is not a record gives null rather than failing.
    row.leverage = leverage != position.end() && leverage->is_object() ? optional_number(*leverage, "value")
                                                                        : Json(nullptr);
    row.value = optional_number(position, "positionValue");
    row.margin = optional_number(position, "marginUsed");
    row.return_on_margin = optional_number(position, "returnOnEquity");
    const auto funding = position.find("cumFunding");
    row.funding_since_open = funding != position.end() && funding->is_object() ? optional_number(*funding, "sinceOpen")
                                                                                : Json(nullptr);
    return row;
}

}  // namespace

Json account_question(std::string_view address) {
    Json question = Json::object();
    question["type"] = "clearinghouseState";
    question["user"] = std::string(address);
    return question;
}

AccountSummary read_account_summary(const Json& answer) {
    require_record(answer);
    const Json& margin = record_field(answer, "marginSummary", "marginSummary is not a record");
    AccountSummary summary;
    for (const Json& item : position_items(answer)) summary.positions.push_back(read_position(position_record(item)));
    summary.equity = number_field(margin, "accountValue", 0.0);
    return summary;
}

double held_size(const Json& answer, std::string_view coin) {
    require_record(answer);
    for (const Json& item : position_items(answer)) {
        const Json& position = position_record(item);
        const Json name = coin_of(position);
        // Matches the exact text, case and all; a non-text coin never matches, and any later
        // position in the same coin is ignored.
        if (name.is_string() && name.get_ref<const std::string&>() == coin) return size_of(position);
    }
    return 0.0;
}

namespace {

// The two records differ only in a position's market figures; the keys keep
// their order.
Json summary_record(const AccountSummary& summary, bool market_figures) {
    Json rows = Json::array();
    for (const Position& position : summary.positions) {
        Json row = Json::object();
        row["coin"] = position.coin;
        row["size"] = position.size;
        row["entry"] = position.entry;
        if (market_figures) row["mark"] = position.mark;
        row["upnl"] = position.upnl;
        if (market_figures) {
            row["liquidation"] = position.liquidation;
            row["leverage"] = position.leverage;
            row["value"] = position.value;
            row["margin"] = position.margin;
            row["return_on_margin"] = position.return_on_margin;
            row["funding_since_open"] = position.funding_since_open;
        }
        rows.push_back(std::move(row));
    }
    Json record = Json::object();
    record["equity"] = summary.equity;
    record["positions"] = std::move(rows);
    return record;
}

}  // namespace

Json account_record(const AccountSummary& summary) { return summary_record(summary, false); }

Json positions_record(const AccountSummary& summary) { return summary_record(summary, true); }

}  // namespace varnel::market
