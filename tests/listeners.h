#pragma once
// A listener at one port on both 127.0.0.1 and [::1] (when this computer has
// IPv6) that counts every byte it is sent: run by another user ("nobody", in
// a child process; only root can start it), or by this one, answering each
// request with a fixed reply.
#include <cstdint>
#include <memory>
#include <string>

namespace varnel::testing {

class CountingListener {
public:
    // As "nobody", reading and answering nothing.
    static CountingListener other_user();
    // As this user, in a thread, answering each request with `reply` (a
    // whole HTTP answer) and closing the connection.
    static CountingListener own(std::string reply);

    CountingListener(CountingListener&&) noexcept;
    ~CountingListener();

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] bool has_v6() const;
    // Stops it and gives how many bytes reached it in all; once.
    long stop();

private:
    struct Impl;
    explicit CountingListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::testing
