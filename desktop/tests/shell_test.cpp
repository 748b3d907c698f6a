// Version parts, per-room work folders and the companion program's place.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/shell.hpp"
#include "desktop/tests/harness.hpp"

namespace quillmere::desktop {
namespace {

TEST(Shell, ParseSemver) {
    using V = std::array<std::uint32_t, 3>;
    const std::pair<std::string, V> cases[] = {
        {"v1.2.3", {1, 2, 3}},         {" 0.6.1\u3000", {0, 6, 1}},    {"1.2", {1, 2, 0}},
        {"1.2.3.4", {1, 2, 3}},        {"1.2.3-beta", {1, 2, 0}},      {"V1.2.3", {0, 2, 3}},
        {"1..3", {1, 0, 3}},           {"+1.2.3", {1, 2, 3}},          {"4294967296.1.1", {0, 1, 1}},
        {"4294967295.0.0", {4294967295u, 0, 0}}, {"", {0, 0, 0}},      {"vv2.0.0", {2, 0, 0}},
        {"++1.0.0", {0, 0, 0}},        {"1.-2.3", {1, 0, 3}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_semver(text), expected) << text;
}

TEST(Shell, SandboxFolderPerRoom) {
    testing::TempHome home;
    auto a = ensure_sandbox_dir(home.path(), "qm-0a1b-2c3d");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(*a, (home.path() / "Quillmere" / "sessions" / "qm-0a1b-2c3d").string());
    EXPECT_TRUE(std::filesystem::is_directory(*a));
    auto again = ensure_sandbox_dir(home.path(), "qm-0a1b-2c3d");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *a);
    const std::string bads[] = {"..", ".", "", "a/b", "qm-0a1b/../..", std::string("qm-0a1b-2c3d\0", 13)};
    for (const std::string& bad : bads) {
        auto r = ensure_sandbox_dir(home.path(), bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().message().starts_with("创建沙箱目录失败: "));
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path() / "Quillmere" / "sessions"), {}), 1);
}

TEST(Shell, CompanionNextToTheExecutable) {
    testing::TempHome dir;
    discovery::Context m;
    m.executable = dir.path() / "quillmere-desktop";
    EXPECT_EQ(resolve_quillmere_cli_bin(m), "quillmere");
    std::filesystem::create_directory(dir.path() / "quillmere");
    EXPECT_EQ(resolve_quillmere_cli_bin(m), "quillmere");  // a folder does not count
    std::filesystem::remove(dir.path() / "quillmere");
    std::ofstream(dir.path() / "quillmere") << "#!/bin/sh\n";
    EXPECT_EQ(resolve_quillmere_cli_bin(m), (dir.path() / "quillmere").string());
    m.executable.reset();
    EXPECT_EQ(resolve_quillmere_cli_bin(m), "quillmere");
}

}  // namespace
}  // namespace quillmere::desktop
