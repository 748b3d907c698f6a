#pragma once
// The application's fixed identity and its one window.
#include <string_view>

#include "base/error.hpp"
#include "base/version.hpp"
#include "webview/app.hpp"

namespace quillmere::desktop {

inline constexpr std::string_view kProductName = "Quillmere";
inline constexpr std::string_view kVersion = base::kAppVersion;
inline constexpr std::string_view kIdentifier = "com.quillmere.desktop";
inline constexpr std::string_view kPackageName = "quillmere-desktop";
inline constexpr std::string_view kPackageDescription =
    "Quillmere Open-Source Desktop GUI (Human + Agent Co-Presence Meeting Room)";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Quillmere — 多人+Agent 协作会议室（端到端加密直连）";
inline constexpr int kWindowWidth = 1240;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 960;
inline constexpr int kWindowMinHeight = 640;

// The page's files from dist/, compiled in by the build (generated source).
webview::AssetTable embedded_assets();
// icons/128x128@2x.png, compiled in by the build (generated source).
std::string_view window_icon_png();

webview::WindowOptions main_window_options();

// The application context: identity, the window and the embedded page. Fails
// when the page shell is missing from the table.
base::Result<webview::Context> generate_context();

}  // namespace quillmere::desktop
