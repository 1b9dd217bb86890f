// One connection's buffers and the sending of its answer: the parts of a
// connection that do not depend on the thread it is on.
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/detail/http_core.h"

namespace varnel::http_detail {

// Grows the buffer and keeps the bytes it holds; asking for no more than the current capacity does
// nothing. At MAP_FROM bytes or more it takes anonymous pages from mmap, below that a nothrow new.
// On failure it returns false and the old buffer stays as it was.
bool InBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return true;
    const bool map = capacity >= MAP_FROM;
    char* fresh = nullptr;
    if (map) {
        void* pages = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) return false;
        fresh = static_cast<char*>(pages);
    } else {
        fresh = new (std::nothrow) char[capacity];
        if (fresh == nullptr) return false;
    }
    if (size_ > 0) std::memcpy(fresh, data_, size_);
    // release() zeroes size_, so the count is saved first and restored after.
    const std::size_t size = size_;
    release();
    data_ = fresh;
    capacity_ = capacity;
    mapped_ = map;
    size_ = size;
    return true;
}

// Reads into the free space after the held bytes and retries when a signal interrupts. Returns 0
// when the peer has closed and -1 on any other error.
int InBuffer::receive(int fd) {
    for (;;) {
        const ssize_t n = ::recv(fd, data_ + size_, capacity_ - size_, 0);
        if (n >= 0) {
            size_ += static_cast<std::size_t>(n);
            return static_cast<int>(n);
        }
        if (errno != EINTR) return -1;
    }
}

// Frees with munmap or delete[] to match how reserve got the memory.
void InBuffer::release() {
    if (data_ != nullptr) {
        if (mapped_) {
            ::munmap(data_, capacity_);
        } else {
            delete[] data_;
        }
    }
    data_ = nullptr;
    capacity_ = size_ = 0;
    mapped_ = false;
}

// With no answer, only `answered` is cleared and the old out fields stay.
void Connection::set_answer(std::optional<Answer> answer) {
    answered = answer.has_value();
    if (!answered) return;
    out_head = _answer_head(*answer);
    out_body = std::move(answer->body);
    out_sent = 0;
}

// Head and body go out through one sendmsg, and out_sent counts across both. With a 100-byte head,
// a 50-byte body and out_sent 30, it sends 70 head bytes and the whole body. At out_sent 120 it
// sends 30 body bytes from offset 20. MSG_NOSIGNAL stops a closed peer from raising SIGPIPE.
Sent Connection::send_some() {
    const std::size_t total = out_head.size() + out_body.size();
    while (out_sent < total) {
        iovec parts[2];
        int count = 0;
        if (out_sent < out_head.size()) {
            parts[count++] = {out_head.data() + out_sent, out_head.size() - out_sent};
            parts[count++] = {out_body.data(), out_body.size()};
        } else {
            parts[count++] = {out_body.data() + (out_sent - out_head.size()), total - out_sent};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n >= 0) {
            out_sent += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Sent::partly;
        } else if (errno != EINTR) {
            return Sent::failed;
        }
    }
    return Sent::all;
}

// A stall longer than `stall` ends the sending. The half-close and the drain then read what the
// peer still sends, up to `drain`, so that unread input does not make the close reset the
// connection before the peer has read the answer.
void Connection::send_rest(std::chrono::milliseconds stall, std::chrono::milliseconds drain) {
    while (send_some() == Sent::partly) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) break;
    }
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    const auto until = Clock::now() + drain;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
}

}  // namespace varnel::http_detail
