#include "stream_servers.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace varnel::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

}  // namespace

struct LocalStream::Impl {
    // Binding to port 0 lets the system choose the port, which port() reads back. The thread
    // starts only after the acceptor is open, so a client can connect as soon as the object
    // exists.
    Impl() : acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        thread = std::thread([this] { serve(); });
    }
    ~Impl() {
        // join returns once accept throws or the second connection's loop sees stop, which takes
        // at most one 100 ms sleep plus a write.
        stop = true;
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);  // wakes a waiting accept
        thread.join();
    }

    void serve() {
        try {
            // Connections are served one at a time, and the loop ends after the second.
            for (int connection = 1; connection <= 2 && !stop; ++connection) {
                tcp::socket socket(io);
                acceptor.accept(socket);
                websocket::stream<tcp::socket> ws(std::move(socket));
                ws.accept();
                beast::flat_buffer buffer;
                // The client's first message, its subscription, is recorded under the mutex so
                // subscriptions() can copy the list from the test thread.
                ws.read(buffer);
                {
                    std::lock_guard lock(mutex);
                    subscriptions.push_back(beast::buffers_to_string(buffer.data()));
                }
                ws.text(true);
                ws.write(net::buffer(std::string(R"({"channel": "subscriptionResponse", "data": {"method": "subscribe"}})")));
                // The first connection gets a 96000 price and then loses its socket, so a client
                // must reconnect to reach the second, whose prices read 94000.
                if (connection == 1) {
                    ws.write(net::buffer(std::string(R"({"channel": "allMids", "data": {"mids": {"BTC": "96000.0"}}})")));
                    ws.next_layer().close();  // dropped without a closing handshake
                    continue;
                }
                // Set before the feed loop, so second_connected() turns true once the second
                // client's subscription has been read and acknowledged.
                second_connected = true;
                while (!stop) {
                    ws.write(net::buffer(std::string(R"({"channel": "allMids", "data": {"mids": {"BTC": "94000.0"}}})")));
                    std::this_thread::sleep_for(100ms);
                }
            }
        } catch (const std::exception&) {
            // the test ended or the client went away
        }
    }

    net::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> second_connected{false};
    mutable std::mutex mutex;
    std::vector<std::string> subscriptions;
};

LocalStream::LocalStream() : impl_(std::make_unique<Impl>()) {}
LocalStream::~LocalStream() = default;
std::uint16_t LocalStream::port() const { return impl_->acceptor.local_endpoint().port(); }
// Returns a copy taken under the lock, so the caller can read it while the server thread appends.
std::vector<std::string> LocalStream::subscriptions() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->subscriptions;
}
bool LocalStream::second_connected() const { return impl_->second_connected; }

struct RepeatingStream::Impl {
    // mids and other are JSON object text spliced into each allMids message. They are set before
    // the thread starts, so the client threads read them without a lock.
    Impl(std::string mids, std::string other)
        : mids(std::move(mids)), other(std::move(other)),
          acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        thread = std::thread([this] { serve(); });
    }
    // Clients are joined only after the accepting thread, since that thread alone grows clients.
    // Each client loop ends on stop within one 50 ms sleep or on a failed write.
    ~Impl() {
        stop = true;
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);  // wakes a waiting accept
        thread.join();
        for (auto& client : clients) client.join();
    }

    void serve() {
        try {
            while (!stop) {
                tcp::socket socket(io);
                acceptor.accept(socket);
                {
                    std::lock_guard lock(mutex);
                    ++count;
                    connected.notify_all();
                }
                // Each client on its own thread: the one the feed left must not hold up the next.
                clients.emplace_back([this, socket = std::move(socket)]() mutable { send_to(std::move(socket)); });
            }
        } catch (const std::exception&) {
            // the test ended
        }
    }

    void send_to(tcp::socket socket) {
        try {
            websocket::stream<tcp::socket> ws(std::move(socket));
            ws.accept();
            beast::flat_buffer buffer;
            ws.read(buffer);  // the subscription
            ws.text(true);
            for (bool first = true; !stop; first = !first) {
                // With other empty every frame carries mids; otherwise frames alternate, mids
                // first. For mids {"BTC": "1"} the first frame is {"channel": "allMids", "data":
                // {"mids": {"BTC": "1"}}}.
                const std::string& sent = first || other.empty() ? mids : other;
                ws.write(net::buffer(R"({"channel": "allMids", "data": {"mids": )" + sent + "}}"));
                std::this_thread::sleep_for(50ms);
            }
        } catch (const std::exception&) {
            // the client went away
        }
    }

    const std::string mids;
    const std::string other;
    net::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
    std::vector<std::thread> clients;  // the accepting thread's alone until it is joined
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    mutable std::condition_variable connected;
    int count = 0;
};

RepeatingStream::RepeatingStream(std::string mids, std::string other)
    : impl_(std::make_unique<Impl>(std::move(mids), std::move(other))) {}
RepeatingStream::~RepeatingStream() = default;
std::uint16_t RepeatingStream::port() const { return impl_->acceptor.local_endpoint().port(); }
int RepeatingStream::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->count;
}
// Returns true once count reaches the requested number, or false if limit passes first; the
// predicate also covers a count already reached before the wait.
bool RepeatingStream::await_connections(int count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->connected.wait_for(lock, limit, [&] { return impl_->count >= count; });
}

struct FailingStream::Impl {
    explicit Impl(Failure failure)
        : failure(failure), acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        thread = std::thread([this] { serve(); });
    }
    ~Impl() {
        stop = true;
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);  // wakes a waiting accept
        thread.join();
    }

    // Reads one recv of up to 4096 bytes, taken as the client's request, then writes the raw
    // response head. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and both results are
    // ignored.
    static void answer(tcp::socket& socket, const std::string& head) {
        char buffer[4096];
        (void)::recv(socket.native_handle(), buffer, sizeof buffer, 0);
        (void)::send(socket.native_handle(), head.data(), head.size(), MSG_NOSIGNAL);
    }

    void serve() {
        std::vector<tcp::socket> kept;  // left open: the client decides when to give up
        try {
            while (!stop) {
                tcp::socket socket(io);
                acceptor.accept(socket);
                {
                    std::lock_guard lock(mutex);
                    ++connections;
                    connected.notify_all();
                }
                // Every connection gets the same failure. After the answer, not_found, too_many,
                // unavailable and silent sockets are kept open, while reset and garbage skip that
                // with continue.
                switch (failure) {
                    case Failure::not_found:
                        answer(socket, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                        break;
                    case Failure::too_many:
                        answer(socket, "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 60\r\nContent-Length: 0\r\n\r\n");
                        break;
                    case Failure::unavailable:  // a proxy's page with no length: read until the end
                        answer(socket, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\n\r\n<html>");
                        break;
                    case Failure::reset: {
                        // Linger on with a zero timeout makes close drop the connection with a
                        // reset instead of the normal closing exchange.
                        const linger abrupt{1, 0};
                        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
                        socket.close();
                        continue;
                    }
                    // Nothing is read or written; the socket is kept open, so the client sees only
                    // silence.
                    case Failure::silent:
                        break;
                    case Failure::garbage: {
                        // The upgrade is accepted but no subscription is read. Text frames that
                        // are not JSON follow every 50 ms, and while this loop runs no other
                        // connection is accepted.
                        websocket::stream<tcp::socket> ws(std::move(socket));
                        ws.accept();
                        ws.text(true);
                        try {
                            while (!stop) {
                                ws.write(net::buffer(std::string("\x01not json at all{{")));
                                std::this_thread::sleep_for(50ms);
                            }
                        } catch (const std::exception&) {
                        }
                        continue;
                    }
                }
                kept.push_back(std::move(socket));
            }
        } catch (const std::exception&) {
            // the test ended
        }
    }

    const Failure failure;
    net::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable connected;
    int connections = 0;
};

FailingStream::FailingStream(Failure failure) : impl_(std::make_unique<Impl>(failure)) {}
FailingStream::~FailingStream() = default;
std::uint16_t FailingStream::port() const { return impl_->acceptor.local_endpoint().port(); }
// True as soon as one connection has been accepted, false if limit passes with none.
bool FailingStream::await_connection(std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->connected.wait_for(lock, limit, [this] { return impl_->connections > 0; });
}

// Overwrites any existing value for the object's lifetime; the destructor removes the variable.
ExchangeUrl::ExchangeUrl(const std::string& url) { ::setenv("VARNEL_EXCHANGE_URL", url.c_str(), 1); }
ExchangeUrl::~ExchangeUrl() { ::unsetenv("VARNEL_EXCHANGE_URL"); }

}  // namespace varnel::testing
