#include "discovery/launch.hpp"

#include <gtest/gtest.h>

#include "discovery/tests/fixture.hpp"

using namespace quillmere;
using namespace quillmere::discovery;
using quillmere::discovery::fixture::TempDir;
using quillmere::discovery::fixture::empty_context;
namespace fs = std::filesystem;
using Envs = std::vector<std::pair<std::string, std::string>>;

namespace {

DiscoveredBot entry(LaunchKind kind, std::optional<std::string> target, std::string name = "Tool",
                    std::optional<std::string> binary = "/opt/bin/tool") {
    DiscoveredBot b;
    b.id = "local-tool";
    b.display_name = std::move(name);
    b.provider = "tool";
    b.launch_kind = kind;
    b.launch_target = std::move(target);
    b.binary_path = std::move(binary);
    return b;
}

constexpr const char* kPrompt = "加入房间 qm-1a2b-3c4d";
constexpr const char* kCli = "/Apps/Quill \"me\"\\bin/quillmere";

struct Case {
    const char* label;
    DiscoveredBot bot;
    bool with_project;
    std::optional<std::string> session;
    std::optional<std::string> relay, signaling;
    std::vector<std::string> args;  // "{P}" stands for the project folder
    Envs envs;
    bool cwd_is_project;
    std::string display;
    std::string status;
};

}  // namespace

TEST(PrepareBotLaunch, EveryKind) {
    TempDir t;
    const std::string project = t.dir("work/app").string();
    auto P = [&](std::string s) {
        for (std::size_t i; (i = s.find("{P}")) != std::string::npos;) s.replace(i, 3, project);
        return s;
    };
    const std::string R = "wss://relay.example/", S = "https://api.example";
    const std::string codex_cmd = R"(mcp_servers.quillmere.command="/Apps/Quill \"me\"\\bin/quillmere")";
    const std::string codex_args_full = R"(mcp_servers.quillmere.args=["mcp","--relay","wss://relay.example/","--signaling","https://api.example"])";
    const Envs both{{"QUILLMERE_RELAY_URL", R}, {"QUILLMERE_SIGNALING_URL", S}};

    const Case cases[] = {
        {"orca, no project", entry(LaunchKind::OrcaBot, "alpha", "Orca · alpha", "/opt/orca"), false, {}, R, S,
         {"orchestration", "send", "--to", "bot:alpha", "--type", "handoff", "--subject", "加入 Quillmere 会议：周会",
          "--body", kPrompt},
         {}, false, "/opt/orca orchestration send --to bot:alpha --type handoff",
         "正在通过 Orca 唤醒「Orca · alpha」，等待其自动加入会议..."},
        {"orca, project line in the body, empty target", entry(LaunchKind::OrcaBot, "", "Orca"), true, {}, {}, {},
         {"orchestration", "send", "--to", "bot:", "--type", "handoff", "--subject", "加入 Quillmere 会议：周会",
          "--body", P("【关联项目目录】{P}\n\n") + kPrompt},
         {}, false, "/opt/bin/tool orchestration send --to bot: --type handoff",
         "正在通过 Orca 唤醒「Orca」，等待其自动加入会议..."},
        {"codex, plain", entry(LaunchKind::CodexExec, "Codex"), false, {}, R, S,
         {"exec", "-c", codex_cmd, "-c", codex_args_full, "--skip-git-repo-check", kPrompt}, both, false,
         "/opt/bin/tool exec -c mcp_servers.quillmere...", "正在后台拉起 Codex 会话并自动注入 quillmere MCP..."},
        {"codex, project and only a signaling URL", entry(LaunchKind::CodexExec, "Codex"), true, "   ", {}, S,
         {"exec", "-c", codex_cmd, "-c", R"(mcp_servers.quillmere.args=["mcp","--signaling","https://api.example"])",
          "--skip-git-repo-check", "-C", P("{P}"), kPrompt},
         {{"QUILLMERE_SIGNALING_URL", S}}, false, P("/opt/bin/tool exec -c mcp_servers.quillmere... -C {P}"),
         "正在项目「app」下拉起 Codex 并自动注入 quillmere MCP..."},
        {"codex, session and project", entry(LaunchKind::CodexExec, "Codex"), true, "  abc会话xyz\t", {}, {},
         {"exec", "-c", codex_cmd, "-c", R"(mcp_servers.quillmere.args=["mcp"])", "--skip-git-repo-check", "resume",
          "abc会话xyz", kPrompt},
         {}, true, "/opt/bin/tool exec -c mcp_servers.quillmere... resume abc会话xyz",
         "正在唤醒已有 Codex 会话（abc会...）并自动注入 quillmere MCP..."},
        {"codex, short session", entry(LaunchKind::CodexExec, "Codex"), false, "019a2b", R, {},
         {"exec", "-c", codex_cmd, "-c", R"(mcp_servers.quillmere.args=["mcp","--relay","wss://relay.example/"])",
          "--skip-git-repo-check", "resume", "019a2b", kPrompt},
         {{"QUILLMERE_RELAY_URL", R}}, false, "/opt/bin/tool exec -c mcp_servers.quillmere... resume 019a2b",
         "正在唤醒已有 Codex 会话（019a2b...）并自动注入 quillmere MCP..."},
        {"claude, project", entry(LaunchKind::ClaudeCode, "Claude Code"), true, {}, R, S,
         {"-p", kPrompt, "--mcp-config",
          R"({"mcpServers":{"quillmere":{"args":["mcp","--relay","wss://relay.example/","--signaling","https://api.example"],"command":"/Apps/Quill \"me\"\\bin/quillmere"}}})",
          "--allowedTools", "mcp__quillmere__*"},
         {}, true, "/opt/bin/tool -p <prompt> --mcp-config <quillmere>",
         "正在项目「app」下拉起 Claude Code（自动注入 quillmere MCP）..."},
        {"claude, no project", entry(LaunchKind::ClaudeCode, "Claude Code"), false, {}, {}, {},
         {"-p", kPrompt, "--mcp-config",
          R"({"mcpServers":{"quillmere":{"args":["mcp"],"command":"/Apps/Quill \"me\"\\bin/quillmere"}}})",
          "--allowedTools", "mcp__quillmere__*"},
         {}, false, "/opt/bin/tool -p <prompt> --mcp-config <quillmere>",
         "正在拉起 Claude Code 会话（自动注入 quillmere MCP）..."},
        {"hermes profile, project", entry(LaunchKind::HermesChat, "writer", "Hermes · writer"), true, {}, R, S,
         {"chat", "--in", P("{P}"), "-q", kPrompt},
         {{"QUILLMERE_RELAY_URL", R}, {"QUILLMERE_SIGNALING_URL", S}, {"HERMES_PROFILE", "writer"}}, false,
         "/opt/bin/tool chat -q <prompt>", "正在后台拉起「Hermes · writer」，等待其自动加入会议..."},
        {"hermes default", entry(LaunchKind::HermesChat, "default", "Hermes · 默认助手"), false, {}, {}, {},
         {"chat", "-q", kPrompt}, {}, false, "/opt/bin/tool chat -q <prompt>",
         "正在后台拉起「Hermes · 默认助手」，等待其自动加入会议..."},
        {"hermes empty target", entry(LaunchKind::HermesChat, ""), false, {}, {}, {}, {"chat", "-q", kPrompt},
         {{"HERMES_PROFILE", ""}}, false, "/opt/bin/tool chat -q <prompt>",
         "正在后台拉起「Tool」，等待其自动加入会议..."},
        {"openclaw agent, project", entry(LaunchKind::OpenClawAgent, "reviewer", "OpenClaw · reviewer"), true, {}, R,
         S, {"agent", "--agent", "reviewer", "--message", P("【关联项目目录】{P}\n\n") + kPrompt}, both, true,
         "/opt/bin/tool agent --agent reviewer --message <prompt>",
         "正在通过 OpenClaw 唤醒「OpenClaw · reviewer」，等待其自动加入会议..."},
        {"openclaw default", entry(LaunchKind::OpenClawAgent, "default"), false, {}, {}, {},
         {"agent", "--message", kPrompt}, {}, false, "/opt/bin/tool agent --agent default --message <prompt>",
         "正在通过 OpenClaw 唤醒「Tool」，等待其自动加入会议..."},
        {"openclaw without target", entry(LaunchKind::OpenClawAgent, std::nullopt), false, {}, {}, {},
         {"agent", "--message", kPrompt}, {}, false, "/opt/bin/tool agent --agent main --message <prompt>",
         "正在通过 OpenClaw 唤醒「Tool」，等待其自动加入会议..."},
        {"gemini", entry(LaunchKind::GeminiCli, "Gemini CLI"), true, {}, R, S, {"-p", kPrompt}, both, true,
         "/opt/bin/tool -p <prompt>", "正在后台拉起 Gemini CLI 会话，等待其自动加入会议..."},
        {"opencode", entry(LaunchKind::OpenCodeRun, "OpenCode"), false, {}, "", {}, {"run", kPrompt},
         {{"QUILLMERE_RELAY_URL", ""}}, false, "/opt/bin/tool run <prompt>",
         "正在后台拉起 OpenCode 会话，等待其自动加入会议..."},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BotLaunchOptions o;
        if (c.with_project) o.project_dir = "  " + project + " ";
        o.session_id = c.session;
        o.relay_url = c.relay;
        o.signaling_url = c.signaling;
        auto l = prepare_bot_launch_command(c.bot, kPrompt, "周会", kCli, o);
        ASSERT_TRUE(l) << l.error().message();
        EXPECT_EQ(l->program, *c.bot.binary_path);
        EXPECT_EQ(l->args, c.args);
        EXPECT_EQ(l->envs, c.envs);
        EXPECT_EQ(l->current_dir, c.cwd_is_project ? std::optional(project) : std::nullopt);
        EXPECT_EQ(l->display_command, c.display);
        EXPECT_EQ(l->status_message, c.status);
    }
}

TEST(PrepareBotLaunch, FailuresInTheirOrder) {
    TempDir t;
    const std::string file = t.file("notes.txt").string();
    const std::string dir = t.dir("proj").string();
    const std::string manual_text =
        "Cursor 为桌面图形/插件工具，暂不支持后台命令行直拉，请点击「复制接入指令」粘入对应项目会话窗口即可";
    struct Failure {
        const char* label;
        DiscoveredBot bot;
        std::optional<std::string> project, session;
        std::string error;
    };
    const Failure cases[] = {
        {"manual without program", entry(LaunchKind::ManualCopy, {}, "Cursor", std::nullopt), file, {},
         "未找到 Cursor 的可执行路径"},
        {"orca without program or name", entry(LaunchKind::OrcaBot, {}, "Orca", std::nullopt), {}, {},
         "未找到 Orca 的可执行路径"},
        {"project is a file", entry(LaunchKind::ManualCopy, {}, "Cursor"), " " + file + " ", {},
         "指定的项目目录不存在: " + file},
        {"project is missing", entry(LaunchKind::OrcaBot, {}), t.path().string() + "/gone", {},
         "指定的项目目录不存在: " + t.path().string() + "/gone"},
        {"manual with program", entry(LaunchKind::ManualCopy, {}, "Cursor"), dir, {}, manual_text},
        {"orca without name", entry(LaunchKind::OrcaBot, {}), dir, {}, "缺少 Orca Bot 名称"},
        {"session that reads as an option", entry(LaunchKind::CodexExec, "Codex"), {}, " --help ",
         "会话 ID 不能以 \"-\" 开头: --help"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BotLaunchOptions o;
        o.project_dir = c.project;
        o.session_id = c.session;
        auto l = prepare_bot_launch_command(c.bot, kPrompt, "t", kCli, o);
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().message(), c.error);
    }

    // A blank project is no project: no error and no working folder.
    BotLaunchOptions blank;
    blank.project_dir = " \t ";
    auto l = prepare_bot_launch_command(entry(LaunchKind::GeminiCli, "Gemini CLI"), kPrompt, "t", kCli, blank);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->current_dir, std::nullopt);
    // Sessions are only refused where they would reach the arguments.
    BotLaunchOptions dash;
    dash.session_id = "-x";
    EXPECT_TRUE(prepare_bot_launch_command(entry(LaunchKind::ClaudeCode, "Claude Code"), kPrompt, "t", kCli, dash));
}

TEST(PrepareBotLaunch, LinkToAFolderIsAProject) {
    TempDir t;
    fs::path link = t.link("linked", t.dir("real/app"));
    BotLaunchOptions o;
    o.project_dir = link.string();
    auto l = prepare_bot_launch_command(entry(LaunchKind::OpenCodeRun, "OpenCode"), kPrompt, "t", kCli, o);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->current_dir, link.string());
}

TEST(McpConfig, PrettyAndCompactForms) {
    auto v = mcp_config_json("/opt/q \"x\"/quillmere");
    EXPECT_EQ(base::json::to_string(v),
              R"({"mcpServers":{"quillmere":{"args":["mcp"],"command":"/opt/q \"x\"/quillmere"}}})");
    EXPECT_EQ(base::json::to_pretty_string(mcp_config_json("quillmere")),
              "{\n  \"mcpServers\": {\n    \"quillmere\": {\n      \"args\": [\n        \"mcp\"\n      ],\n"
              "      \"command\": \"quillmere\"\n    }\n  }\n}");
}

TEST(CompanionProgram, NextToTheExecutableOrTheBareName) {
    TempDir t;
    Context ctx = empty_context();
    EXPECT_EQ(resolve_quillmere_cli_bin(ctx), "quillmere");

    ctx.executable = t.file("app/Quillmere");
    EXPECT_EQ(resolve_quillmere_cli_bin(ctx), "quillmere");  // nothing beside it
    t.dir("app/quillmere");
    EXPECT_EQ(resolve_quillmere_cli_bin(ctx), "quillmere");  // a folder does not count

    ctx.executable = t.file("app2/Quillmere");
    t.link("app2/quillmere", t.file("real/quillmere"));
    EXPECT_EQ(resolve_quillmere_cli_bin(ctx), (t / "app2/quillmere").string());
}
