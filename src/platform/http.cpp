#include "platform/http.h"

#include <mutex>
#include <stdexcept>

namespace varnel {
namespace {

// The test seam: a replacement transport installed by ScopedTransport.
std::mutex& transport_mutex() {
    static std::mutex m;
    return m;
}
HttpTransport& transport_override() {
    static HttpTransport t;
    return t;
}

HttpResponse curl_post(const HttpRequest& request) {
    // TODO: libcurl transport.
    throw std::runtime_error("The HTTP client is not built yet: " + request.url);
}

}  // namespace

HttpResponse http_post(const HttpRequest& request) {
    HttpTransport transport;
    {
        std::lock_guard lock(transport_mutex());
        transport = transport_override();
    }
    return transport ? transport(request) : curl_post(request);
}

ScopedTransport::ScopedTransport(HttpTransport transport) {
    std::lock_guard lock(transport_mutex());
    previous_ = std::move(transport_override());
    transport_override() = std::move(transport);
}

ScopedTransport::~ScopedTransport() {
    std::lock_guard lock(transport_mutex());
    transport_override() = std::move(previous_);
}

}  // namespace varnel
