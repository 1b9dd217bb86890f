#pragma once
// Whole-file reads and writes for the home folder. Failures are
// std::runtime_error with a sentence that names the file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace varnel {

// Creates the folder and its parents; an existing folder is no error.
void make_folder(const std::filesystem::path& folder);

// As make_folder, but the folder itself is created readable by the user alone
// (0700); an existing folder keeps the mode it has.
void make_private_folder(const std::filesystem::path& folder);

// The whole file as bytes.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// The last `count` bytes of the file (the whole file when it is shorter),
// read without touching the rest.
[[nodiscard]] std::string read_file_tail(const std::filesystem::path& path, std::size_t count);

// Replaces the whole file so that a crash or a full disk never leaves it half
// written: the bytes go to a temporary file in the same folder, created with
// `mode` (or the old file's mode, or 0644 less the umask), are flushed to disk
// and then renamed over the old file. A symbolic link is followed.
void replace_file(const std::filesystem::path& path, std::string_view bytes,
                  std::optional<mode_t> mode = std::nullopt);

// As replace_file, but a symbolic link at `path` is never followed: the new
// file replaces the link itself. An existing plain file keeps its mode; a new
// one (or one in a link's place) gets the mode replace_file gives a new file.
// For folders where a link at the name may not be the user's own.
void replace_file_at_name(const std::filesystem::path& path, std::string_view bytes);

// As replace_file, but a file that does not exist yet is created readable by
// the user alone (0600); an existing file keeps the mode the person gave it.
void replace_private_file(const std::filesystem::path& path, std::string_view bytes);

// Appends the bytes and flushes them to disk; creates the file, readable by
// the user alone (0600), when missing. When any of it cannot be written (a
// full disk), the file is cut back to its old length before the failure is
// thrown: it holds all of the bytes or none.
void append_file(const std::filesystem::path& path, std::string_view bytes);

// Removes the temporary files that replace_file leaves in `folder` when the
// process is killed mid-save (".NAME.tmp-DIGITS"); nothing else. Call only
// while no save can run in the folder. Failures are passed over.
void remove_stale_temporaries(const std::filesystem::path& folder);

// The current user's home folder: $HOME when set and not empty, else the
// password database. Throws "Could not find your home folder: set HOME.".
[[nodiscard]] std::filesystem::path user_home();

// The home folder of the named user from the password database; nothing when
// there is no such user. Safe from any thread.
[[nodiscard]] std::optional<std::filesystem::path> home_of_user(const std::string& name);

// The folder of the running executable, links resolved. Throws "Could not
// find where Varnel is installed: {cause}.".
[[nodiscard]] std::filesystem::path executable_folder();

}  // namespace varnel
