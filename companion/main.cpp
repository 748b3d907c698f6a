// quillmere: the companion program through which AI agents join Quillmere
// rooms. `quillmere mcp` serves the meeting tools over standard input and
// output; standard output carries protocol messages only.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/runtime.hpp"
#include "base/settings.hpp"
#include "base/version.hpp"
#include "companion/app.hpp"
#include "companion/options.hpp"
#include "transport/http.hpp"

int main(int argc, char** argv) {
    using namespace quillmere::companion;

    // Every log line goes to standard error, whoever logs it.
    auto logger = std::make_shared<spdlog::logger>("quillmere", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
    spdlog::cfg::load_env_levels();

    // The desktop's own settings, so that both talk to the same service.
    const auto& settings = quillmere::base::process_settings();
    for (const auto& p : settings.problems) spdlog::warn("{}", p);

    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto command = parse_command_line(args, [](const char* name) { return std::getenv(name); }, settings);
    if (!command) {
        std::fprintf(stderr, "quillmere: %s\n\n%s", command.error().message().c_str(), usage_text().c_str());
        return 2;
    }
    if (std::holds_alternative<ShowHelp>(*command)) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (std::holds_alternative<ShowVersion>(*command)) {
        std::printf("quillmere %.*s\n", static_cast<int>(quillmere::base::kAppVersion.size()),
                    quillmere::base::kAppVersion.data());
        return 0;
    }
    quillmere::transport::set_extra_ca_file(settings.test_ca_file);
    quillmere::transport::RoomSettings room;
    room.endpoint.relay_ca_file = settings.test_ca_file;
    int status = run_mcp_server(std::get<McpOptions>(*command), transport_room_joiner(room), 0, 1);
    // The room is left; its tasks end before the static objects they use go.
    quillmere::base::stop_runtime_for_exit(status);
    return status;
}
