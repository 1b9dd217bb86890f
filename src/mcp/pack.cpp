#include "mcp/pack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "platform/files.h"
#include "records/home.h"

namespace varnel::pack {
namespace fs = std::filesystem;
namespace {

Json tool(std::string_view name, std::string_view description, std::string_view parameter,
          std::string_view parameter_text) {
    Json parameters = Json::object();
    parameters[std::string(parameter)] = std::string(parameter_text);
    Json entry = Json::object();
    entry["name"] = std::string(name);
    entry["description"] = std::string(description);
    entry["parameters"] = std::move(parameters);
    return entry;
}

// The folder as the person wrote it, for messages: a JSON string literal, so
// that white space at the ends and odd characters show.
std::string named(std::string_view folder) { return json_quote(folder); }

// "~" and "~user" at the start become that home folder.
fs::path expand_home(std::string_view folder) {
    if (folder.empty()) return ".";
    if (!folder.starts_with('~')) return fs::path(std::string(folder));
    const std::size_t slash = folder.find('/');
    const std::string user(folder.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
    fs::path home;
    if (user.empty()) {
        home = user_home();
    } else if (const auto found = home_of_user(user)) {
        home = *found;
    } else {
        throw std::runtime_error("The folder " + named(folder) + " starts with ~" + user +
                                 ", but there is no user named " + user + " on this computer.");
    }
    if (slash == std::string_view::npos) return home;
    std::string rest(folder.substr(slash));
    while (rest.starts_with('/')) rest.erase(0, 1);
    return rest.empty() ? home : home / rest;
}

// Absolute, with "." and ".." and the links of the existing part resolved.
fs::path resolve(std::string_view folder, const fs::path& expanded) {
    std::error_code ec;
    fs::path absolute = fs::absolute(expanded, ec);
    if (!ec) absolute = fs::weakly_canonical(absolute, ec);
    if (ec) {
        throw std::runtime_error("Could not find the folder " + named(folder) + ": " + ec.message() + ".");
    }
    // "x/" resolves to "x/": the folder itself is meant.
    while (!absolute.has_filename() && absolute != absolute.root_path()) absolute = absolute.parent_path();
    return absolute;
}

// The nearest part of the path that exists must be a folder, or nothing can
// be created below it.
void require_folder_or_nothing(std::string_view folder, const fs::path& absolute) {
    for (fs::path part = absolute;; part = part.parent_path()) {
        std::error_code ec;
        const fs::file_status status = fs::status(part, ec);
        if (fs::exists(status)) {
            if (fs::is_directory(status)) return;
            if (part == absolute) {
                throw std::runtime_error("The folder " + named(folder) + " is a file (" + absolute.string() +
                                         "), not a folder. Nothing was written.");
            }
            throw std::runtime_error("The folder " + named(folder) + " cannot be made: " + part.string() +
                                     " is a file, not a folder. Nothing was written.");
        }
        if (part == part.parent_path()) return;
    }
}

// A folder on the way may be the system's (root's) or the user's own; others
// may write it only when it is sticky, so that no one else can move or
// replace what lies below. A link of another user on the way would let them
// choose where the pack goes.
void require_safe_way(std::string_view folder, const fs::path& lexical, const fs::path& absolute) {
    const uid_t user = ::geteuid();
    const auto trusted = [&](uid_t owner) { return owner == user || owner == 0; };
    fs::path prefix;
    for (const fs::path& part : lexical) {
        prefix /= part;
        struct stat st{};
        if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !trusted(st.st_uid)) {
            throw std::runtime_error("The folder " + named(folder) + " goes through " + prefix.string() +
                                     ", a symbolic link of another user of this computer. Nothing was written; "
                                     "choose a folder of your own.");
        }
    }
    for (fs::path above = absolute.parent_path();; above = above.parent_path()) {
        struct stat st{};
        if (::stat(above.c_str(), &st) == 0 &&
            (!trusted(st.st_uid) || ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0))) {
            throw std::runtime_error("The folder " + named(folder) + " lies in " + above.string() +
                                     ", which another user of this computer may change. Nothing was written; "
                                     "choose a folder of your own.");
        }
        if (above == above.parent_path()) return;
    }
}

// Another user who may change the folder could swap a name for a link between
// two writes, or read what is written; a folder of the user's own that
// others may write but that is sticky keeps the user's files the user's.
void require_own_folder(std::string_view folder, const fs::path& absolute) {
    struct stat st{};
    if (::lstat(absolute.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw std::runtime_error("The folder " + named(folder) + " (" + absolute.string() +
                                 ") could not be checked. Nothing was written.");
    }
    if (st.st_uid != ::geteuid()) {
        throw std::runtime_error("The folder " + named(folder) + " (" + absolute.string() +
                                 ") belongs to another user of this computer, who could change what Varnel writes "
                                 "there. Nothing was written; choose a folder of your own.");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        throw std::runtime_error("Other users of this computer can change the folder " + named(folder) + " (" +
                                 absolute.string() + "). Nothing was written; choose a folder of your own, or "
                                 "make this one yours alone: chmod go-w " + home::_shell_word(absolute.string()));
    }
}

}  // namespace

const Json& TOOLS() {
    static const Json tools = [] {
        Json list = Json::array();
        list.push_back(tool("read_market", "Read mark price, funding, and open interest for BTC, ETH, SOL, or HYPE.",
                            "coin", "BTC | ETH | SOL | HYPE"));
        list.push_back(tool("propose_trade",
                            "Turn a plain-English plan into a trade for the person to approve. Does not send an order.",
                            "text", "the plan"));
        Json record = Json::object();
        record["name"] = "Varnel";
        record["ticker"] = "$VARNEL";
        record["tools"] = std::move(list);
        return record;
    }();
    return tools;
}

std::string tools_text() { return dump_indented(TOOLS()) + "\n"; }

fs::path default_folder() { return user_home() / "Varnel" / "agent-pack"; }

fs::path export_pack(std::string_view folder) {
    if (folder.find('\0') != std::string_view::npos) {
        throw std::runtime_error("The folder " + named(folder) + " holds a NUL character, which no folder name can.");
    }
    const fs::path expanded = expand_home(folder);
    const fs::path absolute = resolve(folder, expanded);
    require_folder_or_nothing(folder, absolute);
    std::error_code ec;
    require_safe_way(folder, fs::absolute(expanded, ec), absolute);
    try {
        make_folder(absolute);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(e.what()) + " The agent pack was not written to " + named(folder) + ".");
    }
    require_own_folder(folder, absolute);
    // A link at one of the three names is replaced, never written through.
    replace_file_at_name(absolute / "SYSTEM.md", SYSTEM);
    replace_file_at_name(absolute / "tools.json", tools_text());
    replace_file_at_name(absolute / "README.md", README);
    return absolute;
}

}  // namespace varnel::pack
