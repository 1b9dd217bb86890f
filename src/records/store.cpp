/*
 * Reads and writes the settings in config.toml and the keys in secrets.json under HOME. load
 * creates the folder, copies the example settings on first run, merges the parsed TOML one level
 * deep over DEFAULT, and reads the secrets. save_config turns a record into TOML with its own
 * writer: require_writable refuses what the reader would reject, table_text builds the text, and
 * require_read_back parses that text and compares it before the file is replaced. Both savers copy
 * a file that does not parse to a .unreadable neighbour before writing over it. secret and the two
 * network functions answer questions from loaded records.
 */
#include "records/store.h"

#include "records/paper_book.h"

#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/toml.h"
#include "records/home_files.h"

namespace varnel::store {
namespace fs = std::filesystem;
namespace {

fs::path config_path() { return HOME() / "config.toml"; }
fs::path secrets_path() { return HOME() / "secrets.json"; }

// A file the person broke by hand is kept beside the new one, so that a save
// never silently throws away what they wrote.
void keep_unreadable_copy(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    replace_file(path.string() + ".unreadable", read_file(path), 0600);
}

// Any failure, whether reading, invalid UTF-8 or TOML that does not parse, gives nullopt. load
// then keeps the defaults, and save_config takes it as a sign to keep a copy.
std::optional<Json> parse_config_file(const fs::path& path) {
    try {
        const std::string text = read_file(path);
        if (!is_valid_utf8(text)) return std::nullopt;
        return parse_toml(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void copy_example_when_missing() {
    std::error_code ec;
    // An existing config.toml is never replaced by the example, even if it is broken.
    if (fs::exists(config_path(), ec)) return;
    const fs::path example = ROOT() / "config.example.toml";
    const std::string text = read_file(example);
    require_utf8(text, example.string());
    replace_private_file(config_path(), normalise_line_ends(text));
}

// Members of a parsed table go into the configuration one level deep; deeper
// values replace whole.
void merge_into(Json& config, const Json& parsed) {
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        auto existing = config.find(it.key());
        if (existing != config.end() && existing->is_object() && it.value().is_object()) {
            for (auto inner = it.value().begin(); inner != it.value().end(); ++inner) {
                (*existing)[inner.key()] = inner.value();
            }
        } else {
            config[it.key()] = it.value();
        }
    }
}

Json read_secrets() {
    const fs::path path = secrets_path();
    // The refusal is checked before the file is looked at, so a refused link is never read.
    if (auto refusal = home::keys_link_refusal()) throw std::runtime_error(*refusal);
    std::error_code ec;
    if (!fs::exists(path, ec)) return Json::object();
    const std::string text = read_file(path);
    require_utf8(text, path.string());
    Json parsed = parse_or_discarded(text);
    // JSON that does not parse reads as no keys at all, and save_secrets later keeps a copy of it.
    if (parsed.is_discarded()) return Json::object();
    if (!parsed.is_object()) {
        // Saving over it would lose what is there; the person must mend it.
        throw std::runtime_error(path.string() + " must hold a JSON object of key names and keys.");
    }
    return parsed;
}

// --- the TOML writer -------------------------------------------------------

bool is_bare_key(std::string_view key) {
    // An empty key cannot be bare and goes through toml_quote as "".
    if (key.empty()) return false;
    for (char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

void append_hex(std::string& out, char32_t c, int digits) {
    static const char* hex = "0123456789abcdef";
    // Digits go out most significant first: c = 0xE9 with 4 digits uses shifts 12, 8, 4, 0 and
    // gives 00e9.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
}

std::string toml_quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_code_point(text, i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0xFFFF)) {
                    out += "\\u";
                    append_hex(out, c, 4);
                } else if (c > 0xFFFF) {
                    out += "\\U";
                    append_hex(out, c, 8);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// A key with a dot, such as a.b, is quoted, so the reader takes it as one key and not as nesting.
std::string toml_key(std::string_view key) { return is_bare_key(key) ? std::string(key) : toml_quote(key); }

std::string toml_value(const Json& value);

// Reached only through toml_value for tables inside arrays, since table_text writes a table member
// under its own header.
std::string inline_table(const Json& table) {
    std::string out = "{";
    bool first = true;
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += toml_key(it.key()) + " = " + toml_value(it.value());
    }
    return out + "}";
}

std::string toml_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
        case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float: return format_repr(value.get<double>());
        case Json::value_t::string: return toml_quote(value.get_ref<const std::string&>());
        case Json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                out += toml_value(item);
            }
            return out + "]";
        }
        case Json::value_t::object: return inline_table(value);
        case Json::value_t::null:
        case Json::value_t::discarded:
        // TOML has no null, so null and the other types with no TOML form are written as the text
        // "None", which as_read_back expects.
        case Json::value_t::binary: return toml_quote("None");
    }
    // Reached only if type() gives a value the switch does not list.
    return toml_quote("None");
}

// The deepest nesting the writer keeps: far beyond any settings file and well
// inside what the reader takes back (256 levels, inline values included).
constexpr int WRITE_DEPTH = 128;

[[noreturn]] void refuse(const std::string& sentence) {
    // Every refusal is an invalid_argument that ends with the same closing sentence, thrown before
    // any file is touched.
    throw std::invalid_argument(sentence + " Nothing was saved.");
}

std::string member_path(const std::string& path, const std::string& key) {
    // "guardrails" and "max_leverage" give guardrails.max_leverage. Array items keep their array's
    // path, since they have no key.
    return path.empty() ? key : path + "." + key;
}

// A setting's path as a sentence may show it: control characters (a NUL
// would end the sentence early) as "?", at most 80 characters.
std::string shown_path(std::string_view path) {
    constexpr std::size_t LIMIT = 80;
    std::string out;
    std::size_t count = 0;
    // Counts code points, not bytes. A path of 100 characters shows its first 80 plus "...", while
    // one of exactly 80 ends with i at the end and gets no "...".
    for (std::size_t i = 0; i < path.size() && count < LIMIT; ++count) {
        const std::size_t at = i;
        const char32_t c = next_code_point(path, i);
        out += c < 0x20 || c == 0x7F ? std::string("?") : std::string(path.substr(at, i - at));
        if (count + 1 == LIMIT && i < path.size()) out += "...";
    }
    return out;
}

// Refuses, before anything is written, every value that config.toml could
// hold only in a form its reader turns down.
void require_writable(const Json& value, const std::string& path, int depth) {
    if (depth > WRITE_DEPTH) {
        refuse("The setting " + shown_path(path) + " is nested more than " + std::to_string(WRITE_DEPTH) +
               " levels deep.");
    }
    // TOML integers are signed 64-bit, so 9223372036854775808 is refused while the largest signed
    // value passes.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
        refuse("The setting " + shown_path(path) + " holds " + value.dump() +
               ", a whole number too large for config.toml (the largest is 9223372036854775807).");
    }
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            require_writable(it.value(), member_path(path, it.key()), depth + 1);
        }
    } else if (value.is_array()) {
        // Array items count as one level each, just as table members do.
        for (const Json& item : value) require_writable(item, path, depth + 1);
    }
}

// What the reader gives back for a value: null is written as the text None.
Json as_read_back(Json value) {
    if (value.is_null()) return "None";
    // The is_structured test keeps scalars out of the loop. Nulls inside arrays and tables are
    // also turned into "None", matching what toml_value writes.
    for (auto it = value.begin(); value.is_structured() && it != value.end(); ++it) *it = as_read_back(*it);
    return value;
}

// The last guard: the text must read back as the record, or nothing is written.
void require_read_back(const std::string& text, const Json& config) {
    Json back;
    try {
        back = parse_toml(text);
    } catch (const std::exception& e) {
        refuse("These settings would not read back from config.toml (" + std::string(e.what()) + ").");
    }
    // Compared after nulls become "None", so a record holding null does not fail this check.
    if (!same_data(back, as_read_back(config))) refuse("These settings would not read back from config.toml unchanged.");
}

// Plain members are written first, then each sub-table under a dotted [header]; TOML gives every
// line after a header to that table. Example:
// {"network":"testnet","guardrails":{"max_leverage":3}} gives network = "testnet", a blank line,
// [guardrails], then max_leverage = 3.
std::string table_text(const Json& table, const std::string& path) {
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, const Json*>> tables;
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it.value().is_object()) {
            tables.emplace_back(it.key(), &it.value());
        } else {
            lines.push_back(toml_key(it.key()) + " = " + toml_value(it.value()));
        }
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    for (const auto& [key, inner] : tables) {
        // Each segment is already in key form, so a quoted parent stays quoted in its children's
        // headers.
        const std::string header = path.empty() ? toml_key(key) : path + "." + toml_key(key);
        out += "\n\n[" + header + "]\n" + table_text(*inner, header);
    }
    return out;
}

}  // namespace

const fs::path& HOME() {
    // Worked out once for the whole process.
    static const fs::path home = user_home() / ".varnel";
    return home;
}

const fs::path& ROOT() {
    // Installed, the executables sit in PREFIX/bin and the files in
    // PREFIX/share/varnel; in the build folder, both sit one level above bin/.
    static const fs::path root = [] {
        const fs::path above = executable_folder().parent_path();
        const fs::path shared = above / "share" / "varnel";
        std::error_code ec;
        return fs::exists(shared / "config.example.toml", ec) ? shared : above;
    }();
    return root;
}

const Json& DEFAULT() {
    // Parsed once. load copies it, so merges never change the shared record.
    static const Json defaults = Json::parse(R"({
        "network": "testnet",
        "account_address": "",
        "guardrails": {
            "max_leverage": 3,
            "max_position_usd": 5000,
            "daily_loss_stop_pct": 2.0,
            "allowed_markets": ["BTC", "ETH", "SOL", "HYPE"],
            "require_approval": true
        },
        "model": {
            "provider": "own",
            "base_url": "",
            "model": "",
            "check_provider": "",
            "check_base_url": "",
            "check_model": ""
        }
    })");
    return defaults;
}

Loaded load() {
    make_private_folder(HOME());
    copy_example_when_missing();
    // The secrets start empty here and are filled at the end, after the configuration is merged.
    Loaded loaded{DEFAULT(), Json::object()};
    if (auto parsed = parse_config_file(config_path())) merge_into(loaded.config, *parsed);
    loaded.secrets = read_secrets();
    return loaded;
}

fs::path save_config(const Json& config) {
    // The text is built and checked before the folder or file is touched, so a refused record
    // leaves everything as it was.
    const std::string text = _toml(config) + "\n";
    require_read_back(text, config);
    make_private_folder(HOME());
    const fs::path path = config_path();
    std::error_code ec;
    // Only a file that is there and does not parse is copied; a valid one is simply replaced.
    if (fs::exists(path, ec) && !parse_config_file(path)) keep_unreadable_copy(path);
    replace_private_file(path, text);
    return path;
}

fs::path save_secrets(const Json& secrets) {
    make_private_folder(HOME());
    const fs::path path = secrets_path();
    std::error_code ec;
    if (fs::exists(path, ec)) {
        // The existing file is made private before it is read. If that fails, nothing is read or
        // written.
        if (::chmod(path.c_str(), 0600) != 0) {
            throw std::runtime_error("Could not make " + path.string() + " private to you.");
        }
        const std::string old = read_file(path);
        // A file that parses as JSON, whether an object or not, is overwritten with no copy.
        if (parse_or_discarded(old).is_discarded()) keep_unreadable_copy(path);
    }
    replace_file(path, dump_line(secrets), 0600);
    return path;
}

std::string secret(const Json& secrets, std::string_view name, const char* env_var) {
    if (env_var) {
        // A variable set to the empty text counts as unset and falls through to the record.
        if (const char* value = std::getenv(env_var); value && *value) return value;
    }
    if (!given(secrets, name)) return "";
    const Json& value = secrets.at(std::string(name));
    // A non-text value comes back as its one-line JSON, so 123 gives the text 123.
    return value.is_string() ? value.get<std::string>() : dump_line(value);
}

std::string _toml(const Json& table) {
    // The whole record is checked before any text is built.
    require_writable(table, "", 0);
    return table_text(table, "");
}

std::string network_of(const Json& config) {
    // Paper trades fill at mainnet's live prices, and their records say so.
    if (paper::enabled(config)) return "mainnet";
    return configured_network(config);
}

std::string configured_network(const Json& config) {
    // Only the exact text "testnet" or an ungiven value means testnet. Example: "mainnet",
    // "Testnet" and 1 each give mainnet.
    if (!config.is_object()) return "testnet";
    const auto it = config.find("network");
    if (it == config.end() || !given(*it) || *it == "testnet") return "testnet";
    return "mainnet";
}

}  // namespace varnel::store
