#pragma once
// What agent discovery reports: detected tools, recent Codex sessions and
// their project folders. The page only reads these, so only the JSON writer
// matters; field order is the JSON order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace quillmere::discovery {

#define QM_LAUNCH_KINDS(X)                                                                                \
    X(OrcaBot, "orca_bot") X(CodexExec, "codex_exec") X(ClaudeCode, "claude_code") X(HermesChat, "hermes_chat") \
    X(OpenClawAgent, "open_claw_agent") X(GeminiCli, "gemini_cli") X(OpenCodeRun, "open_code_run")              \
    X(ManualCopy, "manual_copy")
#define QM_ADAPTER_MODES(X) X(DirectInvoke, "direct_invoke") X(McpBridge, "mcp_bridge") X(A2aHttp, "a2a_http")

enum class LaunchKind : std::uint8_t { QM_ENUM_VALUES(QM_LAUNCH_KINDS) };

// Reported to the page only; launches are chosen by LaunchKind alone.
enum class AdapterMode : std::uint8_t { QM_ENUM_VALUES(QM_ADAPTER_MODES) };

struct DiscoveredBot {
    std::string id;
    std::string display_name;
    std::string provider;
    AdapterMode adapter_mode = AdapterMode::DirectInvoke;
    LaunchKind launch_kind = LaunchKind::ManualCopy;
    bool can_one_click_pull = false;
    std::optional<std::string> launch_target;
    std::optional<std::string> description;
    std::optional<std::string> binary_path;
    std::optional<std::string> config_path;
    bool mcp_supported = true;
    std::string integration_hint;

    friend bool operator==(const DiscoveredBot&, const DiscoveredBot&) = default;
};

struct CodexSessionInfo {
    std::string session_id;
    std::string project_name;
    std::string cwd;
    std::int64_t updated_at = 0;

    friend bool operator==(const CodexSessionInfo&, const CodexSessionInfo&) = default;
};

struct LocalProjectInfo {
    std::string project_name;
    std::string path;
    std::int64_t last_used = 0;

    friend bool operator==(const LocalProjectInfo&, const LocalProjectInfo&) = default;
};

}  // namespace quillmere::discovery

namespace quillmere::base::json {

QM_STRING_ENUM(discovery::LaunchKind, QM_LAUNCH_KINDS);
QM_STRING_ENUM(discovery::AdapterMode, QM_ADAPTER_MODES);

template <>
struct Record<discovery::DiscoveredBot> {
    using T = discovery::DiscoveredBot;
    QM_RECORD(DiscoveredBot);
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("display_name", &T::display_name),
        field("provider", &T::provider),
        field("adapter_mode", &T::adapter_mode),
        field("launch_kind", &T::launch_kind),
        field("can_one_click_pull", &T::can_one_click_pull),
        field("launch_target", &T::launch_target, In::Optional, Out::IfPresent),
        field("description", &T::description, In::Optional, Out::IfPresent),
        field("binary_path", &T::binary_path, In::Optional, Out::IfPresent),
        field("config_path", &T::config_path, In::Optional, Out::IfPresent),
        field("mcp_supported", &T::mcp_supported),
        field("integration_hint", &T::integration_hint),
    };
};

template <>
struct Record<discovery::CodexSessionInfo> {
    using T = discovery::CodexSessionInfo;
    QM_RECORD(CodexSessionInfo);
    static constexpr auto fields = std::tuple{
        field("session_id", &T::session_id),
        field("project_name", &T::project_name),
        field("cwd", &T::cwd),
        field("updated_at", &T::updated_at),
    };
};

template <>
struct Record<discovery::LocalProjectInfo> {
    using T = discovery::LocalProjectInfo;
    QM_RECORD(LocalProjectInfo);
    static constexpr auto fields = std::tuple{
        field("project_name", &T::project_name),
        field("path", &T::path),
        field("last_used", &T::last_used),
    };
};

}  // namespace quillmere::base::json
