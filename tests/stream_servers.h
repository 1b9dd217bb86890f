#pragma once
// Local stand-ins for the exchange's price stream, for the watcher's tests.
// Built in a file of their own, so the WebSocket library is compiled once
// for the tests and not in every test that needs a stream.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varnel::testing {

// The first connection gets one allMids message (BTC 96000.0) and is dropped
// without a closing handshake; the second gets allMids messages (BTC
// 94000.0) every 100 ms until the stream is destroyed.
class LocalStream {
public:
    LocalStream();
    ~LocalStream();
    [[nodiscard]] std::uint16_t port() const;
    // The first message of each connection, as received.
    [[nodiscard]] std::vector<std::string> subscriptions() const;
    [[nodiscard]] bool second_connected() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A stream that stays connected and sends the same allMids message, or the
// alternation of two, every 50 ms: a stream that tells nothing new while
// seeming to flow, or one that seems to move. Counts its connections.
class RepeatingStream {
public:
    // `mids` and `other` are allMids records ({"ETH": "3100.0"}); without
    // `other` every message is `mids`.
    explicit RepeatingStream(std::string mids, std::string other = "");
    ~RepeatingStream();
    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] int connections() const;
    // Waits until `count` clients have connected, at most `limit`.
    [[nodiscard]] bool await_connections(int count, std::chrono::milliseconds limit) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

enum class Failure { not_found, too_many, unavailable, reset, silent, garbage };

// A stream server that fails every connection the same way: 404, 429, 503
// with a page and no length, a reset, silence, or frames that are not JSON.
class FailingStream {
public:
    explicit FailingStream(Failure failure);
    ~FailingStream();
    [[nodiscard]] std::uint16_t port() const;
    // Waits until a client has connected, at most `limit`.
    [[nodiscard]] bool await_connection(std::chrono::milliseconds limit) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Points the exchange's addresses at a local server for one scope.
class ExchangeUrl {
public:
    explicit ExchangeUrl(const std::string& url);
    ~ExchangeUrl();
    ExchangeUrl(const ExchangeUrl&) = delete;
    ExchangeUrl& operator=(const ExchangeUrl&) = delete;
};

}  // namespace varnel::testing
