/*
 * Keeps the hidden stops as a JSON array in stops.json under the home folder. read_records loads
 * the array, creating the file as [] when it is missing, and marks text that is not JSON as
 * unreadable instead of failing. add and remove each read the whole list, change it in memory and
 * write all of it back through save. When the file was unreadable, its old text is first copied to
 * stops.json.unreadable. No lock is taken here; the records lock is the one held around each of
 * these read-modify-writes.
 */
#include "records/stops.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "platform/files.h"
#include "platform/text.h"
#include "records/store.h"

namespace varnel::stops {
namespace fs = std::filesystem;
namespace {

struct Read {
    Json records;
    bool unreadable = false;  // the file held text that is not JSON
};

// A file that is not JSON reads as an empty array flagged unreadable, so callers can go on and
// later save over it after keeping a copy.
Read read_records() {
    // Most calls find the file there; only a missing one is made first.
    fs::path path = store::HOME() / "stops.json";
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) path = file();
    const std::string text = read_file(path);
    require_utf8(text, path.string());
    Json parsed = parse_or_discarded(text);
    if (parsed.is_discarded()) return {Json::array(), true};
    return {parsed, false};
}

}  // namespace

// The first 8 hex digits of a random version-4 UUID: all eight are random.
std::string new_id() {
    // Each of the eight digits is drawn on its own from random_device, giving 16^8 possible ids;
    // the new id is not checked against the file.
    std::random_device random;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string id;
    for (int i = 0; i < 8; ++i) id += "0123456789abcdef"[digit(random)];
    return id;
}

namespace {

Json value_or_null(const Json& proposal, const char* key) {
    auto it = proposal.find(key);
    return it == proposal.end() ? Json(nullptr) : *it;
}

// Before the first save over a file the person broke by hand, its text is
// kept beside it so that no stop they wrote is lost without a trace.
void keep_unreadable_copy() {
    const fs::path path = file();
    replace_file(path.string() + ".unreadable", read_file(path), 0600);
}

}  // namespace

fs::path file() {
    make_private_folder(store::HOME());
    const fs::path path = store::HOME() / "stops.json";
    std::error_code ec;
    if (!fs::exists(path, ec)) replace_private_file(path, "[]");
    return path;
}

Json all_stops() { return read_records().records; }

void save(const Json& records) { replace_private_file(file(), dump_indented(records)); }

// Both coin and side are checked before the file is read, so a bad proposal touches nothing. Every
// record gets all seven keys, with null for any optional one the proposal lacks. A given id is
// used as it stands, even if a record already has it.
Json add(const Json& proposal, const std::string& id) {
    if (!proposal.is_object() || !proposal.contains("coin") || !proposal.contains("side")) {
        throw std::invalid_argument("A hidden stop needs the trade's market and side.");
    }
    Read current = read_records();
    // Valid JSON that is not an array is refused rather than overwritten, so the person's text
    // stays for them to mend.
    if (!current.records.is_array()) {
        throw std::runtime_error(file().string() + " must hold a list of hidden stops; mend it and send again.");
    }
    Json record = Json::object();
    record["id"] = id.empty() ? new_id() : id;
    record["coin"] = proposal["coin"];
    record["side"] = proposal["side"];
    record["size"] = value_or_null(proposal, "size");
    record["stop"] = value_or_null(proposal, "stop");
    record["take_profit"] = value_or_null(proposal, "take_profit");
    record["entry"] = value_or_null(proposal, "entry");
    current.records.push_back(record);
    if (current.unreadable) keep_unreadable_copy();
    save(current.records);
    return record;
}

bool holds(const Json& records, std::string_view id) {
    if (!records.is_array()) return false;
    return std::any_of(records.begin(), records.end(), [id](const Json& record) {
        return record.is_object() && record.contains("id") && record["id"].is_string() &&
               record["id"].get<std::string>() == id;
    });
}

// Example: with [{"id":"a"},{"id":"b"},{"id":"a"}], removing "a" keeps one record, saves
// [{"id":"b"}] and returns true. Records whose id is not a string are kept.
bool remove(std::string_view id) {
    Read current = read_records();
    if (!current.records.is_array()) {
        throw std::runtime_error(file().string() + " must hold a list of hidden stops.");
    }
    Json kept = Json::array();
    for (const auto& record : current.records) {
        if (!record.is_object() || !record.contains("id")) {
            // Any record without an id stops the whole removal before anything is saved.
            throw std::runtime_error("A hidden stop in " + file().string() + " has no id; nothing was removed.");
        }
        if (!(record["id"].is_string() && record["id"].get<std::string>() == id)) kept.push_back(record);
    }
    // On an unreadable file the list is empty, so both sizes are 0 and nothing is copied or saved.
    if (kept.size() == current.records.size()) return false;
    if (current.unreadable) keep_unreadable_copy();
    save(kept);
    return true;
}

}  // namespace varnel::stops
