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

[[noreturn]] void fail(std::string_view doing, const fs::path& path, int error) {
    throw std::runtime_error("Could not " + std::string(doing) + " " + path.string() + ": " +
                             std::strerror(error) + ".");
}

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
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = (path.parent_path() / ("." + path.filename().string() + ".tmp-" +
                                      std::to_string(random())))
                   .string();
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

void make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder)) {
        fail("create the folder", folder, ec ? ec.value() : ENOTDIR);
    }
}

std::string read_file(const fs::path& path) {
    return read_file_tail(path, std::string::npos);
}

std::string read_file_tail(const fs::path& path, std::size_t count) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("read", path, errno);
    // Sized by the file's length when it has one (pipes and /proc files say 0).
    struct stat st{};
    off_t start = 0;
    std::string out;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        const auto size = static_cast<std::size_t>(st.st_size);
        if (count < size) start = static_cast<off_t>(size - count);
        out.reserve(std::min(count, size) + 1);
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
    }
    ::close(fd);
    if (out.size() > count) out.erase(0, out.size() - count);  // the file grew while it was read
    return out;
}

void replace_file(const fs::path& given_path, std::string_view bytes, std::optional<mode_t> mode) {
    fs::path path = given_path;
    std::error_code ec;
    if (fs::is_symlink(path, ec)) path = fs::weakly_canonical(path, ec);
    if (!mode) {
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    }
    std::string temp;
    const int fd = create_temp(path, mode.value_or(0666), temp);
    if (fd < 0) fail("write", path, errno);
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
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        fail("write", path, error);
    }
    // The rename is only durable once the folder itself is flushed.
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

void append_file(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) fail("write", path, errno);
    write_all(fd, bytes, path);
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        fail("write", path, error);
    }
    ::close(fd);
}

fs::path user_home() {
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
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found || !found->pw_dir) return std::nullopt;
        return fs::path(found->pw_dir);
    }
}

fs::path executable_folder() {
    std::error_code ec;
    const fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("Could not find where Varnel is installed: " + ec.message() + ".");
    return exe.parent_path();
}

}  // namespace varnel
