#pragma once
// One Varnel per home folder. Two processes on one home would each watch the
// hidden stops and fire the same one twice, and their sends would interleave
// in the same files; the first start holds a lock on a file in the home
// folder for as long as it runs, and later starts are refused.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::instance {

// The lock file, "varnel.lock" in the home folder.
[[nodiscard]] std::filesystem::path lock_file();
// The running service's address, "varnel.address" beside the lock.
[[nodiscard]] std::filesystem::path address_file();

// The address the running Varnel of this home folder published, when the file
// holds a plain "http://127.0.0.1:PORT"; nothing otherwise. The file may be
// left from a Varnel that has ended: whoever answers there must still be
// checked.
[[nodiscard]] std::optional<std::string> running_address();

// Takes the home folder's lock (creating the folder, readable by the user
// alone, and the file) and keeps it
// until the process ends; the descriptor is not passed to child programs.
// A folder that fails home::folder_check throws its sentence before the lock
// file is touched, and a symbolic link at the lock's name is never followed
// (it throws a sentence with the command that removes it).
// Another process holding it throws std::runtime_error("Varnel is already
// running at {address}.") with the address that process wrote, or "Varnel is
// already running." while it has written none yet; a folder or file that
// cannot be made throws a sentence naming it. Call once, at start.
void hold();

// Writes the service address beside the lock (0600, whatever the file was)
// for a later start's message and for the tool server. Call after hold().
void publish(std::string_view address);

}  // namespace varnel::instance
