#pragma once
// The one process-wide logger: standard output, spdlog's default full format.
#include <optional>
#include <string_view>

#include <spdlog/common.h>

#include "base/error.hpp"

namespace quillmere::desktop {

inline constexpr const char* kLogFilterEnv = "SPDLOG_LEVEL";
inline constexpr std::string_view kLoggerName = "quillmere";

// spdlog's filter syntax: comma-separated entries, each a level ("debug") or
// "logger=level"; the last matching entry wins. Only our logger's level
// matters. Anything malformed yields none.
std::optional<spdlog::level::level_enum> parse_log_filter(std::string_view filter);

// The level for a filter variable's value: unset or malformed means info.
spdlog::level::level_enum log_level_from(const char* filter);

// Colours stay on unless NO_COLOR holds a non-empty value.
bool colours_enabled(const char* no_color);

// Installs the logger as spdlog's default from SPDLOG_LEVEL and NO_COLOR.
// Fails when it was installed already.
base::Status install_logger();

}  // namespace quillmere::desktop
