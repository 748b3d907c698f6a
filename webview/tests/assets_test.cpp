/*
 * Tests the asset lookup, decoder and content types against streams compressed on the spot.
 * Fixture holds two whole files and one truncated stream, and each test that needs a table builds
 * its own. The checks go mostly through serve_asset, so a status, type and body are tested
 * together, with direct decompress calls for the stream errors.
 */
#include "webview/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quillmere::webview;

namespace {

// size goes in as the buffer's capacity and comes back as the length written, which is why the
// vector is resized afterwards.
std::vector<std::uint8_t> pack(const std::string& s) {
    std::size_t size = BrotliEncoderMaxCompressedSize(s.size()) + 16;
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                      reinterpret_cast<const std::uint8_t*>(s.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// Member order matters: the packed vectors are built from the strings above them, and assets and
// table only borrow what precedes them. A copied Fixture would still point into the original's
// buffers.
struct Fixture {
    std::string html = "<!doctype html><div id=root></div>";
    std::string js = std::string(200000, 'x') + "console.log('end')";  // several decoder output blocks
    std::vector<std::uint8_t> html_z = pack(html);
    std::vector<std::uint8_t> js_z = pack(js);
    std::vector<std::uint8_t> cut = std::vector<std::uint8_t>(js_z.begin(), js_z.begin() + js_z.size() / 2);
    std::vector<Asset> assets{{"/index.html", html_z}, {"/assets/index-abc.js", js_z}, {"/broken.css", cut}};
    AssetTable table{assets};
};

}  // namespace

TEST(AssetScheme, ServesDecodedFilesWithTheirType) {
    Fixture f;
    auto page = serve_asset(f.table, "/index.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(page.body, f.html);
    auto script = serve_asset(f.table, "/assets/index-abc.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.content_type, "application/javascript; charset=utf-8");
    EXPECT_EQ(script.body, f.js);
}

// Lookup does no normalising: case, a missing leading slash, a trailing slash, dot segments and a
// query string each make a different path. "/" is not mapped to "/index.html" either.
TEST(AssetScheme, AnswersNotFoundForAnythingElse) {
    Fixture f;
    for (const char* path : {"/", "", "/nope.html", "index.html", "/INDEX.HTML", "/index.html/", "/../index.html",
                             "/assets/index-abc.js?x"}) {
        EXPECT_EQ(serve_asset(f.table, path).status, 404) << path;
    }
}

TEST(AssetScheme, CutStreamIsAnErrorNotAPage) {
    Fixture f;
    EXPECT_FALSE(decompress(f.assets[2]).has_value());
    EXPECT_EQ(serve_asset(f.table, "/broken.css").status, 500);
    std::vector<std::uint8_t> trailing = f.html_z;
    // The decoder reports success at the end of the stream with this one byte unread, so only the
    // avail_in check can refuse it.
    trailing.push_back(0);
    EXPECT_FALSE(decompress(Asset{"/x", trailing}).has_value());
}

TEST(AssetScheme, ContentTypeByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-D4.css", "text/css; charset=utf-8"},
        {"/logo.svg", "image/svg+xml"},
        {"/favicon.png", "image/png"},
        {"/assets/x.js", "application/javascript; charset=utf-8"},
        {"/README", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
    };
    for (auto [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}
