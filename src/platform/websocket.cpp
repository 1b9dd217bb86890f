// Beast's WebSocket stream, driven through its asynchronous operations on a
// private io_context that each call runs for a bounded time: that gives every
// step a deadline and lets a pending read wait across calls without being
// cancelled (a cancelled WebSocket read leaves the stream unusable).
#include "platform/websocket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <variant>

namespace varnel {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// The longest single run of the io_context, so cancelled() and the deadline are checked about ten
// times a second.
constexpr auto SLICE = std::chrono::milliseconds(100);
// Passed to read_message_max: an incoming message larger than 8 MiB fails the read.
constexpr std::size_t MESSAGE_LIMIT = 8 * 1024 * 1024;

struct Address {
    bool secure = false;
    std::string host;
    std::string port;
    std::string target;
};

Address parse_address(std::string_view url) {
    Address address;
    if (url.starts_with("wss://")) {
        address.secure = true;
        url.remove_prefix(6);
    } else if (url.starts_with("ws://")) {
        url.remove_prefix(5);
    } else {
        throw std::invalid_argument("A WebSocket address starts with ws:// or wss://.");
    }
    const std::size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    address.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    std::size_t colon = authority.rfind(':');
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) throw std::invalid_argument("The WebSocket address has a broken host.");
        colon = authority.find(':', close);
        address.host = std::string(authority.substr(1, close - 1));
    } else {
        address.host = std::string(authority.substr(0, colon));
    }
    address.port = colon == std::string_view::npos ? (address.secure ? "443" : "80")
                                                   : std::string(authority.substr(colon + 1));
    if (address.host.empty() || address.port.empty()) {
        throw std::invalid_argument("The WebSocket address has no host.");
    }
    return address;
}

using PlainStream = websocket::stream<beast::tcp_stream>;
using SecureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

struct WebSocket::Impl {
    Address address;
    std::function<bool()> cancelled;
    net::io_context io;
    ssl::context tls{ssl::context::tls_client};
    // Holds monostate until connect() has resolved the host.
    std::variant<std::monostate, PlainStream, SecureStream> stream;
    beast::flat_buffer buffer;
    bool reading = false;  // a read is pending, possibly from an earlier call
    // read_done and read_error are set by the read handler. That handler captures the Impl itself,
    // so a read started in one next() call can finish in a later one.
    bool read_done = false;
    beast::error_code read_error;
    // Set by abort(); from then on send and next throw at once.
    bool broken = false;

    [[nodiscard]] std::string host_text() const { return address.host; }

    template <class Fn>
    decltype(auto) with_stream(Fn&& fn) {
        // Used only once connect has emplaced a stream; on monostate std::get throws
        // std::bad_variant_access.
        if (auto* plain = std::get_if<PlainStream>(&stream)) return fn(*plain);
        return fn(std::get<SecureStream>(stream));
    }

    // Closes the socket and runs the handlers that this makes ready. It
    // never waits for a pending timer (the stream's own handshake timer
    // would hold a stop request for its whole length); those handlers go
    // with the io_context.
    void abort() {
        broken = true;
        if (std::holds_alternative<std::monostate>(stream)) return;
        with_stream([](auto& ws) {
            beast::error_code ignored;
            beast::get_lowest_layer(ws).cancel();
            beast::get_lowest_layer(ws).socket().close(ignored);
        });
        // restart() is needed because an earlier run may have left the io_context stopped. poll()
        // runs only the handlers already ready, such as those the close completes with an error.
        io.restart();
        io.poll();
    }

    // Runs the io_context until `done` or the deadline; a passed deadline or
    // a cancellation closes the connection and throws.
    void run_until(const bool& done, Clock::time_point deadline, std::string_view failing) {
        // done is a flag that the pending handler sets from inside io.run_for, so the loop ends as
        // soon as that handler runs.
        while (!done) {
            if (cancelled && cancelled()) {
                abort();
                throw std::runtime_error(std::string(failing) + host_text() + ": it was stopped.");
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                abort();
                throw std::runtime_error(std::string(failing) + host_text() + ": it did not answer in time.");
            }
            // run_for stops the io_context when it runs out of work, and a stopped io_context
            // returns at once until it is restarted.
            io.restart();
            io.run_for(std::min<Clock::duration>(deadline - now, SLICE));
        }
    }

    void check(const beast::error_code& error, std::string_view failing) {
        if (!error) return;
        abort();
        throw std::runtime_error(std::string(failing) + host_text() + ": " + error.message() + ".");
    }

    void connect(Clock::time_point deadline) {
        static constexpr std::string_view FAILING = "Could not reach ";
        tcp::resolver resolver(io);
        tcp::resolver::results_type endpoints;
        beast::error_code error;
        bool done = false;
        resolver.async_resolve(address.host, address.port,
                               [&](const beast::error_code& e, tcp::resolver::results_type results) {
                                   error = e;
                                   endpoints = std::move(results);
                                   done = true;
                               });
        try {
            run_until(done, deadline, FAILING);
        } catch (...) {
            resolver.cancel();
            io.restart();
            io.run();
            throw;
        }
        // No stream exists yet, so there is no socket to close.
        if (error) throw std::runtime_error(std::string(FAILING) + host_text() + ": " + error.message() + ".");

        if (address.secure) {
            // Certificates are checked against the system's default trust store, and the host name
            // against the certificate further on.
            tls.set_default_verify_paths();
            tls.set_verify_mode(ssl::verify_peer);
            stream.emplace<SecureStream>(io, tls);
        } else {
            stream.emplace<PlainStream>(io);
        }
        with_stream([&](auto& ws) {
            done = false;
            // async_connect tries each resolved endpoint in turn until one accepts.
            beast::get_lowest_layer(ws).async_connect(endpoints, [&](const beast::error_code& e, const tcp::endpoint&) {
                error = e;
                done = true;
            });
            run_until(done, deadline, FAILING);
            check(error, FAILING);

            if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, SecureStream>) {
                auto& tls_stream = ws.next_layer();
                // The server name for the certificate and for servers that host many names.
                if (!::SSL_set_tlsext_host_name(tls_stream.native_handle(), address.host.c_str())) {
                    abort();
                    throw std::runtime_error(std::string(FAILING) + host_text() + ": the TLS setup failed.");
                }
                tls_stream.set_verify_callback(ssl::host_name_verification(address.host));
                done = false;
                tls_stream.async_handshake(ssl::stream_base::client, [&](const beast::error_code& e) {
                    error = e;
                    done = true;
                });
                run_until(done, deadline, FAILING);
                check(error, FAILING);
            }

            // The stream's own handshake timer never outlasts the caller's limit.
            auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
            // The handshake timer gets the time remaining, and at least 1 ms: with 30 ms of the
            // caller's limit left, it is 30 ms.
            timeouts.handshake_timeout = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
            ws.set_option(timeouts);
            ws.read_message_max(MESSAGE_LIMIT);
            const bool default_port = address.port == (address.secure ? "443" : "80");
            const std::string host_header = default_port ? address.host : address.host + ":" + address.port;
            done = false;
            ws.async_handshake(host_header, address.target, [&](const beast::error_code& e) {
                error = e;
                done = true;
            });
            run_until(done, deadline, FAILING);
            check(error, FAILING);
            // Outgoing messages go out as text frames.
            ws.text(true);
        });
    }
};

WebSocket::WebSocket(std::string_view url, std::chrono::milliseconds limit, std::function<bool()> cancelled)
    : impl_(std::make_unique<Impl>()) {
    impl_->address = parse_address(url);
    impl_->cancelled = std::move(cancelled);
    // One deadline covers resolving, connecting, the TLS handshake and the WebSocket handshake
    // together.
    impl_->connect(Clock::now() + limit);
}

WebSocket::~WebSocket() {
    // A broken connection has already been closed by abort().
    if (impl_ && !impl_->broken) impl_->abort();
}

void WebSocket::send(std::string_view text, std::chrono::milliseconds limit) {
    static constexpr std::string_view FAILING = "The connection to ";
    if (impl_->broken) throw std::runtime_error(std::string(FAILING) + impl_->host_text() + " ended.");
    // The message is copied because async_write reads from the buffer until its handler runs.
    // run_until holds the call here until then, or until it aborts.
    const std::string message(text);
    bool done = false;
    beast::error_code error;
    impl_->with_stream([&](auto& ws) {
        ws.async_write(net::buffer(message), [&](const beast::error_code& e, std::size_t) {
            error = e;
            done = true;
        });
    });
    // A pending read may complete meanwhile; next() then finds it done.
    impl_->run_until(done, Clock::now() + limit, "The connection to ");
    // Errors reported by the write handler end up here. The connection is aborted first, so later
    // calls throw "ended.".
    if (error) {
        impl_->abort();
        throw std::runtime_error(std::string(FAILING) + impl_->host_text() + " ended: " + error.message() + ".");
    }
}

std::optional<std::string> WebSocket::next(std::chrono::milliseconds wait) {
    static constexpr std::string_view FAILING = "The connection to ";
    Impl& impl = *impl_;
    if (impl.broken) throw std::runtime_error(std::string(FAILING) + impl.host_text() + " ended.");
    // A read still pending from a call that timed out is reused, not started a second time.
    if (!impl.reading) {
        impl.reading = true;
        impl.read_done = false;
        impl.with_stream([&](auto& ws) {
            ws.async_read(impl.buffer, [&impl](const beast::error_code& e, std::size_t) {
                impl.read_error = e;
                impl.read_done = true;
            });
        });
    }
    const auto deadline = Clock::now() + wait;
    while (!impl.read_done) {
        const auto now = Clock::now();
        // Timing out returns nothing and leaves the read pending with the stream open; cancelled()
        // is not asked while waiting here.
        if (now >= deadline) return std::nullopt;
        impl.io.restart();
        impl.io.run_for(std::min<Clock::duration>(deadline - now, SLICE));
    }
    impl.reading = false;
    if (impl.read_error) {
        const std::string what = impl.read_error.message();
        impl.abort();
        throw std::runtime_error(std::string(FAILING) + impl.host_text() + " ended: " + what + ".");
    }
    std::string text = beast::buffers_to_string(impl.buffer.data());
    // The buffer is emptied so the next read starts with nothing left from this message.
    impl.buffer.consume(impl.buffer.size());
    return text;
}

}  // namespace varnel
