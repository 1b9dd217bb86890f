// Every test process runs with a HOME of its own, so no test touches the
// person's real ~/.varnel and tests may run in parallel.
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

#include "platform/http.h"

int main(int argc, char** argv) {
    std::string dir = (std::filesystem::temp_directory_path() / "varnel-test-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return 1;
    ::setenv("HOME", dir.c_str(), 1);
    for (const char* name : {"XAI_API_KEY", "ANTHROPIC_API_KEY", "VARNEL_MODEL_KEY", "VARNEL_CHECK_KEY"}) {
        ::unsetenv(name);
    }
    // Nothing a test does reaches past this machine: a call that no test's
    // fake answers (one still running after its test ended, say) fails here.
    // Loopback servers that tests start themselves are reached for real.
    const varnel::ScopedTransport loopback_only([](const varnel::HttpRequest& request) {
        if (request.url.rfind("http://127.0.0.1:", 0) == 0) return varnel::curl_transport(request);
        throw std::runtime_error("Tests do not reach " + request.url);
    });
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return result;
}
