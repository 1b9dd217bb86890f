// The price feed polls every 2 seconds whenever the stream is not
// delivering, whatever way the stream fails: a table of failing local
// stream servers, each counting the polls the feed makes meanwhile.
#include "watch_feed.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "market.h"

namespace varnel {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

enum class Failure { not_found, too_many, unavailable, reset, silent, garbage };

// A local stream server that fails every connection the same way.
class FailingStream {
public:
    explicit FailingStream(Failure failure)
        : failure_(failure), acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~FailingStream() {
        stop_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes a waiting accept
        thread_.join();
    }
    [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    void answer(tcp::socket& socket, const std::string& head) {
        char buffer[4096];
        (void)::recv(socket.native_handle(), buffer, sizeof buffer, 0);
        (void)::send(socket.native_handle(), head.data(), head.size(), MSG_NOSIGNAL);
    }

    void serve() {
        std::vector<tcp::socket> kept;  // left open: the client decides when to give up
        try {
            while (!stop_) {
                tcp::socket socket(io_);
                acceptor_.accept(socket);
                switch (failure_) {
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
                        const linger abrupt{1, 0};
                        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
                        socket.close();
                        continue;
                    }
                    case Failure::silent:
                        break;
                    case Failure::garbage: {
                        websocket::stream<tcp::socket> ws(std::move(socket));
                        ws.accept();
                        ws.text(true);
                        try {
                            while (!stop_) {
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

    const Failure failure_;
    net::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

class ExchangeUrl {
public:
    explicit ExchangeUrl(const std::string& url) { ::setenv("VARNEL_EXCHANGE_URL", url.c_str(), 1); }
    ~ExchangeUrl() { ::unsetenv("VARNEL_EXCHANGE_URL"); }
};

// The times of the feed's polls.
struct Reads {
    std::mutex mutex;
    std::condition_variable grew;
    std::vector<SteadyClock::time_point> at;
};

TEST(WatchFeed, PollsEveryTwoSecondsWhileTheStreamFailsInAnyWay) {
    const std::vector<std::pair<const char*, Failure>> table = {
        {"404", Failure::not_found},  {"429", Failure::too_many}, {"503", Failure::unavailable},
        {"reset", Failure::reset},    {"silent", Failure::silent}, {"garbage frames", Failure::garbage},
    };
    constexpr std::size_t WANTED = 4;  // the first poll and three more
    for (const auto& [name, failure] : table) {
        SCOPED_TRACE(name);
        FailingStream server(failure);
        const ExchangeUrl local("http://127.0.0.1:" + std::to_string(server.port()));
        Reads reads;
        watcher::FeedHooks hooks;
        hooks.take = [](const Json&, watcher::Source) {};
        hooks.read = [&reads] {
            std::lock_guard lock(reads.mutex);
            reads.at.push_back(SteadyClock::now());
            reads.grew.notify_all();
            return Json::object({{"BTC", "95000.0"}});
        };
        hooks.note = [](const std::string&, const std::string&, std::string) {};
        hooks.clear_note = [](const std::string&) {};
        hooks.ended = [] {};
        const auto started = SteadyClock::now();
        std::vector<SteadyClock::time_point> seen;
        {
            watcher::PriceFeed feed("testnet", true, hooks);
            std::unique_lock lock(reads.mutex);
            ASSERT_TRUE(reads.grew.wait_for(lock, 120s, [&] { return reads.at.size() >= WANTED; }));
            seen = reads.at;
        }
        // Each 2.5-second window from the start holds a poll.
        auto previous = started;
        for (std::size_t i = 0; i < WANTED; ++i) {
            EXPECT_LE(seen[i] - previous, 2500ms) << "poll " << i;
            previous = seen[i];
        }
    }
}

}  // namespace
}  // namespace varnel
