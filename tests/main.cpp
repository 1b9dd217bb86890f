// Every test process runs with a HOME of its own, so no test touches the
// person's real ~/.varnel and tests may run in parallel.
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

int main(int argc, char** argv) {
    std::string dir = (std::filesystem::temp_directory_path() / "varnel-test-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return 1;
    ::setenv("HOME", dir.c_str(), 1);
    for (const char* name : {"XAI_API_KEY", "ANTHROPIC_API_KEY", "VARNEL_MODEL_KEY", "VARNEL_CHECK_KEY"}) {
        ::unsetenv(name);
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return result;
}
