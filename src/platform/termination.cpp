#include "platform/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "platform/threads.h"

namespace varnel {
namespace {

// The write end of the pipe the handler wakes the finishing thread through;
// set once, before any handler can run.
int wake_fd = -1;

void on_signal(int) {
    const int saved = errno;  // a handler must leave errno as it found it
    const char byte = 1;
    (void)!::write(wake_fd, &byte, 1);
    errno = saved;
}

}  // namespace

void end_orderly_on_signal(std::function<void()> finish) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("Could not prepare for an orderly end.");
    // The handler never blocks, however many signals arrive.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    wake_fd = fds[1];
    std::thread([read_fd = fds[0], finish = std::move(finish)] {
        name_this_thread("orderly-end");
        char byte = 0;
        while (::read(read_fd, &byte, 1) < 0 && errno == EINTR) {
        }
        finish();
        ::_exit(0);
    }).detach();
    struct sigaction action{};
    action.sa_handler = on_signal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        if (::sigaction(signal, &action, nullptr) != 0) throw std::runtime_error("Could not prepare for an orderly end.");
    }
}

}  // namespace varnel
