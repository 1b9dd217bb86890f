/*
 * Loads libcurl with dlopen on first use and resolves each function into one Library table, kept
 * for the process's life. The first caller takes the mutex, fills a local table, copies it into
 * `kept` and only then sets `ready` with release ordering. Later callers see `ready` with acquire
 * ordering and skip the lock. Any failure throws before `ready` is set, so the next call starts
 * over.
 */
#include "platform/curl_loader.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

namespace varnel::curl {
namespace {

// The name of the library's current ABI, as the system's loader knows it.
constexpr const char* SONAME = "libcurl.so.4";

// Lets only one thread load at a time; `kept` is written only under it, before `ready` turns true.
std::mutex load_mutex;
Library kept;
std::atomic<bool> ready{false};

[[noreturn]] void fail(const std::string& cause) {
    throw std::runtime_error("The HTTP client library (libcurl) could not be loaded: " + cause + ".");
}

template <typename Function>
void take(void* handle, Function& slot, const char* name) {
    void* symbol = ::dlsym(handle, name);
    if (!symbol) fail(std::string("it has no ") + name);
    // The slot's type comes from decltype of the real declaration, so the cast gives each pointer
    // its exact signature.
    slot = reinterpret_cast<Function>(symbol);
}

}  // namespace

const Library& library() {
    if (ready.load(std::memory_order_acquire)) return kept;
    std::lock_guard lock(load_mutex);
    // Relaxed is enough here: any store seen was made under this same mutex.
    if (ready.load(std::memory_order_relaxed)) return kept;
    void* handle = ::dlopen(SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        fail(why ? why : "not found");
    }
    // Filled apart from `kept`, so a missing symbol midway leaves the published table untouched.
    Library loading{};
    take(handle, loading.global_init, "curl_global_init");
    take(handle, loading.easy_init, "curl_easy_init");
    take(handle, loading.easy_setopt, "curl_easy_setopt");
    take(handle, loading.easy_perform, "curl_easy_perform");
    take(handle, loading.easy_getinfo, "curl_easy_getinfo");
    take(handle, loading.easy_reset, "curl_easy_reset");
    take(handle, loading.easy_cleanup, "curl_easy_cleanup");
    take(handle, loading.easy_strerror, "curl_easy_strerror");
    take(handle, loading.share_init, "curl_share_init");
    take(handle, loading.share_setopt, "curl_share_setopt");
    take(handle, loading.share_cleanup, "curl_share_cleanup");
    take(handle, loading.slist_append, "curl_slist_append");
    take(handle, loading.slist_free_all, "curl_slist_free_all");
    take(handle, loading.url, "curl_url");
    take(handle, loading.url_set, "curl_url_set");
    take(handle, loading.url_get, "curl_url_get");
    take(handle, loading.url_cleanup, "curl_url_cleanup");
    take(handle, loading.free, "curl_free");
    // The handle stays open: the functions are used until the process ends.
    kept = loading;
    ready.store(true, std::memory_order_release);
    return kept;
}


}  // namespace varnel::curl
