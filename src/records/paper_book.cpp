/*
 * Reads the paper-mode settings and converts the paper book to and from its JSON record in
 * paper.json. load reads the file through from_json, or gives a fresh book at the configured
 * balance when there is no file. Callers change the book with remember_fill, keep_fill and
 * keep_payment, then save replaces the file. from_json refuses any missing or non-finite number.
 * The lists of recent answers, fills and payments are read leniently, so books written before
 * those lists existed still load.
 */
#include "records/paper_book.h"

#include <cmath>
#include <stdexcept>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/toml.h"
#include "records/store.h"

namespace varnel::paper {
namespace {

const Json& paper_table(const Json& config) { return member_of(config, "paper"); }

// Gives the key's value as a finite double. `what` names the owner in the error, e.g. "a position
// has no number size" or "it holds a fees that is not finite".
double number_in(const Json& record, const char* key, const char* what) {
    const Json& value = member_of(record, key);
    if (!value.is_number()) throw std::runtime_error(std::string(what) + " has no number " + key);
    const double number = value.get<double>();
    if (!std::isfinite(number)) throw std::runtime_error(std::string(what) + " holds a " + key + " that is not finite");
    return number;
}

// Oldest first: what is past the window goes, then what is past the count.
void keep_in(std::vector<Json>& kept, Json record, std::int64_t now_ms) {
    // The new record goes through the same filter, so it is dropped too when its time is missing,
    // not a number, or older than the window. Example: 2,001 records all inside the window lose
    // nothing to the time pass, and the count pass erases the first, leaving the newest 2,000.
    kept.push_back(std::move(record));
    std::erase_if(kept, [now_ms](const Json& r) {
        const Json& time = member_of(r, "time");
        return !time.is_number() || time.get<std::int64_t>() < now_ms - HISTORY_MS;
    });
    if (kept.size() > HISTORY_KEPT) kept.erase(kept.begin(), kept.end() - HISTORY_KEPT);
}

std::vector<Json> records_in(const Json& record, const char* key) {
    const Json& list = member_of(record, key);
    std::vector<Json> out;
    if (!list.is_array()) return out;  // a book written before they were kept
    for (const Json& item : list) {
        if (item.is_object()) out.push_back(item);
    }
    return out;
}

// Drops a final full stop so the reason reads inside the parentheses of load's sentence.
std::string without_stop(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

// Compares with JSON true, so a string such as "true" does not turn paper mode on.
bool enabled(const Json& config) { return member_of(paper_table(config), "enabled") == true; }

double starting_balance(const Json& config) {
    const Json& given_balance = member_of(paper_table(config), "balance");
    if (given_balance.is_null()) return DEFAULT_BALANCE;
    // The negated comparison also rejects NaN, and isfinite rejects infinity. is_number comes
    // first so get<double> is never called on a non-number.
    if (!given_balance.is_number() || !(given_balance.get<double>() > 0.0) ||
        !std::isfinite(given_balance.get<double>())) {
        throw std::invalid_argument("The setting paper.balance must be a number above 0 in config.toml.");
    }
    return given_balance.get<double>();
}

bool enabled_in_home() {
    try {
        const std::string text = read_file(store::HOME() / "config.toml");
        // Text that is not UTF-8 counts as off, as does any failure to read or parse.
        if (!is_valid_utf8(text)) return false;
        return enabled(parse_toml(text));
    } catch (const std::exception&) {
        return false;
    }
}

std::filesystem::path path() { return store::HOME() / "paper.json"; }

Book fresh(double balance) {
    Book book;
    book.start_balance = balance;
    book.balance = balance;
    return book;
}

Json to_json(const Book& book) {
    Json record = Json::object();
    record["start_balance"] = book.start_balance;
    record["balance"] = book.balance;
    record["realized"] = book.realized;
    record["fees"] = book.fees;
    record["funding"] = book.funding;
    record["day_ms"] = book.day_ms;
    record["day_closed"] = book.day_closed;
    record["day_fees"] = book.day_fees;
    Json positions = Json::array();
    for (const Position& p : book.positions) {
        positions.push_back(Json{{"coin", p.coin}, {"size", p.size}, {"entry", p.entry}, {"funded_ms", p.funded_ms},
                                 {"funding", p.funding}});
    }
    record["positions"] = std::move(positions);
    Json recent = Json::array();
    for (const auto& [cloid, answer] : book.recent) recent.push_back(Json{{"cloid", cloid}, {"answer", answer}});
    record["recent"] = std::move(recent);
    record["fills"] = book.fills;
    record["payments"] = book.payments;
    return record;
}

Book from_json(const Json& record) {
    if (!record.is_object()) throw std::runtime_error("it is not a record");
    Book book;
    book.start_balance = number_in(record, "start_balance", "it");
    book.balance = number_in(record, "balance", "it");
    book.realized = number_in(record, "realized", "it");
    book.fees = number_in(record, "fees", "it");
    book.funding = number_in(record, "funding", "it");
    book.day_ms = static_cast<std::int64_t>(number_in(record, "day_ms", "it"));
    book.day_closed = number_in(record, "day_closed", "it");
    book.day_fees = number_in(record, "day_fees", "it");
    const Json& positions = member_of(record, "positions");
    if (!positions.is_array()) throw std::runtime_error("it has no list of positions");
    for (const Json& row : positions) {
        Position p;
        const Json& coin = member_of(row, "coin");
        if (!coin.is_string() || coin.get_ref<const std::string&>().empty()) {
            throw std::runtime_error("a position names no coin");
        }
        p.coin = coin.get<std::string>();
        p.size = number_in(row, "size", "a position");
        p.entry = number_in(row, "entry", "a position");
        p.funded_ms = static_cast<std::int64_t>(number_in(row, "funded_ms", "a position"));
        // A book written before it was kept: nothing paid since then is known.
        if (member_of(row, "funding").is_number()) p.funding = number_in(row, "funding", "a position");
        book.positions.push_back(std::move(p));
    }
    const Json& recent = member_of(record, "recent");
    if (recent.is_array()) {
        for (const Json& row : recent) {
            const Json& cloid = member_of(row, "cloid");
            // Rows without a string cloid are skipped rather than failing the load.
            if (cloid.is_string()) book.recent.emplace_back(cloid.get<std::string>(), member_of(row, "answer"));
        }
    }
    book.fills = records_in(record, "fills");
    book.payments = records_in(record, "payments");
    return book;
}

Book load(const Json& config) {
    std::error_code ec;
    // A failed existence check counts as no file. starting_balance then runs outside the try, so
    // its invalid_argument reaches the caller without the "cannot be read" sentence.
    if (!std::filesystem::exists(path(), ec)) return fresh(starting_balance(config));
    try {
        return from_json(read_answer(read_file(path()), "The paper account"));
    } catch (const std::exception& e) {
        // Every failure from reading, parsing or from_json becomes this one sentence, with the
        // cause in parentheses.
        throw std::runtime_error("The paper account in " + path().string() + " cannot be read (" +
                                 without_stop(e.what()) + "). Reset it from the page, or remove the file.");
    }
}

void remember_fill(Book& book, const std::string& cloid, const Json& answer) {
    // A fill without a client order id could never be looked up, so nothing is kept.
    if (cloid.empty()) return;
    book.recent.emplace_back(cloid, answer);
    // One answer is added per call, so erasing the single oldest keeps the list at RECENT_KEPT.
    if (book.recent.size() > RECENT_KEPT) book.recent.erase(book.recent.begin());
}

void keep_fill(Book& book, Json fill, std::int64_t now_ms) { keep_in(book.fills, std::move(fill), now_ms); }

void keep_payment(Book& book, Json payment, std::int64_t now_ms) {
    keep_in(book.payments, std::move(payment), now_ms);
}

std::optional<Json> kept_answer(std::string_view cloid) {
    std::error_code ec;
    if (!std::filesystem::exists(path(), ec)) return std::nullopt;
    // The file exists, so load reads it and never consults the empty config. That config only
    // gives DEFAULT_BALANCE if the file vanished since the check.
    const Book book = load(Json::object());
    // Walks oldest first and returns the first match, so a duplicated cloid yields its oldest kept
    // answer.
    for (const auto& [kept, answer] : book.recent) {
        if (kept == cloid) return answer;
    }
    return std::nullopt;
}

void save(const Book& book) { replace_file(path(), dump_indented(to_json(book)) + "\n", 0600); }

Book reset(const Json& config) {
    Book book = fresh(starting_balance(config));
    // Saving at once overwrites the existing book, including its open positions, fills and
    // payments.
    save(book);
    return book;
}

}  // namespace varnel::paper
