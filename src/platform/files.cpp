/*
 * File-system helpers whose failures are std::runtime_error, with a sentence naming the action,
 * the path and the system's error text. Replacing a file writes a uniquely named temporary file
 * beside the target, flushes it, renames it over the target and flushes the folder, so the name
 * holds either the old bytes or the new ones. append_file instead truncates back to the old length
 * when a write or flush fails. Reading takes a whole file or only its last bytes. Temporaries left
 * by an interrupted replace can be swept by name, and home and install folders are found from
 * HOME, the password database or /proc.
 */
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace varnel {
namespace fs = std::filesystem;
namespace {

// Builds "Could not " + doing + " " + path + ": " + strerror's text + ".", for example "Could not
// read /x: " followed by the text for ENOENT.
[[noreturn]] void fail(std::string_view doing, const fs::path& path, int error) {
    throw std::runtime_error("Could not " + std::string(doing) + " " + path.string() + ": " +
                             std::strerror(error) + ".");
}

// Loops because write may take fewer bytes than given. On an error it closes fd before throwing,
// so a caller must not close it again, only remove its file.
void write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            fail("write", path, error);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Creates a fresh temporary file beside `path`. The kernel applies the umask
// to `mode`; no byte is in the file before its mode is set.
int create_temp(const fs::path& path, mode_t mode, std::string& temp) {
    std::random_device random;
    // O_EXCL never opens an existing file, so a taken name just tries another random one, up to
    // 100 times. Any other open error returns -1 at once, with errno left from open.
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = (path.parent_path() / ("." + path.filename().string() + ".tmp-" +
                                      std::to_string(random())))
                   .string();
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    // When all 100 names were taken, the failure is reported as EEXIST.
    errno = EEXIST;
    return -1;
}

// Writes a temporary file beside `path` and renames it over. The temporary
// file gets `mode`, else the old file's mode, else `new_mode`; the kernel
// applies the umask only to the last. With `follow`, a symbolic link at
// `path` is followed; without, the rename replaces the link itself.
void replace(const fs::path& given_path, std::string_view bytes, std::optional<mode_t> mode, mode_t new_mode,
             bool follow = true) {
    fs::path path = given_path;
    std::error_code ec;
    // With follow, a link is resolved first, so the temporary file and the rename land beside the
    // link's target and the link itself stays.
    if (follow && fs::is_symlink(path, ec)) path = fs::weakly_canonical(path, ec);
    if (!mode) {
        struct stat st{};
        // With follow, any file stat finds lends its permission bits. Without follow, only a
        // regular file at the name does, so a link or folder there lends nothing.
        if (follow ? ::stat(path.c_str(), &st) == 0 : ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            mode = st.st_mode & 07777;
        }
    }
    std::string temp;
    const int fd = create_temp(path, mode.value_or(new_mode), temp);
    if (fd < 0) fail("write", path, errno);
    // fchmod sets the mode exactly, untouched by the umask. It is skipped when no mode is known,
    // so new_mode stays under the umask: 0666 with umask 022 gives 0644.
    if (mode && ::fchmod(fd, *mode) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        fail("write", path, error);
    }
    try {
        write_all(fd, bytes, path);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // The descriptor is closed whether or not the flush worked.
    int error = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        fail("write", path, error);
    }
    // The temporary file sits in the same folder, so the rename swaps the name in one step. On
    // failure the temporary file is removed and the target is left as it was.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        fail("write", path, error);
    }
    // The rename is only durable once the folder itself is flushed.
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Flushing the folder is best effort: a failure to open or flush it is not reported.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

void make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // create_directories succeeds quietly when the folder exists. The is_directory check turns an
    // existing non-folder into ENOTDIR.
    if (ec || !fs::is_directory(folder)) {
        fail("create the folder", folder, ec ? ec.value() : ENOTDIR);
    }
}

void make_private_folder(const fs::path& folder) {
    if (folder.has_parent_path()) make_folder(folder.parent_path());
    // Only the last folder is asked for 0700, still under the umask, while make_folder makes the
    // parents with default modes. An existing folder is accepted with whatever mode it has.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("create the folder", folder, errno);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) fail("create the folder", folder, ENOTDIR);
}

std::string read_file(const fs::path& path) {
    return read_file_tail(path, std::string::npos);
}

// For a 100-byte file with count 30, start is 70 and expected is 30, so bytes 70 to 99 are read. A
// count of npos reads the whole file.
std::string read_file_tail(const fs::path& path, std::size_t count) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("read", path, errno);
    // Sized by the file's length when it has one (pipes and /proc files say 0).
    struct stat st{};
    off_t start = 0;
    std::string out;
    std::size_t expected = 0;  // 0: unknown, read to the end
    // A size of 0 leaves expected at 0, so reading goes on until read returns 0.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        const auto size = static_cast<std::size_t>(st.st_size);
        if (count < size) start = static_cast<off_t>(size - count);
        expected = std::min(count, size);
        out.reserve(expected + 1);
    }
    if (start > 0 && ::lseek(fd, start, SEEK_SET) < 0) {
        const int error = errno;
        ::close(fd);
        fail("read", path, error);
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            fail("read", path, error);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // For regular files, reading stops at the length seen at open, so a file still being
        // appended to does not keep it reading. Other kinds are read to their end.
        if (S_ISREG(st.st_mode) && expected > 0 && out.size() == expected) break;  // all it held when opened
    }
    ::close(fd);
    // Erasing from the front keeps the last count bytes. A count of npos never trims.
    if (out.size() > count) out.erase(0, out.size() - count);  // the file grew while it was read
    return out;
}

void replace_file(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode) {
    // A new file gets 0666 less the umask. An existing file keeps its own mode.
    replace(path, bytes, mode, 0666);
}

// The 0600 applies only when no file is there. An existing file keeps its own mode.
void replace_private_file(const fs::path& path, std::string_view bytes) { replace(path, bytes, std::nullopt, 0600); }

void replace_file_at_name(const fs::path& path, std::string_view bytes) {
    // A symbolic link at path is replaced by a regular file, and its target is left alone.
    replace(path, bytes, std::nullopt, 0666, false);
}

void append_file(const fs::path& path, std::string_view bytes) {
    // A missing file is created as 0600 less the umask. O_APPEND puts every write at the end.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail("write", path, errno);
    // The length before, so that a failed write can be taken back whole: a
    // full disk must not leave half an entry for the next one to follow.
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        fail("write", path, error);
    }
    const off_t before = st.st_size;
    int error = 0;
    for (std::string_view rest = bytes; !rest.empty() && error == 0;) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        // A write that takes zero bytes is treated as a full disk, so the loop cannot spin.
        if (n == 0) error = ENOSPC;
        if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (error != 0) {
        // Truncation is retried only on EINTR. Any other truncation failure is not reported; the
        // write's own error is thrown.
        while (::ftruncate(fd, before) != 0 && errno == EINTR) {
        }
        (void)::fsync(fd);
        ::close(fd);
        fail("write", path, error);
    }
    ::close(fd);
}

// ".NAME.tmp-DIGITS", as create_temp names them.
static bool is_temporary_name(std::string_view name) {
    // ".notes.tmp-8123" passes: the mark is at 6 and the digits are "8123". "..tmp-5" fails
    // because its mark is at 1, "x.tmp-5" lacks the leading dot, and ".a.tmp-" has no digits.
    const std::size_t mark = name.rfind(".tmp-");
    if (name.size() < 2 || name[0] != '.' || mark == std::string_view::npos || mark < 2) return false;
    const std::string_view digits = name.substr(mark + 5);
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

void remove_stale_temporaries(const fs::path& folder) {
    std::error_code ec;
    // An error while listing ends the sweep quietly, so a missing folder removes nothing.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code kind;
        // symlink_status does not follow links, so only regular files with temporary names are
        // removed. Removal errors are ignored.
        if (is_temporary_name(name) && it->symlink_status(kind).type() == fs::file_type::regular) {
            fs::remove(it->path(), kind);
        }
    }
}

fs::path user_home() {
    // A non-empty HOME wins. Otherwise the password database is asked, with a fixed 16 KiB buffer.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return found->pw_dir;
    }
    throw std::runtime_error("Could not find your home folder: set HOME.");
}

std::optional<fs::path> home_of_user(const std::string& name) {
    // Empty names and names holding a NUL are refused, since c_str would cut the name short.
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // On ERANGE the buffer doubles from 16 KiB up to 1 MiB. A further ERANGE at 1 MiB gives
        // nothing.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // An unknown user gives nothing too: error is 0 but found is null.
        if (error != 0 || !found || !found->pw_dir) return std::nullopt;
        return fs::path(found->pw_dir);
    }
}

fs::path executable_folder() {
    std::error_code ec;
    // Resolving /proc/self/exe names the running binary, and its parent is the folder holding it.
    const fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("Could not find where Varnel is installed: " + ec.message() + ".");
    return exe.parent_path();
}

}  // namespace varnel
