#pragma once
// libcurl, loaded when the first outside call needs it rather than when the
// program starts: mapping libcurl and the libraries it brings (TLS, Kerberos,
// LDAP, ...) is most of a start's time, and the service answers the page long
// before anything is called outside. Only the HTTP client layer uses this.
#include <curl/curl.h>

namespace varnel::curl {

// The libcurl functions the HTTP client layer calls, with their own types.
struct Library {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_setopt) share_setopt;
    decltype(&::curl_share_cleanup) share_cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_free) free;
};

// libcurl, loaded at the first call and kept for the process's life. Throws
// std::runtime_error("The HTTP client library (libcurl) could not be loaded:
// {cause}.") when it is missing or lacks a function; the next call tries again.
// Safe from many threads.
[[nodiscard]] const Library& library();

}  // namespace varnel::curl
