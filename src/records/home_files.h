#pragma once
// The files in the home folder that drive an order, a limit or a record.
// Whoever can change one of them can move a hidden stop, raise the caps,
// point the check model elsewhere or add losses to the journal; so a file
// that another user owns, or that group or others may write, is not acted
// on: proposals, sends and the watcher stop at it with a sentence that
// names the file and the command that mends it.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "records/home.h"

namespace varnel::home {

// The files Varnel acts on, by name in the home folder.
inline constexpr std::array<std::string_view, 5> ACTED_ON = {"config.toml", "stops.json", "stop_bindings.json",
                                                             "orders.jsonl", "journal.md"};

// What is known of a file at a name: the link at the name (when it is one)
// and the file it leads to (when it leads to one).
struct Seen {
    std::optional<uid_t> link_owner;  // the owner of the symbolic link at the name
    bool exists = false;              // the name (after the link) names a file
    mode_t mode = 0;
    uid_t owner = 0;
};

// Why another user may have changed the file at `path`, as a sentence that
// names it and the command that mends it; nothing when it is the user's
// alone or missing. Another user may have changed it when it, or a link at
// its name, belongs to another user, or group or others may write it. The
// user's own link is followed.
[[nodiscard]] std::optional<std::string> others_may_change(const std::filesystem::path& path);

// others_may_change over the files of ACTED_ON, in that order.
[[nodiscard]] std::vector<std::string> changed_by_others();

// Throws NotReady(the sentences of changed_by_others, joined by spaces)
// when any file fails; before a proposal, a send or a watcher's close.
void require_own_files();

// The checklist's line ("home_files"): "fail" with the sentences, else "ok".
[[nodiscard]] Finding files_check();

// Why secrets.json is refused: a symbolic link at its name that does not
// lead to a file of the user's own with mode 0600; nothing otherwise.
[[nodiscard]] std::optional<std::string> keys_link_refusal();

// The decision of others_may_change for what was seen, as `user`.
[[nodiscard]] std::optional<std::string> _changed_finding(const std::filesystem::path& path, const Seen& seen,
                                                          uid_t user);
// The decision of keys_link_refusal for what was seen, as `user`.
[[nodiscard]] std::optional<std::string> _keys_link_finding(const std::filesystem::path& path, const Seen& seen,
                                                            uid_t user);

}  // namespace varnel::home
