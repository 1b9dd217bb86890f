// The service's life: bound once, serving on the calling thread or on a
// thread of its own until stopped, or for the rest of the process.
#include "service/server.h"

#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/threads.h"
#include "service/dispatch.h"

namespace varnel::server {

struct Service::Impl {
    HttpServer http;
    std::mutex joining;
    std::thread loop;

    Impl(std::uint16_t port, HttpServerOptions options) : http(port, std::move(options)) {}
};

Service::Service(std::uint16_t port, Options options) {
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    impl_ = std::make_shared<Impl>(port, dispatch_options(shared));
    // Nothing is served before run(), so every request sees the address.
    shared->address = address();
}

Service::~Service() {
    if (impl_) stop();
}

std::uint16_t Service::port() const { return impl_->http.port(); }

std::string Service::address() const { return "http://127.0.0.1:" + std::to_string(port()); }

void Service::run() {
    const std::shared_ptr<Impl> impl = impl_;  // whatever happens to this object meanwhile
    impl->http.run();
}

void Service::start() {
    impl_->loop = std::thread([impl = impl_] {
        name_this_thread("service-loop");
        impl->http.run();
    });
}

void Service::keep_serving() {
    std::thread([impl = impl_] {
        name_this_thread("service-loop");
        impl->http.run();
    }).detach();
    impl_.reset();
}

void Service::stop() {
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl) return;
    impl->http.stop();
    std::thread loop;
    {
        std::lock_guard lock(impl->joining);  // only one caller takes the thread to join it
        loop = std::move(impl->loop);
    }
    if (loop.joinable()) {
        if (loop.get_id() == std::this_thread::get_id()) {
            loop.detach();
        } else {
            loop.join();
        }
    }
}

HttpServerCounts Service::counts() const { return impl_->http.counts(); }

std::string background(int port) {
    // Worked out once, so that only a failure to bind moves on to the next port.
    const Options options;
    for (int candidate = port; candidate <= port + 19; ++candidate) {
        if (candidate < 0 || candidate > 65535) continue;
        try {
            Service service(static_cast<std::uint16_t>(candidate), options);
            std::string address = service.address();
            service.keep_serving();
            return address;
        } catch (const std::runtime_error&) {
        }
    }
    throw std::runtime_error("No free local port for Varnel");
}

}  // namespace varnel::server
