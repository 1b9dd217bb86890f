#include "platform/http.h"

#include "platform/curl_loader.h"
#include "platform/detail/http_listener.h"
#include "platform/text.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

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

// A hostile or broken server must not be able to fill the memory.
constexpr std::size_t MAX_BODY_BYTES = 64u * 1024u * 1024u;
constexpr long MAX_CONNECT_MS = 10000;
// How long a listener at a loopback address may take to accept the
// connection before its owner, still unknown, counts as another user.
constexpr std::chrono::milliseconds OWNER_PATIENCE{2000};

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl::library().global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("The HTTP client library could not be started.");
        }
    });
}

// Longer than any host name or curl detail text (CURL_ERROR_SIZE): never cut.
constexpr std::size_t SHOWN_BYTES = 300;

// The host of a URL, for error texts; never the path, query or user part.
std::string host_of(const std::string& url) {
    const curl::Library& library = curl::library();
    std::unique_ptr<CURLU, decltype(library.url_cleanup)> parsed(library.url(), library.url_cleanup);
    char* host = nullptr;
    if (parsed && library.url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        library.url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        std::string out = printable(host, SHOWN_BYTES, '?');
        library.free(host);
        return out;
    }
    return "the server";
}

void require_header_safe(std::string_view text) {
    // A line break would start a header of its own (header injection).
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        throw std::invalid_argument("A request header holds a line break; nothing was sent.");
    }
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() {
        if (list) curl::library().slist_free_all(list);
    }
    void add(const std::string& line) {
        curl_slist* next = curl::library().slist_append(list, line.c_str());
        if (!next) throw std::runtime_error("Out of memory while preparing an HTTP request.");
        list = next;
    }
};

struct BodySink {
    std::string body;
    bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t bytes = size * count;
    if (bytes > MAX_BODY_BYTES - sink->body.size()) {
        sink->too_large = true;
        return 0;  // makes curl stop with a write error
    }
    sink->body.append(data, bytes);
    return bytes;
}

// A body handed out piece by piece. With no seek callback beside it, curl
// cannot rewind it, so it can never send it a second time by itself.
struct BodySource {
    std::string_view body;
    std::size_t offset = 0;
};

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* source = static_cast<BodySource*>(user);
    const std::size_t bytes = std::min(size * count, source->body.size() - source->offset);
    std::copy_n(source->body.data() + source->offset, bytes, buffer);
    source->offset += bytes;
    return bytes;
}

// curl's own detail text may quote parts of the request; it is dropped when it
// holds a header value or the body, so no key ever reaches an error text.
std::string safe_detail(const char* detail, const HttpRequest& request) {
    std::string_view text(detail);
    if (text.empty()) return "";
    for (const auto& [name, value] : request.headers) {
        if (value.size() >= 3 && text.find(value) != std::string_view::npos) return "";
    }
    if (request.body.size() >= 3 && text.find(request.body) != std::string_view::npos) return "";
    return printable(text, SHOWN_BYTES, '?');
}

// "20 seconds", "1 second", "0.3 seconds", without the locale.
std::string seconds_in_words(std::chrono::milliseconds timeout) {
    const double seconds = static_cast<double>(timeout.count()) / 1000.0;
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, seconds, std::chars_format::fixed).ptr;
    return std::string(digits, end) + (seconds == 1.0 ? " second" : " seconds");
}

// A time-out says who did not answer and what to do next; a request that must
// never arrive twice gets no "try again": its caller says what to check first.
std::string time_out_text(const HttpRequest& request) {
    const std::string host = host_of(request.url);
    std::string text = request.who.empty() ? host : request.who + " (" + host + ")";
    text += " did not answer within " + seconds_in_words(request.timeout) + ".";
    if (!request.send_once) text += " Check the internet connection and try again in a minute.";
    return text;
}

// Failures that come before any byte of the request is written.
bool before_sending(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return true;
        default:
            return false;
    }
}

// An easy handle and the sockets it opened, which live as long as it does.
struct PooledHandle {
    CURL* curl = nullptr;
    http_detail::HandleSockets sockets;
};

int note_socket(void* user, curl_socket_t fd, curlsocktype) {
    static_cast<http_detail::HandleSockets*>(user)->opened(fd);
    return CURL_SOCKOPT_OK;
}

// What one call's check of its connection found.
struct ConnectionCheck {
    const http_detail::HandleSockets* sockets = nullptr;
    std::chrono::milliseconds patience{0};
    std::optional<HttpForeignListener> refused;
};

// libcurl calls this on every request, on a new connection or a kept one,
// once it is connected (and TLS is set up) and before a byte of the request
// is written. Nothing may be thrown through libcurl.
int check_connection(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
    auto* check = static_cast<ConnectionCheck*>(user);
    try {
        const int fd = check->sockets->find(local_ip, local_port, peer_ip, peer_port);
        check->refused = http_detail::refusal(fd, peer_ip, peer_port, check->patience);
    } catch (const std::exception&) {
        check->refused = HttpForeignListener(peer_ip ? std::string(peer_ip) : "an unknown address", false);
    }
    return check->refused ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// Idle easy handles, each with the connections it keeps alive. A call takes
// one for itself and gives it back, so no connection ever serves two calls at
// once. (libcurl 7.88's shared connection cache is not safe across threads;
// a pool of handles is.) DNS answers and TLS sessions are shared between the
// handles through a share handle with a lock per kind of data.
class HandlePool {
public:
    static HandlePool& instance() {
        // Never destroyed: a detached call may still be running at exit.
        static HandlePool* const pool = new HandlePool();
        return *pool;
    }

    std::unique_ptr<PooledHandle> take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                // the most recently used one holds the warmest connections
                std::unique_ptr<PooledHandle> handle = std::move(idle_.back());
                idle_.pop_back();
                return handle;
            }
        }
        auto handle = std::make_unique<PooledHandle>();
        handle->curl = curl::library().easy_init();
        if (!handle->curl) throw std::runtime_error("The HTTP client could not be started.");
        if (share_) curl::library().easy_setopt(handle->curl, CURLOPT_SHARE, share_);
        return handle;
    }

    void give_back(std::unique_ptr<PooledHandle> handle) {
        // Drops the options, which point into the finished call's memory;
        // connections, TLS sessions and the share stay.
        curl::library().easy_reset(handle->curl);
        {
            std::lock_guard lock(mutex_);
            if (idle_.size() < MAX_IDLE_HANDLES) {
                idle_.push_back(std::move(handle));
                return;
            }
        }
        curl::library().easy_cleanup(handle->curl);
    }

private:
    static constexpr std::size_t MAX_IDLE_HANDLES = 8;

    HandlePool() {
        init_curl_once();
        share_ = curl::library().share_init();
        if (!share_) return;  // handles then keep their own DNS and TLS caches
        curl::library().share_setopt(share_, CURLSHOPT_LOCKFUNC, &lock_data);
        curl::library().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &unlock_data);
        curl::library().share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl::library().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl::library().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    static void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<HandlePool*>(user)->locks_[index_of(data)].lock();
    }
    static void unlock_data(CURL*, curl_lock_data data, void* user) {
        static_cast<HandlePool*>(user)->locks_[index_of(data)].unlock();
    }
    static std::size_t index_of(curl_lock_data data) {
        const auto i = static_cast<std::size_t>(data);
        return i < LOCK_KINDS ? i : 0;
    }

    static constexpr std::size_t LOCK_KINDS = CURL_LOCK_DATA_LAST;
    std::mutex mutex_;
    std::vector<std::unique_ptr<PooledHandle>> idle_;
    CURLSH* share_ = nullptr;
    std::mutex locks_[LOCK_KINDS];
};

// A pooled handle for the length of one call.
class Borrowed {
public:
    Borrowed() : handle_(HandlePool::instance().take()) {}
    ~Borrowed() { HandlePool::instance().give_back(std::move(handle_)); }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    CURL* get() const { return handle_->curl; }
    http_detail::HandleSockets& sockets() const { return handle_->sockets; }

private:
    std::unique_ptr<PooledHandle> handle_;
};

// One POST, or one GET when the request says so.
HttpResponse curl_send(const HttpRequest& request) {
    init_curl_once();
    const curl::Library& library = curl::library();
    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
        require_header_safe(name);
        require_header_safe(value);
        // "Name;" is curl's way of sending a header with an empty value.
        headers.add(value.empty() ? name + ";" : name + ": " + value);
    }
    headers.add("Expect:");  // no 100-continue pause before the body

    const long timeout_ms = std::max<long>(1, static_cast<long>(request.timeout.count()));
    char errors[CURL_ERROR_SIZE] = {0};
    BodySink sink;
    BodySource source{request.body};
    ConnectionCheck check;
    check.patience = std::min(OWNER_PATIENCE, std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout));
    // Taken last, given back (and cleared) first, while everything its
    // options point to still lives.
    Borrowed handle;
    CURL* h = handle.get();
    library.easy_setopt(h, CURLOPT_URL, request.url.c_str());
    library.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    library.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    library.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    library.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    library.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    library.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    library.easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    library.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, MAX_CONNECT_MS));
    library.easy_setopt(h, CURLOPT_USERAGENT, "varnel/0.1.0");
    library.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode
    library.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_BODY_BYTES));
    library.easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    if (request.method == "GET") {
        library.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        library.easy_setopt(h, CURLOPT_POST, 1L);
        if (request.send_once) {
            library.easy_setopt(h, CURLOPT_READFUNCTION, &read_body);
            library.easy_setopt(h, CURLOPT_READDATA, &source);
        } else {
            library.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        }
        library.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    library.easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    library.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    library.easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
    library.easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &note_socket);
    library.easy_setopt(h, CURLOPT_SOCKOPTDATA, &handle.sockets());
    check.sockets = &handle.sockets();
    library.easy_setopt(h, CURLOPT_PREREQDATA, &check);
    if (library.easy_setopt(h, CURLOPT_PREREQFUNCTION, &check_connection) != CURLE_OK) {
        // Without the hook a listener at a loopback address could not be
        // checked before the request goes to it.
        throw HttpNotSent("The HTTP client library (libcurl) is older than 7.80, so Varnel cannot check who listens at "
                          "an address of this computer; nothing was sent to " + host_of(request.url) + ".");
    }

    const CURLcode code = library.easy_perform(h);
    if (check.refused) throw *check.refused;
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        throw std::runtime_error("The answer from " + host_of(request.url) + " is larger than 64 MiB.");
    }
    if (code != CURLE_OK) {
        std::string text;
        if (code == CURLE_OPERATION_TIMEDOUT) {
            text = time_out_text(request);
        } else {
            text = "Could not reach " + host_of(request.url) + ": " + library.easy_strerror(code);
            const std::string detail = safe_detail(errors, request);
            if (!detail.empty()) text += " (" + detail + ")";
        }
        if (before_sending(code)) throw HttpNotSent(text);
        throw HttpNoAnswer(text);
    }
    HttpResponse response;
    library.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(sink.body);
    return response;
}

}  // namespace

HttpResponse curl_transport(const HttpRequest& request) { return curl_send(request); }

HttpResponse http_post(const HttpRequest& request) {
    if (request.method != "POST") {
        HttpRequest post = request;
        post.method = "POST";
        return http_post(post);
    }
    HttpTransport transport;
    {
        std::lock_guard lock(transport_mutex());
        transport = transport_override();
    }
    return transport ? transport(request) : curl_send(request);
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

HttpResponse http_get(HttpRequest request) {
    request.method = "GET";
    request.body.clear();
    HttpTransport transport;
    {
        std::lock_guard lock(transport_mutex());
        transport = transport_override();
    }
    return transport ? transport(request) : curl_send(request);
}

}  // namespace varnel
