#include "discovery/context.hpp"

#include <gtest/gtest.h>

#include "discovery/tests/fixture.hpp"

using namespace quillmere::discovery;
using quillmere::discovery::fixture::TempDir;
namespace fs = std::filesystem;

namespace {

// Puts a variable back as it was when the test is over.
struct SavedEnv {
    std::string name;
    std::optional<std::string> value;
    explicit SavedEnv(std::string n) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) value = v;
    }
    ~SavedEnv() {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

}  // namespace

TEST(ProcessContext, TakesHomePathAndExecutableFromThisProcess) {
    SavedEnv home("HOME"), path("PATH");
    TempDir t;
    ASSERT_EQ(::setenv("HOME", t.path().c_str(), 1), 0);
    ASSERT_EQ(::setenv("PATH", "/a::/b/", 1), 0);
    Context c = Context::from_process();
    EXPECT_EQ(c.home, t.path());
    EXPECT_EQ(c.path_env, "/a::/b/");
    ASSERT_TRUE(c.executable);
    EXPECT_TRUE(fs::equivalent(*c.executable, "/proc/self/exe"));
    EXPECT_EQ(c.listing_timeout, std::chrono::seconds(5));
    EXPECT_EQ(c.system_applications_dir, fs::path("/Applications"));

    // An unset PATH is none, not empty; an empty HOME falls back to the user database.
    ASSERT_EQ(::unsetenv("PATH"), 0);
    ASSERT_EQ(::setenv("HOME", "", 1), 0);
    c = Context::from_process();
    EXPECT_EQ(c.path_env, std::nullopt);
    EXPECT_NE(c.home, fs::path(""));
}
