#include "discovery/search.hpp"

#include <gtest/gtest.h>

#include "discovery/tests/fixture.hpp"

using namespace quillmere::discovery;
using quillmere::discovery::fixture::TempDir;
using quillmere::discovery::fixture::empty_context;
namespace fs = std::filesystem;

namespace {

// bin1 and bin2 are fake search folders.
struct SearchFixture {
    TempDir t;
    fs::path bin1 = t.dir("bin1"), bin2 = t.dir("bin2"), home = t.dir("home");
    Context ctx = empty_context();
    SearchFixture() { ctx.path_env = bin1.string() + ":" + bin2.string(); }
};

}  // namespace

TEST(FindInPath, WhatCountsAsAProgram) {
    SearchFixture f;
    f.t.file("bin1/plain", "not executable");  // found: the execute bit is not looked at
    f.t.dir("bin1/tool");                       // a folder is not a program...
    f.t.file("bin2/tool");                      // ...so the later folder's file wins
    f.t.link("bin1/linked", f.t.file("elsewhere/real"));
    f.t.link("bin1/broken", f.t / "missing");
    f.t.file("bin2/broken");

    EXPECT_EQ(find_in_path(f.ctx, {"plain"}), f.bin1 / "plain");
    EXPECT_EQ(find_in_path(f.ctx, {"tool"}), f.bin2 / "tool");
    EXPECT_EQ(find_in_path(f.ctx, {"linked"}), f.bin1 / "linked");
    EXPECT_EQ(find_in_path(f.ctx, {"broken"}), f.bin2 / "broken");
    EXPECT_EQ(find_in_path(f.ctx, {"absent"}), std::nullopt);
}

TEST(FindInPath, FolderOrderBeatsNameOrder) {
    SearchFixture f;
    f.t.file("bin1/pi-agent");
    f.t.file("bin2/pi");
    EXPECT_EQ(find_in_path(f.ctx, {"pi", "pi-agent"}), f.bin1 / "pi-agent");
    f.t.file("bin1/pi");
    EXPECT_EQ(find_in_path(f.ctx, {"pi", "pi-agent"}), f.bin1 / "pi");
}

TEST(FindInPath, SearchFoldersAppendHomeAndSystemFoldersOnce) {
    SearchFixture f;
    fs::path sys1 = f.t.dir("sys/homebrew"), sys2 = f.t.dir("sys/local");
    f.ctx.system_tool_dirs = {sys1, sys2};
    f.ctx.home = f.home;
    // Trailing "/" and doubled separators still name a folder already listed.
    f.ctx.path_env = sys2.string() + "/:" + (f.home / ".cargo//bin").string() + "::" + f.bin1.string();
    std::vector<fs::path> want{sys2.string() + "/",        f.home / ".cargo//bin",     f.bin1,
                               f.home / ".local/bin",      f.home / ".npm-global/bin", f.home / ".volta/bin",
                               f.home / ".bun/bin",        sys1};
    EXPECT_EQ(tool_search_folders(f.ctx), want);

    // Without a home folder nothing is appended, the system folders included.
    f.ctx.home.reset();
    f.ctx.path_env = f.bin1.string();
    EXPECT_EQ(tool_search_folders(f.ctx), std::vector<fs::path>{f.bin1});
    // PATH unset: no PATH folders at all.
    f.ctx.path_env.reset();
    EXPECT_TRUE(tool_search_folders(f.ctx).empty());
    f.ctx.home = f.home;
    EXPECT_EQ(tool_search_folders(f.ctx).front(), f.home / ".local/bin");
}

TEST(FindInPath, HomeToolFoldersAreSearchedAfterPath) {
    SearchFixture f;
    f.ctx.home = f.home;
    f.t.file("home/.bun/bin/goose");
    EXPECT_EQ(find_in_path(f.ctx, {"goose"}), f.home / ".bun/bin/goose");
    f.t.file("bin2/goose");
    EXPECT_EQ(find_in_path(f.ctx, {"goose"}), f.bin2 / "goose");
}

TEST(FindInPath, EmptyAndRelativeEntriesAreSkipped) {
    // A checkout that carries a file named like the tool, in the folder the
    // program runs in and in a "bin" below it.
    SearchFixture f;
    f.t.file("checkout/aider", "decoy");
    f.t.file("checkout/bin/aider", "decoy");
    fs::path before = fs::current_path();
    fs::current_path(f.t / "checkout");
    std::vector<std::pair<std::string, std::optional<fs::path>>> cases{
        {":/nonexistent", std::nullopt},
        {f.bin1.string() + ":", std::nullopt},
        {".:bin:./bin", std::nullopt},
        {"::bin:" + f.bin2.string(), f.bin2 / "aider"},
    };
    f.t.file("bin2/aider");
    for (const auto& [path, want] : cases) {
        f.ctx.path_env = path;
        EXPECT_EQ(find_in_path(f.ctx, {"aider"}), want) << path;
        for (const auto& dir : tool_search_folders(f.ctx)) EXPECT_TRUE(dir.is_absolute()) << path << ": " << dir;
    }
    fs::current_path(before);
}

TEST(FindDesktopApp, SystemFolderThenHomeApplications) {
    SearchFixture f;
    f.ctx.system_applications_dir = f.t.dir("Applications");
    f.ctx.home = f.home;
    f.t.dir("home/Applications/Cursor.app");
    f.t.file("home/Applications/Zed.app");  // any kind of entry counts
    EXPECT_EQ(find_desktop_app(f.ctx, {"Cursor.app"}), f.home / "Applications/Cursor.app");
    EXPECT_EQ(find_desktop_app(f.ctx, {"Zed.app"}), f.home / "Applications/Zed.app");
    f.t.dir("Applications/Cursor.app");
    EXPECT_EQ(find_desktop_app(f.ctx, {"Cursor.app"}), f.t / "Applications/Cursor.app");
    // The folder order wins over the name order.
    EXPECT_EQ(find_desktop_app(f.ctx, {"Zed.app", "Cursor.app"}), f.t / "Applications/Cursor.app");
    f.t.link("Applications/Gone.app", f.t / "nowhere");
    EXPECT_EQ(find_desktop_app(f.ctx, {"Gone.app"}), std::nullopt);

    f.ctx.home.reset();
    EXPECT_EQ(find_desktop_app(f.ctx, {"Zed.app"}), std::nullopt);
}

TEST(PathText, InvalidBytesBecomeReplacementCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"/a/项目", "/a/项目"},
        {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"x\xE2\x82", "x\xEF\xBF\xBD"},                      // truncated sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: bytes one by one
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(path_to_string(fs::path(in)), want) << in;
}

TEST(PathText, FolderNamesForThePage) {
    const std::pair<std::string, std::string> cases[] = {
        {"/work/app", "app"}, {"/work/app/", "app"}, {"/", "/"},      {"app", "app"},
        {"/a/..", "/a/.."},   {"/a/.", "a"},         {".", "."},      {"/w/\xff", "/w/\xff"},
        {"//x//", "x"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(folder_display_name(in), want) << in;
}
