#include "platform/file_cache.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/files.h"

namespace varnel::file_cache {
namespace fs = std::filesystem;

namespace {

// Every kind of change to a folder's entries or contents, and to the folder
// itself; reads and opens are not changes.
constexpr std::uint32_t CHANGES = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                  IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

struct Folder {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    int watch = -1;
    std::uint64_t changed = 0;
};

// The one watcher of the process: one notification queue, and the folders
// watched on it, by path. Made at first use.
struct Watcher {
    std::mutex mutex;
    int fd = -1;
    bool failed = false;  // the kernel gave no queue: nothing is ever kept
    std::uint64_t clock = 0;
    std::unordered_map<std::string, Folder> folders;
    Counts counts;

    bool open() {
        if (fd >= 0) return true;
        if (failed) return false;
        fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        failed = fd < 0;
        return !failed;
    }

    void change_all() {
        for (auto& [path, folder] : folders) folder.changed = ++clock;
    }

    void forget(const std::string& path) {
        const auto it = folders.find(path);
        if (it == folders.end()) return;
        const int watch = it->second.watch;
        folders.erase(it);
        // Another path may name the same folder through a link: keep its watch.
        const bool shared = std::any_of(folders.begin(), folders.end(),
                                        [&](const auto& entry) { return entry.second.watch == watch; });
        if (!shared) ::inotify_rm_watch(fd, watch);
    }

    // Reads every notification the kernel holds; a changed folder gets a new
    // number, a folder that went away is forgotten (and watched again when asked).
    void drain() {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;  // EAGAIN: nothing more
            for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                at += sizeof(inotify_event) + event.len;
                ++counts.events;
                if (event.mask & IN_Q_OVERFLOW) {
                    ++counts.overflows;
                    change_all();
                    continue;
                }
                std::vector<std::string> gone;
                for (auto& [path, folder] : folders) {
                    if (folder.watch != event.wd) continue;
                    folder.changed = ++clock;
                    if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) gone.push_back(path);
                }
                for (const std::string& path : gone) forget(path);
            }
        }
    }

    // The folder's number, watching it first when needed; nothing when it
    // cannot be watched. A path that names another folder than the one
    // watched (the folder or a folder above it was replaced) is watched anew.
    std::optional<std::uint64_t> changed(const fs::path& folder) {
        const std::string path = folder.string();
        struct stat now {};
        if (::stat(path.c_str(), &now) != 0 || !S_ISDIR(now.st_mode)) {
            forget(path);
            return std::nullopt;
        }
        auto it = folders.find(path);
        if (it != folders.end() && (it->second.device != now.st_dev || it->second.inode != now.st_ino)) {
            forget(path);
            it = folders.end();
        }
        if (it != folders.end()) return it->second.changed;
        const int watch = ::inotify_add_watch(fd, path.c_str(), CHANGES);
        if (watch < 0) return std::nullopt;
        // Checked again after the watch is set, so that a folder replaced in
        // between is never taken for the one watched.
        struct stat watched {};
        if (::stat(path.c_str(), &watched) != 0 || watched.st_ino != now.st_ino || watched.st_dev != now.st_dev) {
            return std::nullopt;
        }
        Folder entry{path, now.st_dev, now.st_ino, watch, ++clock};
        folders.emplace(path, entry);
        return entry.changed;
    }
};

Watcher& watcher() {
    static Watcher* const one = new Watcher();  // lives as long as the process; never destroyed under a reader
    return *one;
}

struct Files {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Kept<std::string>>> by_path;
};

Files& files() {
    static Files* const one = new Files();
    return *one;
}

}  // namespace

std::optional<std::uint64_t> version(const std::vector<fs::path>& folders) {
    Watcher& w = watcher();
    std::lock_guard lock(w.mutex);
    if (!w.open()) return std::nullopt;
    w.drain();
    std::uint64_t newest = 0;
    for (const fs::path& folder : folders) {
        const std::optional<std::uint64_t> changed = w.changed(folder);
        if (!changed) return std::nullopt;
        newest = std::max(newest, *changed);
    }
    return newest;
}

std::vector<fs::path> folders_of(const std::vector<fs::path>& files) {
    std::vector<fs::path> out;
    for (const fs::path& file : files) {
        const fs::path absolute = file.is_absolute() ? file : fs::absolute(file);
        out.push_back(absolute.parent_path());
        std::error_code ec;
        if (fs::is_symlink(absolute, ec)) {
            const fs::path target = fs::canonical(absolute, ec);
            if (!ec) out.push_back(target.parent_path());
        }
    }
    return out;
}

std::shared_ptr<const std::string> read(const fs::path& file) {
    std::shared_ptr<Kept<std::string>> kept;
    {
        Files& all = files();
        std::lock_guard lock(all.mutex);
        auto& slot = all.by_path[file.string()];
        if (!slot) slot = std::make_shared<Kept<std::string>>();
        kept = slot;
    }
    return kept->get({}, {file}, [&] { return read_file(file); });
}

Counts counts() {
    Watcher& w = watcher();
    std::lock_guard lock(w.mutex);
    return w.counts;
}

void _drop_everything() {
    Watcher& w = watcher();
    std::lock_guard lock(w.mutex);
    w.change_all();
}

}  // namespace varnel::file_cache
