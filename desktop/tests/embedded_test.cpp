/*
 * Checks the page assets built into the desktop program against the built page on disk, then how
 * they are served and shown. Most tests start from the table that embedded_assets() returns: one
 * unpacks its entries and compares them with the dist folder, one picks out the script and style
 * whose names vary and looks for them in index.html, and one asks serve_asset for status codes.
 * The last reads product and window settings from generate_context().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "desktop/app_config.hpp"

namespace fs = std::filesystem;
using namespace quillmere;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Binary mode keeps the bytes exact for the comparison. A file that cannot be opened gives an
    // empty string, not an error.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(EmbeddedPage, EveryStreamDecodesToTheFileInDist) {
    const fs::path dist = QM_DIST_DIR;
    std::set<std::string> on_disk;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        // Written in the form of the table's keys, a leading slash and forward slashes:
        // dist/assets/a.js becomes "/assets/a.js".
        if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), dist).generic_string());
    }
    std::set<std::string> embedded;
    for (const auto& asset : desktop::embedded_assets().entries) {
        embedded.insert(std::string(asset.path));
        auto plain = webview::decompress(asset);
        ASSERT_TRUE(plain.has_value()) << asset.path << ": " << plain.error().message();
        // substr(1) drops the leading slash; with it, the right-hand path would count as absolute
        // and replace dist.
        EXPECT_TRUE(*plain == read_file(dist / std::string(asset.path).substr(1))) << asset.path;
    }
    // Equal sets catch both a file that was not embedded and an entry with no file behind it.
    EXPECT_EQ(embedded, on_disk);
}

TEST(EmbeddedPage, HasExactlyTheFiveFilesTheShellNeeds) {
    auto table = desktop::embedded_assets();
    ASSERT_EQ(table.entries.size(), 5u);
    for (const char* fixed : {"/index.html", "/logo.svg", "/favicon.png"}) {
        EXPECT_NE(table.find(fixed), nullptr) << fixed;
    }
    std::string script, style;
    for (const auto& a : table.entries) {
        std::string p(a.path);
        // regex_match has to cover the whole path, so a name such as "/assets/index-ab.js.map"
        // does not count as the script.
        if (std::regex_match(p, std::regex("/assets/index-[A-Za-z0-9_-]+\\.js"))) script = p;
        if (std::regex_match(p, std::regex("/assets/index-[A-Za-z0-9_-]+\\.css"))) style = p;
    }
    ASSERT_FALSE(script.empty());
    ASSERT_FALSE(style.empty());

    auto shell = webview::decompress(*table.find("/index.html"));
    ASSERT_TRUE(shell.has_value());
    EXPECT_NE(shell->find("<html lang=\"zh-CN\" class=\"dark\">"), std::string::npos);
    EXPECT_NE(shell->find("<title>Quillmere — 端到端加密 AI Agent 协作会议室</title>"), std::string::npos);
    EXPECT_NE(shell->find("<script type=\"module\" crossorigin src=\"" + script + "\">"), std::string::npos);
    EXPECT_NE(shell->find("<link rel=\"stylesheet\" crossorigin href=\"" + style + "\">"), std::string::npos);
    EXPECT_NE(shell->find("<div id=\"root\"></div>"), std::string::npos);
}

TEST(EmbeddedPage, UnknownPathsAreNotFound) {
    auto table = desktop::embedded_assets();
    EXPECT_EQ(webview::serve_asset(table, "/index.html").status, 200);
    EXPECT_EQ(webview::serve_asset(table, "/missing.js").status, 404);
    // The root is not mapped to index.html; the page has to be asked for by its name.
    EXPECT_EQ(webview::serve_asset(table, "/").status, 404);
}

TEST(EmbeddedPage, ContextCarriesTheMainWindow) {
    auto ctx = desktop::generate_context();
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(ctx->product_name, "Quillmere");
    EXPECT_EQ(ctx->version, "0.6.1");
    EXPECT_EQ(ctx->identifier, "com.quillmere.desktop");
    const auto& w = ctx->window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Quillmere — 多人+Agent 协作会议室（端到端加密直连）");
    EXPECT_EQ(std::pair(w.width, w.height), std::pair(1240, 800));
    EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(960, 640));
    EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.skip_taskbar || w.center);
}
