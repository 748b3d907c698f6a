// Quillmere desktop: installs the logger, registers the desktop state, the
// window-close handler and the page's commands with the web-view framework,
// builds the application context on a big-stack thread and hands the main
// thread to the window event loop.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "desktop/app_config.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/logger.hpp"
#include "desktop/shutdown.hpp"
#include "desktop/startup.hpp"
#include "desktop/state.hpp"
#include "transport/http.hpp"
#include "webview/app.hpp"

namespace {

using namespace quillmere;

[[noreturn]] void fail_start(std::string_view what, const base::Error& error) {
    fmt::print(stderr, "{}: {}\n", what, error.message());
    std::fflush(stderr);
    base::stop_runtime_for_exit(desktop::kStartupFailureStatus);
    std::exit(desktop::kStartupFailureStatus);
}

}  // namespace

int main() {
    // A peer that hangs up must not kill the process through a write.
    std::signal(SIGPIPE, SIG_IGN);

    if (auto r = desktop::install_logger(); !r) fail_start("Unable to install global subscriber", r.error());

    auto state = std::make_shared<desktop::DesktopState>();
    auto env = std::make_shared<const desktop::CommandEnv>(desktop::process_command_env());
    transport::set_extra_ca_file(env->settings.test_ca_file);

    webview::Builder builder;
    builder.manage(state);
    builder.on_window_event([state](const webview::Window&, const webview::WindowEvent& event) {
        desktop::handle_window_event(state, event);
    });
    builder.invoke_handler([env, state](webview::Invocation& inv) {
        if (!desktop::is_command_name(inv.command)) return false;
        auto reply = std::make_shared<webview::Reply>(std::move(inv.reply));
        desktop::CommandCall call;
        call.name = inv.command;
        call.body = std::move(inv.body);
        call.settle = [reply](bool ok, std::string text) {
            if (ok) reply->resolve_json(std::move(text));
            else reply->reject(text);
        };
        call.emit = [app = inv.app](std::string_view event, std::string payload) {
            app.emit_json(event, std::move(payload));
        };
        return desktop::dispatch(env, state, call);
    });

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
    // The rooms are closed; what their tasks still do ends before the static
    // objects they use are destroyed.
    base::stop_runtime_for_exit(0);
    return 0;
}
