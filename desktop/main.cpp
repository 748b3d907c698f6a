// Quillmere desktop: installs the logger, registers with the web-view
// framework, builds the application context on a big-stack thread and hands
// the main thread to the window event loop.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "desktop/app_config.hpp"
#include "desktop/logger.hpp"
#include "desktop/startup.hpp"
#include "webview/app.hpp"

namespace {

using namespace quillmere;

[[noreturn]] void fail_start(std::string_view what, const base::Error& error) {
    fmt::print(stderr, "{}: {}\n", what, error.message());
    std::fflush(stderr);
    std::exit(desktop::kStartupFailureStatus);
}

}  // namespace

int main() {
    // A peer that hangs up must not kill the process through a write.
    std::signal(SIGPIPE, SIG_IGN);

    if (auto r = desktop::install_logger(); !r) fail_start("Unable to install global subscriber", r.error());

    webview::Builder builder;
    // No commands yet: every name is refused with "Command {} not found".
    builder.invoke_handler([](webview::Invocation&) { return false; });

    std::optional<base::Result<webview::Context>> context;
    if (auto r = desktop::run_on_startup_thread([&] { context = desktop::generate_context(); }); !r) {
        fail_start("unable to create thread with 8MiB stack", r.error());
    }
    if (!context || !*context) {
        fmt::print(stderr, "error while creating the generated application context\n");
        std::fflush(stderr);
        std::_Exit(desktop::kStartupFailureStatus);
    }

    if (auto r = builder.run(std::move(**context)); !r) {
        fail_start("failed to run Quillmere desktop application", r.error());
    }
    return 0;
}
