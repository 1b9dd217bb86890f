/*
 * Keeps, per proposal id in memory, where the proposal was made and whether it was sent. `claim`
 * checks and marks a send under one lock, so the first caller owns it and a later caller gets the
 * earlier record back, which `_second_send` turns into the refusal text. `on_its_way` and
 * `settled` then fill in the client order id and fate, and `release` frees the id to be claimed
 * again.
 */
#include "trade/ledger.h"

#include <ctime>
#include <map>
#include <random>
#include <utility>

#include "platform/thread_safety.h"

namespace varnel::ledger {
namespace {

struct Entry {
    std::optional<Made> made;
    std::optional<Sent> sent;
};

struct Book {
    Mutex lock;
    // `std::less<>` lets lookups take a `string_view` without building a `std::string`.
    std::map<std::string, Entry, std::less<>> entries GUARDED_BY(lock);
};

// Never destroyed: a background settling may still write to it while the process ends.
Book& book() {
    static auto* shared = new Book;
    return *shared;
}

// Holds for 0 to 99; hour, minute and second all fall in that range.
std::string two_digits(int n) { return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10); }

}  // namespace

// "p" then 16 hex digits, each drawn from the random device: 17 characters.
std::string new_proposal_id() {
    std::random_device random;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string id = "p";
    for (int i = 0; i < 16; ++i) id += "0123456789abcdef"[digit(random)];
    return id;
}

void made(const std::string& id, Made where) {
    Book& b = book();
    MutexLock lock(b.lock);
    b.entries[id].made = std::move(where);
}

std::optional<Made> made_for(std::string_view id) {
    Book& b = book();
    MutexLock lock(b.lock);
    const auto it = b.entries.find(id);
    if (it == b.entries.end()) return std::nullopt;
    return it->second.made;
}

// The check and the mark happen under one lock, so two threads claiming the same id never both get
// nullopt. The new record starts as "sending" with an empty client order id.
std::optional<Sent> claim(const std::string& id, std::int64_t now_ms) {
    Book& b = book();
    MutexLock lock(b.lock);
    Entry& entry = b.entries[id];
    if (entry.sent) return entry.sent;
    entry.sent = Sent{now_ms, "", "sending"};
    return std::nullopt;
}

// Does nothing for an id never claimed or already released.
void on_its_way(std::string_view id, std::string_view cloid) {
    Book& b = book();
    MutexLock lock(b.lock);
    const auto it = b.entries.find(id);
    if (it == b.entries.end() || !it->second.sent) return;
    it->second.sent->cloid = std::string(cloid);
}

void settled(std::string_view id, std::string_view fate) {
    Book& b = book();
    MutexLock lock(b.lock);
    const auto it = b.entries.find(id);
    if (it == b.entries.end() || !it->second.sent) return;
    it->second.sent->fate = std::string(fate);
}

// Clears only the send; where the proposal was made stays.
void release(std::string_view id) {
    Book& b = book();
    MutexLock lock(b.lock);
    const auto it = b.entries.find(id);
    if (it != b.entries.end()) it->second.sent.reset();
}

std::optional<Sent> sent(std::string_view id) {
    Book& b = book();
    MutexLock lock(b.lock);
    const auto it = b.entries.find(id);
    if (it == b.entries.end()) return std::nullopt;
    return it->second.sent;
}

Json sent_record(std::string_view id) {
    const std::optional<Sent> s = sent(id);
    if (!s) return nullptr;
    Json record = Json::object();
    record["at_ms"] = s->at_ms;
    // An empty client order id, a claim not yet on its way, comes out as null.
    record["cloid"] = s->cloid.empty() ? Json(nullptr) : Json(s->cloid);
    record["fate"] = s->fate;
    return record;
}

std::string _utc_time(std::int64_t epoch_ms) {
    // Only the time of day is kept: 3,723,000 ms gives "01:02:03 UTC".
    const std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return two_digits(parts.tm_hour) + ":" + two_digits(parts.tm_min) + ":" + two_digits(parts.tm_sec) + " UTC";
}

std::string _second_send(const Sent& earlier) {
    if (earlier.cloid.empty()) {
        return "This trade is being sent now (since " + _utc_time(earlier.at_ms) + "); it is not sent twice.";
    }
    return "This trade was already sent at " + _utc_time(earlier.at_ms) + " as order " + earlier.cloid +
           "; it is not sent again. Show a new trade to trade again.";
}

void _forget_all() {
    Book& b = book();
    MutexLock lock(b.lock);
    // Drops the made records along with the sends.
    b.entries.clear();
}

}  // namespace varnel::ledger
