#pragma once
// The page files: the three files of the install folder's web folder, by the
// exact paths that serve them. They are served without the desk lock,
// read anew at every request.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::server {

// The page files: the install folder's web folder.
[[nodiscard]] std::filesystem::path WEB();

struct PageFile {
    std::string_view path;          // the request path, exactly
    std::string_view file;          // in the web folder
    std::string_view content_type;
};

// The page file served at this path, or nullptr.
[[nodiscard]] const PageFile* page_file(std::string_view path);

// The headers every page file is sent with: the page is this service's own
// and talks to it alone.
[[nodiscard]] const std::vector<std::pair<std::string, std::string>>& PAGE_HEADERS();

}  // namespace varnel::server
