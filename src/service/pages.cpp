#include "service/pages.h"

#include "records/store.h"

namespace varnel::server {
namespace {

constexpr PageFile PAGE_FILES[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/styles.css", "styles.css", "text/css"},
    {"/app.js", "app.js", "text/javascript"},
};

}  // namespace

std::filesystem::path WEB() { return store::ROOT() / "web"; }

const PageFile* page_file(std::string_view path) {
    for (const PageFile& page : PAGE_FILES) {
        if (path == page.path) return &page;
    }
    return nullptr;
}

// The page files are only ever this service's own: they may run its own
// scripts and styles and talk to it alone, and no other site may frame them.
const std::vector<std::pair<std::string, std::string>>& PAGE_HEADERS() {
    static const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Security-Policy",
         "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
         "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
        {"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"},
    };
    return headers;
}

}  // namespace varnel::server
