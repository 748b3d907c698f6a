/*
 * Answers a request path from the in-memory table: an exact lookup, a full brotli decode into a
 * string, then a content type taken from the path's extension. Nothing is cached, so a file is
 * decoded again on each request. A missed lookup or a failed decode becomes a status code in
 * serve_asset, which returns a response in either case.
 */
#include "webview/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace quillmere::webview {

// Linear scan; the first entry wins if a path occurs twice. The result points into the storage
// behind entries, so it lives only as long as that storage.
const Asset* AssetTable::find(std::string_view path) const {
    for (const Asset& a : entries) {
        if (a.path == path) return &a;
    }
    return nullptr;
}

base::Result<std::string> decompress(const Asset& asset) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (st == nullptr) return base::fail("brotli decoder could not be created");
    std::string out;
    const std::uint8_t* next_in = asset.brotli.data();
    std::size_t avail_in = asset.brotli.size();
    std::array<std::uint8_t, 64 * 1024> buf{};
    // Seeded so that the loop body runs at least once. next_in and avail_in carry over between
    // passes while the output buffer is reused, so 200,018 decoded bytes need at least four passes
    // of 65,536.
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = buf.data();
        std::size_t avail_out = buf.size();
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    }
    BrotliDecoderDestroyInstance(st);
    // NEEDS_MORE_INPUT with nothing left means the stream was cut short.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) {
        return base::fail(std::string("embedded file ") + std::string(asset.path) + " is not a complete brotli stream");
    }
    return out;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "application/javascript; charset=utf-8"},
        {".mjs", "application/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    };
    // Only the last segment is searched for a dot: "/dir.js/file" gives "file" and falls through
    // to the default. The match is case-sensitive.
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        auto ext = name.substr(dot);
        for (auto [e, type] : kTypes) {
            if (ext == e) return type;
        }
    }
    return "application/octet-stream";
}

AssetResponse serve_asset(const AssetTable& table, std::string_view path) {
    const Asset* a = table.find(path);
    if (a == nullptr) return {404, "text/plain; charset=utf-8", "not found"};
    auto body = decompress(*a);
    if (!body) return {500, "text/plain; charset=utf-8", body.error().message()};
    return {200, std::string(content_type_for(path)), std::move(*body)};
}

}  // namespace quillmere::webview
