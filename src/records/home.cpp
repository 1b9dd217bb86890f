/*
 * Checks the home folder and secrets.json with stat and turns their owner and mode into checklist
 * findings. Each finding carries a shell command that mends the problem, quoted by _shell_word.
 * secure() runs at start: it throws on a failing folder or a refused keys link, then sets the keys
 * file to 0600 and removes leftover temporaries.
 */
#include "records/home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/files.h"
#include "records/home_files.h"
#include "records/store.h"

namespace varnel::home {
namespace fs = std::filesystem;
namespace {

fs::path secrets_file() { return store::HOME() / "secrets.json"; }

}  // namespace

// Text made only of these characters is returned bare. Anything else, including empty text, is put
// in single quotes, and each quote inside becomes '\'' (close, escaped quote, reopen). For
// example, it's becomes 'it'\''s'.
std::string _shell_word(const std::string& text) {
    const bool safe = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                              "0123456789/._-+:@%,=") == std::string::npos;
    if (safe) return text;
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

Finding _folder_finding(const fs::path& path, mode_t mode, uid_t owner, uid_t user) {
    const std::string word = _shell_word(path.string());
    // Ownership is checked first. Another owner fails even with mode 0700, because that owner can
    // chmod the folder.
    if (owner != user) {
        return {"home_folder", "fail",
                "The folder " + path.string() + " belongs to another user of this computer, who can change Varnel's "
                "settings in it. Move it away and start Varnel again to make a new one of your own: mv " + word +
                " " + _shell_word(path.string() + ".old")};
    }
    // Write for group or others fails; for example 0775 has S_IWGRP set.
    if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
        return {"home_folder", "fail",
                "Other users of this computer can change the folder " + path.string() +
                    " and with it Varnel's settings. Make it yours alone, then start Varnel again: chmod 700 " + word};
    }
    // Any group or other bit that is left, read or execute only, warns: 0750 warns and 0700 is ok.
    if ((mode & (S_IRWXG | S_IRWXO)) != 0) {
        return {"home_folder", "warn",
                "Other users of this computer can see what the folder " + path.string() +
                    " holds. Make it yours alone: chmod 700 " + word};
    }
    return {"home_folder", "ok", "The folder " + path.string() + " is yours alone."};
}

Finding folder_check() {
    const fs::path path = store::HOME();
    struct stat st{};
    // When stat fails, as for a folder not made yet, the finding is ok.
    if (::stat(path.c_str(), &st) != 0) {
        return {"home_folder", "ok", "The folder " + path.string() + " will be made yours alone."};
    }
    // Only the permission bits are kept, and the owner is compared with the effective uid.
    return _folder_finding(path, st.st_mode & 07777, st.st_uid, ::geteuid());
}

Finding secrets_check() {
    const fs::path path = secrets_file();
    // The link refusal comes first, so the stat below, which follows links, can only follow a link
    // that keys_link_refusal accepted.
    if (auto refusal = keys_link_refusal()) return {"secrets_file", "fail", *refusal};
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        return {"secrets_file", "ok", "No keys are saved yet; " + path.string() + " will be readable by you alone."};
    }
    // Unlike the folder check, any group or other bit fails here, read alone included.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return {"secrets_file", "fail",
                "Other users of this computer can read or change your keys in " + path.string() +
                    ". Make the file yours alone: chmod 600 " + _shell_word(path.string())};
    }
    return {"secrets_file", "ok", "Your keys in " + path.string() + " are readable by you alone."};
}

void secure() {
    const Finding folder = folder_check();
    // A failing folder throws before any file is touched.
    if (folder.status == "fail") throw std::runtime_error(folder.text);
    if (auto refusal = keys_link_refusal()) throw std::runtime_error(*refusal);
    const fs::path keys = secrets_file();
    struct stat st{};
    // lstat is used, so an accepted symlink is not chmodded here. Only a regular file whose mode
    // is not exactly 0600 is changed, for example 0644 to 0600, and a failed chmod throws with
    // errno's text.
    if (::lstat(keys.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 &&
        ::chmod(keys.c_str(), 0600) != 0) {
        throw std::runtime_error("Could not make " + keys.string() + " readable by you alone: " +
                                 std::strerror(errno) + ".");
    }
    remove_stale_temporaries(store::HOME());
}

}  // namespace varnel::home
