#pragma once
// Settings and keys: config.toml and secrets.json in the home folder. Nothing
// is cached; every call reads or writes the files afresh. Callers hold the
// desk lock, so these functions take no lock of their own.
// The home folder is created readable by the user alone (0700), and so is
// every file this program creates in it (0600); a mode the person set on an
// existing file stays, except on secrets.json, which is always made 0600.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace varnel::store {

// ~/.varnel, from $HOME when set, else the password database; fixed at the
// first call.
[[nodiscard]] const std::filesystem::path& HOME();
// The install folder: one level above the folder of the running executable,
// links resolved. Holds config.example.toml and web/.
[[nodiscard]] const std::filesystem::path& ROOT();
// The default configuration record; never changed.
[[nodiscard]] const Json& DEFAULT();

struct Loaded {
    Json config;   // DEFAULT merged with config.toml
    Json secrets;  // secrets.json, {} when missing or not JSON
};

// Creates HOME, copies config.example.toml to config.toml on first run, reads
// both files and merges the configuration over DEFAULT. An unreadable or
// invalid config.toml reads as empty; an unreadable secrets.json, a missing
// example on first run or a folder that cannot be made throws.
[[nodiscard]] Loaded load();

// Replaces config.toml with the TOML text of the record; returns its path.
// A caller that loads, changes and saves holds the records lock
// (records/records_lock.h) from the load to the save, as the stop watcher
// reads the settings under it. A record that would not read back as it is (a whole number beyond the
// signed 64-bit range, nesting deeper than 128 levels) is refused before
// anything is written: std::invalid_argument("The setting {path} holds
// 9223372036854775808, a whole number too large for config.toml (the largest
// is 9223372036854775807). Nothing was saved.") or the like.
std::filesystem::path save_config(const Json& config);

// Replaces secrets.json (mode 0600) with the one-line JSON of the record;
// returns its path.
std::filesystem::path save_secrets(const Json& secrets);

// The network that reads and orders go to: "testnet" when the setting
// `network` is not given (absent, null, false, 0, "", [] or {}) or is
// exactly "testnet", and "mainnet" for any other value; "mainnet" whenever
// paper trading is on (records/paper_book.h), whose fills take mainnet's
// prices. Every module that reaches the account or sends orders asks this
// one function.
[[nodiscard]] std::string network_of(const Json& config);

// The network as the setting `network` names it by the rule above, paper
// trading aside: where Varnel trades once paper trading is turned off.
[[nodiscard]] std::string configured_network(const Json& config);

// The environment variable when set and not empty, else the record's given
// value under `name`, else "".
[[nodiscard]] std::string secret(const Json& secrets, std::string_view name, const char* env_var);

// The TOML text of a table, without a final newline; refuses as save_config
// does the values no reader would take back.
[[nodiscard]] std::string _toml(const Json& table);

}  // namespace varnel::store
