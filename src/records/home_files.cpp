/*
 * Looks at each file by name with lstat, then stat through a link, and records the result in a
 * Seen. The decisions _changed_finding and _keys_link_finding take that Seen and a user id as
 * arguments. Their sentences become a NotReady exception, a "home_files" checklist line, or the
 * keys-link refusal that home.cpp uses.
 */
#include "records/home_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "records/store.h"

namespace varnel::home {
namespace fs = std::filesystem;
namespace {

// lstat for the name, stat for what it leads to: the user's own link is
// followed (the person may keep a file elsewhere), another user's is not.
Seen look_at(const fs::path& path) {
    // The default Seen means nothing at the name: no link owner and exists false.
    Seen seen;
    struct stat st{};
    // When lstat fails the name counts as missing.
    if (::lstat(path.c_str(), &st) != 0) return seen;
    if (S_ISLNK(st.st_mode)) {
        seen.link_owner = st.st_uid;
        // A dangling link keeps its link_owner while exists stays false.
        if (::stat(path.c_str(), &st) != 0) return seen;
    }
    seen.exists = true;
    // When a link was followed, the mode and owner are the target's.
    seen.mode = st.st_mode & 07777;
    seen.owner = st.st_uid;
    return seen;
}

// A fresh copy of the user's own in place of the file (or the link), kept
// private.
std::string own_copy_command(const fs::path& path) {
    const std::string word = _shell_word(path.string());
    const std::string mine = _shell_word(path.string() + ".mine");
    // Copies the contents to a .mine file, renames it over the name so the link or foreign file is
    // replaced by the user's own file, then sets 0600. For stops.json the command is: cp
    // stops.json stops.json.mine && mv stops.json.mine stops.json && chmod 600 stops.json.
    return "cp " + word + " " + mine + " && mv " + mine + " " + word + " && chmod 600 " + word;
}

std::string joined(const std::vector<std::string>& sentences) {
    std::string text;
    for (const std::string& sentence : sentences) {
        if (!text.empty()) text += ' ';
        text += sentence;
    }
    return text;
}

}  // namespace

std::optional<std::string> _changed_finding(const fs::path& path, const Seen& seen, uid_t user) {
    const std::string named = path.string();
    // Another user's link is refused even when its target is the user's own. It is checked before
    // exists, so a dangling foreign link is also reported.
    if (seen.link_owner && *seen.link_owner != user) {
        return named + " is a symbolic link of another user of this computer; Varnel will not act on it. "
                       "Make it a file of your own: " + own_copy_command(path);
    }
    // A missing file, or the user's own dangling link, gives no sentence.
    if (!seen.exists) return std::nullopt;
    if (seen.owner != user) {
        return named + " belongs to another user of this computer, who may change it; Varnel will not act on it. "
                       "Make it a file of your own: " + own_copy_command(path);
    }
    // Only write bits matter here: 0644 passes and 0664 fails.
    if ((seen.mode & (S_IWGRP | S_IWOTH)) != 0) {
        return named + " may be changed by other users; Varnel will not act on it. Run: chmod 600 " +
               _shell_word(named);
    }
    return std::nullopt;
}

std::optional<std::string> _keys_link_finding(const fs::path& path, const Seen& seen, uid_t user) {
    // Without a link there is nothing to refuse; a plain file's mode is left to secrets_check and
    // secure.
    if (!seen.link_owner) return std::nullopt;
    const std::string word = _shell_word(path.string());
    // Only the user's own link to the user's own file with exactly mode 0600 is accepted. A target
    // with mode 0640 gets the chmod sentence.
    if (*seen.link_owner == user && seen.exists && seen.owner == user) {
        if (seen.mode == 0600) return std::nullopt;
        return path.string() + " is a symbolic link to a file that others may read or change; Varnel will not "
                               "read keys through it. Run: chmod 600 " + word;
    }
    // Every other link is refused this way: a foreign link, a dangling one, or one leading to
    // another user's file.
    return path.string() + " is a symbolic link that does not lead to a file of your own; Varnel will not read "
                           "keys through it. Move it away and save your keys again: mv " + word + " " +
           _shell_word(path.string() + ".old");
}

std::optional<std::string> others_may_change(const fs::path& path) {
    return _changed_finding(path, look_at(path), ::geteuid());
}

std::vector<std::string> changed_by_others() {
    std::vector<std::string> sentences;
    // Sentences follow the order of ACTED_ON, one for each failing file.
    for (std::string_view name : ACTED_ON) {
        if (auto sentence = others_may_change(store::HOME() / name)) sentences.push_back(std::move(*sentence));
    }
    return sentences;
}

void require_own_files() {
    const std::vector<std::string> sentences = changed_by_others();
    // All failing files are named in one message, so the person sees every one at once.
    if (!sentences.empty()) throw NotReady(joined(sentences));
}

Finding files_check() {
    const std::vector<std::string> sentences = changed_by_others();
    if (sentences.empty()) {
        return {"home_files", "ok", "No other user of this computer can change the files Varnel acts on."};
    }
    return {"home_files", "fail", joined(sentences)};
}

std::optional<std::string> keys_link_refusal() {
    const fs::path path = store::HOME() / "secrets.json";
    return _keys_link_finding(path, look_at(path), ::geteuid());
}

}  // namespace varnel::home
