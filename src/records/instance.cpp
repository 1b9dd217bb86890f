#include "records/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/files.h"
#include "platform/text.h"
#include "records/home.h"
#include "records/store.h"

namespace varnel::instance {

std::filesystem::path lock_file() { return store::HOME() / "varnel.lock"; }
std::filesystem::path address_file() { return store::HOME() / "varnel.address"; }

std::optional<std::string> running_address() {
    std::string address;
    try {
        address = read_file(address_file());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Only a plain service address is taken: the file is ours, but a person
    // may have edited it.
    const bool plain = !address.empty() && address.size() < 100 && address.rfind("http://127.0.0.1:", 0) == 0 &&
                       address.size() > 17 && address.find_first_not_of("0123456789", 17) == std::string::npos;
    if (!plain) return std::nullopt;
    return address;
}

void hold() {
    make_private_folder(store::HOME());
    // The folder first: in a folder another user may change, the lock's name
    // could lead anywhere, and root would create what it leads to.
    const home::Finding folder = home::folder_check();
    if (folder.status == "fail") throw std::runtime_error(folder.text);
    const std::filesystem::path path = lock_file();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0 && errno == ELOOP) {
        throw std::runtime_error(path.string() + " is a symbolic link; Varnel will not follow it. Remove it, then "
                                 "start Varnel again: rm " + home::_shell_word(path.string()));
    }
    if (fd < 0) {
        throw std::runtime_error("Could not open " + path.string() + ": " + std::strerror(errno) + ".");
    }
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return;  // held until the process ends: the descriptor stays open
    const int error = errno;
    ::close(fd);
    if (error != EWOULDBLOCK) {
        throw std::runtime_error("Could not lock " + path.string() + ": " + std::strerror(error) + ".");
    }
    const std::optional<std::string> address = running_address();
    if (!address) throw std::runtime_error("Varnel is already running.");
    throw std::runtime_error("Varnel is already running at " + *address + ".");
}

void publish(std::string_view address) { replace_file(address_file(), address, 0600); }

}  // namespace varnel::instance
