#include "discovery/records.hpp"

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::discovery;
namespace json = base::json;

TEST(DiscoveryRecords, BotLeavesOutAbsentOptionalsButKeepsEmptyOnes) {
    DiscoveredBot b;
    b.id = "local-x";
    b.display_name = "X";
    b.provider = "x";
    b.adapter_mode = AdapterMode::McpBridge;
    b.launch_kind = LaunchKind::ManualCopy;
    b.integration_hint = "hint";
    EXPECT_EQ(json::to_json(b),
              R"({"id":"local-x","display_name":"X","provider":"x","adapter_mode":"mcp_bridge",)"
              R"("launch_kind":"manual_copy","can_one_click_pull":false,"mcp_supported":true,"integration_hint":"hint"})");

    b.launch_target = "";
    b.description = "d";
    b.binary_path = "/bin/x";
    b.config_path = "";
    b.can_one_click_pull = true;
    EXPECT_EQ(json::to_json(b),
              R"({"id":"local-x","display_name":"X","provider":"x","adapter_mode":"mcp_bridge",)"
              R"("launch_kind":"manual_copy","can_one_click_pull":true,"launch_target":"","description":"d",)"
              R"("binary_path":"/bin/x","config_path":"","mcp_supported":true,"integration_hint":"hint"})");
}

TEST(DiscoveryRecords, EnumNamesInDeclarationOrder) {
    const std::pair<LaunchKind, const char*> kinds[] = {
        {LaunchKind::OrcaBot, "orca_bot"},         {LaunchKind::CodexExec, "codex_exec"},
        {LaunchKind::ClaudeCode, "claude_code"},   {LaunchKind::HermesChat, "hermes_chat"},
        {LaunchKind::OpenClawAgent, "open_claw_agent"}, {LaunchKind::GeminiCli, "gemini_cli"},
        {LaunchKind::OpenCodeRun, "open_code_run"}, {LaunchKind::ManualCopy, "manual_copy"},
    };
    for (auto [k, name] : kinds) EXPECT_EQ(json::enum_name(k), name);
    EXPECT_EQ(json::enum_name(AdapterMode::DirectInvoke), "direct_invoke");
    EXPECT_EQ(json::enum_name(AdapterMode::McpBridge), "mcp_bridge");
    EXPECT_EQ(json::enum_name(AdapterMode::A2aHttp), "a2a_http");
}

TEST(DiscoveryRecords, SessionAndProjectWriteEveryKeyZeroTimesIncluded) {
    EXPECT_EQ(json::to_json(CodexSessionInfo{"s1", "app", "/w/app", 0}),
              R"({"session_id":"s1","project_name":"app","cwd":"/w/app","updated_at":0})");
    EXPECT_EQ(json::to_json(LocalProjectInfo{"", "", -1}), R"({"project_name":"","path":"","last_used":-1})");
}
