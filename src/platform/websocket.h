#pragma once
// A WebSocket client for text messages: wss:// over TLS (certificates and the
// host name verified against the system store) or plain ws://. Blocking
// calls with bounds, for one thread at a time: a connection is not safe to
// share between threads.
//
// Failures are std::runtime_error with a sentence that names the host:
//   "Could not reach {host}: {what}."           (connect, TLS, handshake)
//   "The connection to {host} ended: {what}."   (send, next)
//   "Could not reach {host}: it did not answer in time."
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

class WebSocket {
public:
    // Connects to a ws:// or wss:// address (host, optional port, path) and
    // completes the opening handshake within `limit`. `cancelled`, when
    // given, is asked a few times a second and ends the attempt early (the
    // failure then reads "... it was stopped."). An address of another
    // scheme throws std::invalid_argument.
    WebSocket(std::string_view url, std::chrono::milliseconds limit, std::function<bool()> cancelled = {});
    // Closes the connection without waiting for the other side.
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Sends one text message within `limit`.
    void send(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // The next text message, waiting at most `wait`; nothing when none came
    // in that time (the connection stays usable). Throws when the
    // connection closed or failed.
    [[nodiscard]] std::optional<std::string> next(std::chrono::milliseconds wait);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnel
