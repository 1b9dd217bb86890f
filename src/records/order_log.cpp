#include "records/order_log.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/files.h"
#include "records/store.h"

namespace varnel::order_log {
namespace {

constexpr std::size_t CLOID_BYTES = 16;

// One line per event; the lock keeps a reader from meeting half a line of
// ours, and guards the lines kept in memory and the write step.
std::mutex& _lock() {
    static std::mutex lock;
    return lock;
}

// The lines a full disk refused, oldest first, and when the first was refused.
struct Kept {
    std::vector<std::string> lines;
    std::optional<std::int64_t> since;
};

Kept& _kept() {
    static Kept kept;
    return kept;
}

ScopedWriteStep::Step& _write_step() {
    static ScopedWriteStep::Step step;
    return step;
}

// The caller holds the lock.
void _write_locked(const std::string& text) {
    const std::filesystem::path file = path();
    if (const auto& step = _write_step()) {
        step(file, text);
    } else {
        append_file(file, text);
    }
}

// Writes the kept lines in order; throws the first write's failure, keeping
// that line and those after it. The caller holds the lock.
void _flush_locked() {
    Kept& kept = _kept();
    while (!kept.lines.empty()) {
        _write_locked(kept.lines.front());
        kept.lines.erase(kept.lines.begin());
    }
    kept.since.reset();
}

// Writes the line after whatever is kept. When that fails: keeps it too, or,
// for a line that must not be kept, throws the failure.
bool _append(const Json& line, bool keep_if_unwritten) {
    const std::string text = dump_line(line) + "\n";
    std::lock_guard hold(_lock());
    try {
        _flush_locked();
        _write_locked(text);
        return true;
    } catch (const std::exception&) {
        if (!keep_if_unwritten) throw;
    }
    Kept& kept = _kept();
    if (!kept.since) kept.since = epoch_ms();
    kept.lines.push_back(text);
    return false;
}

Json _event(std::string_view event, std::string_view cloid) {
    Json line = Json::object();
    line["event"] = std::string(event);
    line["time"] = epoch_ms();
    line["cloid"] = std::string(cloid);
    return line;
}

std::string text_of(const Json& line, const char* key) {
    const auto it = line.find(key);
    return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string new_cloid() {
    unsigned char bytes[CLOID_BYTES];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("The system gave no random bytes for the order's id. Nothing was sent.");
        got += static_cast<std::size_t>(n);
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id = "0x";
    for (unsigned char b : bytes) {
        id.push_back(HEX[b >> 4]);
        id.push_back(HEX[b & 0x0f]);
    }
    return id;
}

bool is_cloid(std::string_view text) {
    if (text.size() != 2 + 2 * CLOID_BYTES || text.substr(0, 2) != "0x") return false;
    for (char c : text.substr(2)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::filesystem::path path() {
    const std::filesystem::path& home = store::HOME();
    make_private_folder(home);
    return home / "orders.jsonl";
}

namespace {

Json _intent_line(Json intent) {
    Json line = _event("intent", text_of(intent, "cloid"));
    for (auto& [key, value] : intent.items()) {
        if (key != "cloid") line[key] = std::move(value);
    }
    return line;
}

}  // namespace

void write_intent(Json intent) { (void)_append(_intent_line(std::move(intent)), false); }

bool write_or_keep_intent(Json intent) { return _append(_intent_line(std::move(intent)), true); }

void write_outcome(std::string_view cloid, std::string_view fate, const Json& answer, bool recovered) {
    Json line = _event("outcome", cloid);
    line["fate"] = std::string(fate);
    line["answer"] = answer;
    line["recovered"] = recovered;
    (void)_append(line, true);
}

void write_recorded(std::string_view cloid, const Json& hidden_stop_id, bool recovered) {
    Json line = _event("recorded", cloid);
    line["hidden_stop"] = hidden_stop_id;
    line["recovered"] = recovered;
    (void)_append(line, true);
}

bool flush_pending() {
    std::lock_guard hold(_lock());
    try {
        _flush_locked();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::optional<std::int64_t> pending_since() {
    std::lock_guard hold(_lock());
    return _kept().since;
}

ScopedWriteStep::ScopedWriteStep(Step step) {
    std::lock_guard hold(_lock());
    _write_step() = std::move(step);
}

ScopedWriteStep::~ScopedWriteStep() {
    std::lock_guard hold(_lock());
    _write_step() = nullptr;
}

std::vector<Json> read_all() {
    std::string text;
    {
        std::lock_guard hold(_lock());
        const std::filesystem::path file = path();
        if (std::filesystem::exists(file)) text = read_file(file);
        if (!text.empty() && text.back() != '\n') text += '\n';  // a torn last line stays apart
        for (const std::string& kept : _kept().lines) text += kept;
    }
    std::vector<Json> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view row(text.data() + start, end - start);
        start = end + 1;
        Json line = Json::parse(row, nullptr, false);
        if (line.is_object()) lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<Json> _unsettled(const std::vector<Json>& lines) {
    std::set<std::string> done;
    std::set<std::string> ended;     // an outcome that leaves nothing to record
    std::set<std::string> unknown;   // an outcome still unknown
    std::set<std::string> answered;  // any outcome
    for (const Json& line : lines) {
        const std::string event = text_of(line, "event");
        const std::string cloid = text_of(line, "cloid");
        if (event == "recorded") done.insert(cloid);
        if (event != "outcome") continue;
        answered.insert(cloid);
        const std::string fate = text_of(line, "fate");
        if (fate == FATE_UNKNOWN) {
            unknown.insert(cloid);
        } else if (fate != FATE_ANSWERED && fate != FATE_FILLED) {
            ended.insert(cloid);
        }
    }
    std::vector<Json> open;
    for (const Json& line : lines) {
        if (text_of(line, "event") != "intent") continue;
        // Stops on the exchange and their cancels leave no records: the
        // watcher keeps them in step from the open orders it reads.
        if (text_of(line, "side") == "backstop" || text_of(line, "side") == "cancel") continue;
        const std::string cloid = text_of(line, "cloid");
        if (done.count(cloid) || ended.count(cloid)) continue;
        // Orders signed with an expiry keep being asked after until their
        // fate is a fact, and the watcher's get their journal entry here too;
        // older lines ended at an unknown fate (journaled then) and the
        // watcher's at any answer.
        if (line.contains("expires_after")) {
            open.push_back(line);
            continue;
        }
        const bool watcher = text_of(line, "by") == "watcher";
        if (unknown.count(cloid) || (watcher && answered.count(cloid))) continue;
        open.push_back(line);
    }
    return open;
}

Json _outcome_of(const std::vector<Json>& lines, std::string_view cloid) {
    Json found = nullptr;
    for (const Json& line : lines) {
        if (text_of(line, "event") == "outcome" && text_of(line, "cloid") == cloid) found = line;
    }
    return found;
}

}  // namespace varnel::order_log
