#pragma once
// Copies of files, and of what is made from them, kept in memory for exactly
// as long as the kernel reports no change in their folders. The kernel's
// file-change notifications (inotify) are read before every use of a kept
// copy, so a file rewritten an instant ago is read again: a timestamp could
// not tell two saves within its resolution apart, a notification can. When
// the kernel's queue of notifications overflows, every kept copy is dropped.
// A folder that cannot be watched (missing, or no watch left) keeps nothing:
// its files are read afresh every time.
//
// Safe from many threads at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnel::file_cache {

// A number that moves whenever anything in one of the folders (or the folder
// itself) changes, once the notifications so far have been read; nothing when
// a folder cannot be watched. Starts watching folders it has not seen.
[[nodiscard]] std::optional<std::uint64_t> version(const std::vector<std::filesystem::path>& folders);

// The folders whose changes can change these files: each file's own folder
// and, for a file that is a symbolic link, the folder of what it points to.
[[nodiscard]] std::vector<std::filesystem::path> folders_of(const std::vector<std::filesystem::path>& files);

// The whole file as bytes, as read_file gives it, kept while its folders are
// unchanged. Fails like read_file; a failure is never kept.
[[nodiscard]] std::shared_ptr<const std::string> read(const std::filesystem::path& file);

// One value made from files, kept while nothing changes in the folders of
// those files (and in the folders named beside them).
template <typename Value>
class Kept {
public:
    // The value `make` gives, made again only when something changed in
    // `folders`, or in the folders of `files`, since it was last made. A
    // failure of `make` is passed on and nothing is kept.
    std::shared_ptr<const Value> get(const std::vector<std::filesystem::path>& folders,
                                     const std::vector<std::filesystem::path>& files,
                                     const std::function<Value()>& make) {
        {
            std::lock_guard lock(mutex_);
            if (value_ && made_with_ && version(watched_) == made_with_) return value_;
        }
        std::vector<std::filesystem::path> watched = folders;
        for (auto& folder : folders_of(files)) watched.push_back(std::move(folder));
        // Read before the files are: a change while they are read moves it again.
        const std::optional<std::uint64_t> before = version(watched);
        auto made = std::make_shared<const Value>(make());
        std::lock_guard lock(mutex_);
        value_ = made;
        watched_ = std::move(watched);
        made_with_ = before;
        return made;
    }

    // Forgets the kept value.
    void clear() {
        std::lock_guard lock(mutex_);
        value_.reset();
        made_with_.reset();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const Value> value_;
    std::vector<std::filesystem::path> watched_;
    std::optional<std::uint64_t> made_with_;
};

// Counts of the notifications read, for tests.
struct Counts {
    std::uint64_t events = 0;
    std::uint64_t overflows = 0;
};
[[nodiscard]] Counts counts();

// As if the kernel's queue had overflowed: every kept copy is made again.
// For tests.
void _drop_everything();

}  // namespace varnel::file_cache
