#pragma once
// Shared by the fuzz targets: a private home folder, a scripted transport and
// the checks that turn a broken promise into a crash libFuzzer reports.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/json_text.h"

namespace varnel::fuzzing {

inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz: %s\n", what);
        std::abort();
    }
}

// A failure the person may see: a sentence of ours, never the JSON library's
// own text ("[json.exception..."). A sentence of ours may quote the answer,
// so only its start tells.
inline void require_sentence(std::string_view message) {
    require(!message.empty() && message.front() != '[', "a failure without a sentence of our own");
}

// Points HOME at a fresh folder (in memory where the machine has /dev/shm),
// before anything asks for the home folder.
inline void use_private_home() {
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string dir = (base / "varnel-fuzz-XXXXXX").string();
    require(::mkdtemp(dir.data()) != nullptr, "no temporary folder");
    ::setenv("HOME", dir.c_str(), 1);
}

// Answers every request with one status and body while it lives.
class FixedAnswer {
public:
    FixedAnswer(long status, std::string body)
        : scope_([status, body = std::move(body)](const HttpRequest&) { return HttpResponse{status, body}; }) {}

private:
    ScopedTransport scope_;
};

}  // namespace varnel::fuzzing
