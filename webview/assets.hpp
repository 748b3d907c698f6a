#pragma once
// The page's files, compiled into the program as brotli streams and served to
// the web view from memory.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillmere::webview {

struct Asset {
    std::string_view path;                  // request path, "/index.html"
    std::span<const std::uint8_t> brotli;   // one brotli stream
};

struct AssetTable {
    std::span<const Asset> entries;

    // Exact path match; nullptr when the table has no such file.
    const Asset* find(std::string_view path) const;
};

// Decodes one stored stream; a truncated or corrupt stream is an error.
base::Result<std::string> decompress(const Asset& asset);

// "text/html; charset=utf-8", "application/javascript", ...; unknown extensions
// are "application/octet-stream".
std::string_view content_type_for(std::string_view path);

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::string body;
};

// Sent with every asset: the page may load scripts, styles, images and fonts
// and open connections on its own scheme only; no inline script, no eval, no
// plugins, frames or forms. (The bridge script is the framework's own and is
// not the page's.)
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src quillmere-app:; style-src quillmere-app:; img-src quillmere-app:; "
    "font-src quillmere-app:; connect-src quillmere-app:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// What the asset scheme answers for a request path: the file, 404 for a path
// that is not in the table, 500 for a stream that does not decode.
AssetResponse serve_asset(const AssetTable& table, std::string_view path);

}  // namespace quillmere::webview
