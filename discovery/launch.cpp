#include "discovery/launch.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "discovery/search.hpp"

namespace quillmere::discovery {

namespace json = base::json;

namespace {

std::optional<std::string> trimmed(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    auto t = base::trim_white_space(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::string json_string(std::string_view s) {
    std::string out;
    json::write_escaped(out, s);
    return out;
}

// "mcp", then "--relay URL" and "--signaling URL" when given.
std::vector<std::string> tool_server_args(const BotLaunchOptions& o) {
    std::vector<std::string> args{"mcp"};
    if (o.relay_url) args.insert(args.end(), {"--relay", *o.relay_url});
    if (o.signaling_url) args.insert(args.end(), {"--signaling", *o.signaling_url});
    return args;
}

json::Value tool_server_config(std::string_view command, const std::vector<std::string>& args) {
    json::Array arr;
    for (const auto& a : args) arr.emplace_back(a);
    json::Object server{{"args", json::Value(std::move(arr))}, {"command", json::Value(command)}};
    json::Object servers{{"quillmere", json::Value(std::move(server))}};
    return json::Value(json::Object{{"mcpServers", json::Value(std::move(servers))}});
}

void add_url_envs(PreparedBotLaunch& l, const BotLaunchOptions& o) {
    if (o.relay_url) l.envs.emplace_back("QUILLMERE_RELAY_URL", *o.relay_url);
    if (o.signaling_url) l.envs.emplace_back("QUILLMERE_SIGNALING_URL", *o.signaling_url);
}

// The first 8 bytes, cut back to a character boundary.
std::string short_session(std::string_view s) {
    if (s.size() <= 8) return std::string(s);
    std::size_t cut = 8;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return std::string(s.substr(0, cut));
}

std::string with_project_line(const std::optional<std::string>& project, std::string_view prompt) {
    if (!project) return std::string(prompt);
    return fmt::format("【关联项目目录】{}\n\n{}", *project, prompt);
}

}  // namespace

base::Result<PreparedBotLaunch> prepare_bot_launch_command(const DiscoveredBot& entry, std::string_view prompt,
                                                           std::string_view topic, std::string_view cli,
                                                           const BotLaunchOptions& options) {
    if (!entry.binary_path) return base::fail(fmt::format("未找到 {} 的可执行路径", entry.display_name));
    auto project = trimmed(options.project_dir);
    if (project && !path_is_folder(*project)) return base::fail(fmt::format("指定的项目目录不存在: {}", *project));
    auto session = trimmed(options.session_id);

    PreparedBotLaunch l;
    l.program = *entry.binary_path;
    const std::string& program = l.program;
    const std::string prompt_text(prompt);

    switch (entry.launch_kind) {
        case LaunchKind::ManualCopy:
            return base::fail(fmt::format(
                "{} 为桌面图形/插件工具，暂不支持后台命令行直拉，请点击「复制接入指令」粘入对应项目会话窗口即可",
                entry.display_name));

        case LaunchKind::OrcaBot: {
            if (!entry.launch_target) return base::fail("缺少 Orca Bot 名称");
            std::string to = fmt::format("bot:{}", *entry.launch_target);
            l.args = {"orchestration", "send", "--to", to, "--type", "handoff", "--subject",
                      fmt::format("加入 Quillmere 会议：{}", topic), "--body", with_project_line(project, prompt)};
            l.display_command = fmt::format("{} orchestration send --to {} --type handoff", program, to);
            l.status_message = fmt::format("正在通过 Orca 唤醒「{}」，等待其自动加入会议...", entry.display_name);
            break;
        }

        case LaunchKind::CodexExec: {
            // A leading "-" would turn the id into an option of codex.
            if (session && session->starts_with('-'))
                return base::fail(fmt::format("会话 ID 不能以 \"-\" 开头: {}", *session));
            std::string arg_list;
            for (const auto& a : tool_server_args(options)) {
                if (!arg_list.empty()) arg_list.push_back(',');
                arg_list += json_string(a);
            }
            l.args = {"exec", "-c", fmt::format("mcp_servers.quillmere.command={}", json_string(cli)), "-c",
                      fmt::format("mcp_servers.quillmere.args=[{}]", arg_list), "--skip-git-repo-check"};
            if (session) {
                l.args.insert(l.args.end(), {"resume", *session, prompt_text});
                l.current_dir = project;
                l.display_command = fmt::format("{} exec -c mcp_servers.quillmere... resume {}", program, *session);
                l.status_message = fmt::format("正在唤醒已有 Codex 会话（{}...）并自动注入 quillmere MCP...",
                                               short_session(*session));
            } else if (project) {
                l.args.insert(l.args.end(), {"-C", *project, prompt_text});
                l.display_command = fmt::format("{} exec -c mcp_servers.quillmere... -C {}", program, *project);
                l.status_message = fmt::format("正在项目「{}」下拉起 Codex 并自动注入 quillmere MCP...",
                                               folder_display_name(*project));
            } else {
                l.args.push_back(prompt_text);
                l.display_command = fmt::format("{} exec -c mcp_servers.quillmere...", program);
                l.status_message = "正在后台拉起 Codex 会话并自动注入 quillmere MCP...";
            }
            add_url_envs(l, options);
            break;
        }

        case LaunchKind::ClaudeCode: {
            l.args = {"-p", prompt_text, "--mcp-config",
                      json::to_string(tool_server_config(cli, tool_server_args(options))), "--allowedTools",
                      "mcp__quillmere__*"};
            l.current_dir = project;
            l.display_command = fmt::format("{} -p <prompt> --mcp-config <quillmere>", program);
            l.status_message = project ? fmt::format("正在项目「{}」下拉起 Claude Code（自动注入 quillmere MCP）...",
                                                     folder_display_name(*project))
                                       : "正在拉起 Claude Code 会话（自动注入 quillmere MCP）...";
            break;
        }

        case LaunchKind::HermesChat: {
            l.args = {"chat"};
            if (project) l.args.insert(l.args.end(), {"--in", *project});
            l.args.insert(l.args.end(), {"-q", prompt_text});
            add_url_envs(l, options);
            if (entry.launch_target && *entry.launch_target != "default")
                l.envs.emplace_back("HERMES_PROFILE", *entry.launch_target);
            l.display_command = fmt::format("{} chat -q <prompt>", program);
            l.status_message = fmt::format("正在后台拉起「{}」，等待其自动加入会议...", entry.display_name);
            break;
        }

        case LaunchKind::OpenClawAgent: {
            l.args = {"agent"};
            const auto& target = entry.launch_target;
            if (target && !target->empty() && *target != "default") l.args.insert(l.args.end(), {"--agent", *target});
            l.args.insert(l.args.end(), {"--message", with_project_line(project, prompt)});
            add_url_envs(l, options);
            l.current_dir = project;
            l.display_command =
                fmt::format("{} agent --agent {} --message <prompt>", program, target ? *target : std::string("main"));
            l.status_message = fmt::format("正在通过 OpenClaw 唤醒「{}」，等待其自动加入会议...", entry.display_name);
            break;
        }

        case LaunchKind::GeminiCli:
            l.args = {"-p", prompt_text};
            add_url_envs(l, options);
            l.current_dir = project;
            l.display_command = fmt::format("{} -p <prompt>", program);
            l.status_message = "正在后台拉起 Gemini CLI 会话，等待其自动加入会议...";
            break;

        case LaunchKind::OpenCodeRun:
            l.args = {"run", prompt_text};
            add_url_envs(l, options);
            l.current_dir = project;
            l.display_command = fmt::format("{} run <prompt>", program);
            l.status_message = "正在后台拉起 OpenCode 会话，等待其自动加入会议...";
            break;
    }
    return l;
}

json::Value mcp_config_json(std::string_view command) { return tool_server_config(command, {"mcp"}); }

std::string resolve_quillmere_cli_bin(const Context& ctx) {
    if (ctx.executable && ctx.executable->has_parent_path()) {
        auto candidate = ctx.executable->parent_path() / "quillmere";
        if (path_is_file(candidate)) return path_to_string(candidate);
    }
    return "quillmere";
}

}  // namespace quillmere::discovery
