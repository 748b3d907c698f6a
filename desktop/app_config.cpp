#include "desktop/app_config.hpp"

namespace quillmere::desktop {

webview::WindowOptions main_window_options() {
    webview::WindowOptions w;
    w.label = kMainWindowLabel;
    w.url = "index.html";
    w.title = kMainWindowTitle;
    w.width = kWindowWidth;
    w.height = kWindowHeight;
    w.min_width = kWindowMinWidth;
    w.min_height = kWindowMinHeight;
    w.icon_png = std::string(window_icon_png());
    return w;
}

base::Result<webview::Context> generate_context() {
    webview::Context ctx;
    ctx.product_name = kProductName;
    ctx.version = kVersion;
    ctx.identifier = kIdentifier;
    ctx.window = main_window_options();
    ctx.assets = embedded_assets();
    if (ctx.assets.find("/index.html") == nullptr) return base::fail("the embedded page has no /index.html");
    return ctx;
}

}  // namespace quillmere::desktop
