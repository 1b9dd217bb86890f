#pragma once
// Keeps the home folder (~/.varnel) to its user. Whoever can write the folder
// can replace config.toml and point the models or the exchange elsewhere, so
// a folder other users may change is refused at start, the keys file is made
// readable by its user alone, and the setup checks show both.
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace varnel::home {

// One line of the setup checklist: name, "ok" / "warn" / "fail", sentence.
struct Finding {
    std::string name;
    std::string status;
    std::string text;
};

// The folder's own check ("home_folder"): "fail" when another user owns it
// or may write it (group or others), with the command that mends it; "warn"
// when others may read it; "ok" when it is the user's alone or not made yet.
[[nodiscard]] Finding folder_check();

// The keys file's check ("secrets_file"): "fail" when others may read or
// write secrets.json, or it is a symbolic link refused by
// keys_link_refusal (home_files.h), with the command that mends it; else "ok".
[[nodiscard]] Finding secrets_check();

// At start, once the home folder's lock is held: throws
// std::runtime_error(the folder check's sentence) when the folder fails it,
// or the refusal of a symbolic link at secrets.json (keys_link_refusal),
// makes secrets.json 0600 whatever its mode was, and removes the temporary
// files that saves killed midway left behind.
void secure();

// The folder check for a folder of this mode and owner, as seen by `user`;
// `path` is named in the sentence.
[[nodiscard]] Finding _folder_finding(const std::filesystem::path& path, mode_t mode, uid_t owner, uid_t user);

// `text` as one word for a POSIX shell: as it stands when it holds only
// safe characters, else in single quotes.
[[nodiscard]] std::string _shell_word(const std::string& text);

}  // namespace varnel::home
