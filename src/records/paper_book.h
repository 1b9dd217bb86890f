#pragma once
// The paper account: trades on live prices that never reach the exchange.
// Its settings ([paper] enabled, balance in config.toml) are read here and
// nowhere else; its money and positions live in ~/.varnel/paper.json (0600),
// always replaced whole so that a crash leaves the old account or the new one,
// never a torn file. Callers hold the records lock (records/records_lock.h)
// from a load to its save.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"

namespace varnel::paper {

inline constexpr double DEFAULT_BALANCE = 10'000.0;
// The account a paper trade is made for, in the ledger, the order log and
// the records, so that a paper proposal can never be sent for a real account.
inline constexpr std::string_view ACCOUNT = "paper";
// The note every journal entry of a paper trade carries.
inline constexpr std::string_view JOURNAL_NOTE = "paper trade: nothing was sent to the exchange";

// One open paper position; `size` below 0 is a short.
struct Position {
    std::string coin;
    double size = 0.0;
    double entry = 0.0;
    std::int64_t funded_ms = 0;  // funding is charged for the hours after this
    double funding = 0.0;        // paid since it opened (below 0: received)
};

struct Book {
    double start_balance = DEFAULT_BALANCE;
    double balance = DEFAULT_BALANCE;  // cash: the start, realized results, less fees and funding
    double realized = 0.0;             // closed results, before fees and funding
    double fees = 0.0;                 // paid
    double funding = 0.0;              // paid (below 0: received)
    // Today's (UTC) closed results and fees, for the daily loss stop.
    std::int64_t day_ms = 0;  // 00:00 UTC of the day they count
    double day_closed = 0.0;
    double day_fees = 0.0;
    std::vector<Position> positions;
    // The answers of the last fills by client order id, so that a start after
    // a crash between a fill and its order log line learns what filled.
    std::vector<std::pair<std::string, Json>> recent;
    // The fills and funding payments of the last HISTORY_MS, oldest first, in
    // the shapes the exchange gives an account's (userFillsByTime: coin, px,
    // sz, side "B"/"A", time, startPosition, closedPnl, fee, feeToken, oid,
    // cloid; userFunding: time, delta {type, coin, usdc (received > 0), szi,
    // fundingRate}), so that the results read the paper account as they read
    // the exchange's.
    std::vector<Json> fills;
    std::vector<Json> payments;
};

// How many fills `recent` keeps.
inline constexpr std::size_t RECENT_KEPT = 100;
// How far back `fills` and `payments` reach, and at most how many each keeps.
inline constexpr std::int64_t HISTORY_MS = 30LL * 24 * 60 * 60 * 1000;
inline constexpr std::size_t HISTORY_KEPT = 2000;

// Keeps a fill or a funding payment (a record with its "time"), dropping
// those older than HISTORY_MS before `now_ms` and the oldest past HISTORY_KEPT.
void keep_fill(Book& book, Json fill, std::int64_t now_ms);
void keep_payment(Book& book, Json payment, std::int64_t now_ms);

// Keeps the fill's answer under its client order id, the oldest dropped past RECENT_KEPT.
void remember_fill(Book& book, const std::string& cloid, const Json& answer);

// The kept answer of the paper order with this client order id; nothing when
// the paper account never filled it (nothing was booked) or has forgotten it.
// Reads paper.json as it is; throws as load does.
[[nodiscard]] std::optional<Json> kept_answer(std::string_view cloid);

// Whether paper mode is on: [paper] enabled holds true.
[[nodiscard]] bool enabled(const Json& config);

// The starting balance: [paper] balance, DEFAULT_BALANCE when not given.
// Throws std::invalid_argument("The setting paper.balance must be a number
// above 0 in config.toml.") for anything else.
[[nodiscard]] double starting_balance(const Json& config);

// Whether config.toml in the home folder turns paper mode on, read afresh
// without creating anything: false when the file is missing or unreadable,
// as store::load reads it then. For the order client's last refusal.
[[nodiscard]] bool enabled_in_home();

// ~/.varnel/paper.json
[[nodiscard]] std::filesystem::path path();

[[nodiscard]] Book fresh(double balance);

// The book in the file, or a fresh one at the configured starting balance
// when there is no file. A file that cannot be read throws
// std::runtime_error("The paper account in {path} cannot be read ({why}).
// Reset it from the page, or remove the file.").
[[nodiscard]] Book load(const Json& config);

// Replaces paper.json (0600) with the book.
void save(const Book& book);

// Starts the paper account again at the configured balance.
Book reset(const Json& config);

[[nodiscard]] Json to_json(const Book& book);
// Throws std::runtime_error naming what is wrong.
[[nodiscard]] Book from_json(const Json& record);

}  // namespace varnel::paper
