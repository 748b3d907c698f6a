#include "desktop/logger.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>

namespace quillmere::desktop {

namespace {

std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
    using L = spdlog::level::level_enum;
    static constexpr std::pair<std::string_view, L> kLevels[] = {
        {"trace", L::trace}, {"debug", L::debug}, {"info", L::info},         {"warn", L::warn},
        {"warning", L::warn}, {"error", L::err},  {"err", L::err},           {"critical", L::critical},
        {"off", L::off},
    };
    for (auto [n, l] : kLevels) {
        if (n == name) return l;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<spdlog::level::level_enum> parse_log_filter(std::string_view filter) {
    filter = trim(filter);
    if (filter.empty()) return std::nullopt;
    std::optional<spdlog::level::level_enum> global, ours;
    while (true) {
        auto comma = filter.find(',');
        std::string_view entry = trim(filter.substr(0, comma));
        if (entry.empty()) return std::nullopt;
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            global = level_named(entry);
            if (!global) return std::nullopt;
        } else {
            std::string_view name = trim(entry.substr(0, eq));
            auto level = level_named(trim(entry.substr(eq + 1)));
            if (name.empty() || !level) return std::nullopt;
            if (name == kLoggerName) ours = level;
        }
        if (comma == std::string_view::npos) break;
        filter.remove_prefix(comma + 1);
    }
    if (ours) return ours;
    if (global) return global;
    return spdlog::level::info;
}

spdlog::level::level_enum log_level_from(const char* filter) {
    if (filter == nullptr) return spdlog::level::info;
    return parse_log_filter(filter).value_or(spdlog::level::info);
}

bool colours_enabled(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

base::Status install_logger() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return base::fail("a process-wide logger is already installed");
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
        colours_enabled(std::getenv("NO_COLOR")) ? spdlog::color_mode::always : spdlog::color_mode::never);
    auto logger = std::make_shared<spdlog::logger>(std::string(kLoggerName), std::move(sink));
    logger->set_level(log_level_from(std::getenv(kLogFilterEnv)));
    spdlog::set_default_logger(std::move(logger));
    return {};
}

}  // namespace quillmere::desktop
