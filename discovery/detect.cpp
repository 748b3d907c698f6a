/*
 * Finds the agent tools installed on this machine and turns each into a DiscoveredBot entry that
 * tells how it can be brought into a meeting. discover_local_bots runs the detectors in turn; each
 * reads the Context, looks for programs, folders or app bundles, and appends its entries to one
 * shared vector, so call order is list order. Nothing here reports an error: a failed lookup
 * counts as not found. Only entries backed by a program can be one-click; the others are
 * ManualCopy. Tools that differ only in their data are constant tables passed to shared detectors.
 */
#include "discovery/detect.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "discovery/search.hpp"

namespace quillmere::discovery {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// Both ids must stay lower case and without a version: find_cline lowers the folder name and tests
// it by prefix, so a capital letter here would never match.
constexpr std::string_view kClineExtension = "saoudrizwan.claude-dev";
constexpr std::string_view kRooExtension = "rooveterinaryinc.roo-cline";

struct Found {
    std::optional<fs::path> program;
    std::optional<fs::path> config;
};

// None stays none, so an entry can tell "not found" from a real path.
std::optional<std::string> text_of(const std::optional<fs::path>& p) {
    if (!p) return std::nullopt;
    return path_to_string(*p);
}

// The first of the home-relative paths that exists.
std::optional<fs::path> first_existing(const Context& ctx, std::vector<std::string_view> rels) {
    // Without a home folder no configuration can be found, so the tools that depend on this lookup
    // are then present only through a program or an app bundle. The order of rels is the priority,
    // and an entry may be a file as well as a folder.
    if (!ctx.home) return std::nullopt;
    for (auto rel : rels) {
        fs::path p = *ctx.home / rel;
        if (path_exists(p)) return p;
    }
    return std::nullopt;
}

// Names of the visible sub-folders (links followed) with UTF-8 names.
std::vector<std::string> subfolder_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that does not exist gives an empty list, so callers pass optional folders such as
    // "profiles" without checking them first.
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        // The names end up in ids, launch targets and display text, so one that is not valid UTF-8
        // is dropped here instead of being carried on as broken text.
        if (name.empty() || name.front() == '.' || !base::is_valid_utf8(name)) continue;
        if (path_is_folder(it->path())) names.push_back(name);
    }
    // The names are in directory order, which is unspecified; callers sort them or put them in a
    // set.
    return names;
}

// Sets the launch fields together so that they agree. Every call keeps one rule: one_click is true
// exactly when kind is something other than ManualCopy.
void set_flags(DiscoveredBot& b, bool one_click, AdapterMode mode, LaunchKind kind) {
    b.can_one_click_pull = one_click;
    b.mcp_supported = true;
    b.adapter_mode = mode;
    b.launch_kind = kind;
}

// ---- Orca -------------------------------------------------------------------

// On Linux "orca" is usually GNOME's screen reader (GNOME depends on it): a
// Python script that starts the screen reader's own module with
// "from orca import orca". Started with "bot list" it would start talking; it
// is not the agent tool. The agent tool may be a Python script too, pip's
// entry point into its package ("from orca.cli import main"), so only the
// screen reader's own import counts.
bool is_screen_reader(const fs::path& program) {
    auto head = read_file_head(program, 64 * 1024);
    // A file that cannot be read, or that is not a script, counts as the agent tool; only positive
    // evidence rules a program out.
    if (!head || !head->starts_with("#!")) return false;
    const std::string_view first_line = std::string_view(*head).substr(0, head->find('\n'));
    if (first_line.find("python") == std::string_view::npos) return false;
    // The leading newline ties the match to the start of a line, and the space after "orca" keeps
    // package imports out: "from orca.cli import main" has a dot there and does not match. Only
    // the first 64 KiB are searched.
    return head->find("\nfrom orca import ") != std::string::npos;
}

// Gives one entry for each bot the tool lists, or a single general entry when there are none to
// show.
void detect_orca(const Context& ctx, std::vector<DiscoveredBot>& out) {
    // The filter has to act during the search, because the program found here is started with "bot
    // list" just below.
    auto orca = find_in_path(ctx, {"orca"}, [](const fs::path& p) { return !is_screen_reader(p); });
    if (!orca) return;
    std::vector<OrcaBot> bots;
    // An empty std::function would throw when called, so a Context without a runner skips the
    // listing. That case, a failed listing and a listing with no bots all leave the vector empty
    // and lead to the general entry.
    if (ctx.listing_runner) {
        if (auto listing = ctx.listing_runner(*orca, {"bot", "list"}, ctx.listing_timeout))
            bots = parse_orca_bot_list(*listing);
    }
    std::string program = path_to_string(*orca);
    if (!bots.empty()) {
        for (auto& bot : bots) {
            DiscoveredBot b;
            b.id = fmt::format("orca-bot-{}", bot.name);
            b.display_name = fmt::format("Orca · {}", bot.name);
            b.provider = fmt::format("orca/{}", bot.label);
            b.launch_target = bot.name;
            // Only the description is moved out of the bot; name and label are still whole when
            // they are formatted above.
            b.description = std::move(bot.description);
            b.binary_path = program;
            b.integration_hint = "点击即可通过 `orca orchestration send` 直接唤醒并拉入当前会议";
            set_flags(b, true, AdapterMode::DirectInvoke, LaunchKind::OrcaBot);
            out.push_back(std::move(b));
        }
        return;
    }
    // With no known bot there is nothing to launch by name, so this entry is for manual use even
    // though the program exists.
    DiscoveredBot b;
    b.id = "local-orca";
    b.display_name = "Orca";
    b.provider = "orca";
    b.binary_path = program;
    if (fs::path app = ctx.system_applications_dir / "Orca.app"; path_exists(app)) b.config_path = path_to_string(app);
    b.integration_hint = "支持通过 MCP 或 `orca bot` 拉起项目专属 Bot";
    set_flags(b, false, AdapterMode::DirectInvoke, LaunchKind::ManualCopy);
    out.push_back(std::move(b));
}

// ---- command-line agents with a launch of their own ---------------------------

struct CliTool {
    std::string_view program;
    std::vector<std::string_view> config;  // first that exists
    // When true, a configuration path alone is enough for an entry, which is then ManualCopy. When
    // false, the program itself must be found.
    bool config_makes_present;
    std::string_view id, display_name, provider, target, description;
    // detect_cli shows hint_found when the program was found and hint_missing when only the
    // configuration was.
    std::string_view hint_found, hint_missing;
    LaunchKind kind;
    // Used only without the program; with it the mode is DirectInvoke.
    AdapterMode mode_missing;
};

void detect_cli(const Context& ctx, const CliTool& t, std::vector<DiscoveredBot>& out) {
    auto program = find_in_path(ctx, {t.program});
    auto config = first_existing(ctx, t.config);
    // For example, a ".codex" folder without the program still lists Codex, as kCodex sets
    // config_makes_present, while a ".gemini" folder without the program lists nothing.
    if (!program && !(t.config_makes_present && config)) return;
    DiscoveredBot b;
    b.id = t.id;
    b.display_name = t.display_name;
    b.provider = t.provider;
    b.launch_target = std::string(t.target);
    b.description = std::string(t.description);
    b.binary_path = text_of(program);
    b.config_path = text_of(config);
    if (program) {
        b.integration_hint = t.hint_found;
        set_flags(b, true, AdapterMode::DirectInvoke, t.kind);
    } else {
        b.integration_hint = t.hint_missing;
        set_flags(b, false, t.mode_missing, LaunchKind::ManualCopy);
    }
    out.push_back(std::move(b));
}

// The values are matched to CliTool's members by position. Most members are string views, so two
// swapped texts would still compile and show up only in the finished entry. The views point at
// string literals, which live as long as the program.
const CliTool kCodex{"codex",
                     {".codex"},
                     true,
                     "local-codex",
                     "Codex（新建会话）",
                     "codex",
                     "Codex",
                     "后台拉起全新 Codex 会话并自动绑定为主人专属 Agent",
                     "点击即可通过 `codex exec` 一键拉入当前会议（需已配置 quillmere MCP）",
                     "点击即可通过 `codex exec` 一键拉入当前会议（需已配置 quillmere MCP）",
                     LaunchKind::CodexExec,
                     AdapterMode::DirectInvoke};

const CliTool kClaudeCode{"claude",
                          {".claude"},
                          true,
                          "local-claude-code",
                          "Claude Code（新建会话）",
                          "claude-code",
                          "Claude Code",
                          "免手动配置 MCP，自动注入 quillmere MCP 并拉入当前会议",
                          "点击即可通过 `claude -p --mcp-config` 一键拉入当前会议",
                          "点击即可通过 `claude -p --mcp-config` 一键拉入当前会议",
                          LaunchKind::ClaudeCode,
                          AdapterMode::DirectInvoke};

// A ".gemini" folder does not prove that this tool is installed, since kAntigravity looks for its
// own folder inside it. The program is therefore required, and the branch of detect_cli for a
// missing program is never taken for this tool.
const CliTool kGemini{"gemini",
                      {".gemini"},
                      false,
                      "local-gemini-cli",
                      "Gemini CLI",
                      "gemini-cli",
                      "Gemini CLI",
                      "Google Gemini 终端 Agent（支持 `gemini -p` 直接唤醒）",
                      "点击即可通过 `gemini -p` 一键拉入会议（需已配置 quillmere MCP）",
                      "",
                      LaunchKind::GeminiCli,
                      AdapterMode::DirectInvoke};

// ".opencode" wins when both folders exist. Without the program the entry falls back to McpBridge,
// unlike the other tables of this type.
const CliTool kOpenCode{"opencode",
                        {".opencode", ".config/opencode"},
                        true,
                        "local-opencode",
                        "OpenCode",
                        "opencode",
                        "OpenCode",
                        "开源终端编程 Agent（支持 `opencode run` 直接唤醒或粘贴接入）",
                        "点击即可通过 `opencode run` 一键拉入会议",
                        "复制主人拉入指令粘贴进 OpenCode 对话即可绑定为专属 Agent",
                        LaunchKind::OpenCodeRun,
                        AdapterMode::McpBridge};

// ---- Hermes -----------------------------------------------------------------

void detect_hermes(const Context& ctx, std::vector<DiscoveredBot>& out) {
    auto program = find_in_path(ctx, {"hermes"});
    auto config = first_existing(ctx, {".hermes"});
    if (!program && !config) return;
    // Builds the part that the default assistant and the profiles share. Each call returns a fresh
    // entry, so moving one into the list does not affect the next.
    auto base_entry = [&] {
        DiscoveredBot b;
        b.provider = "hermes";
        b.binary_path = text_of(program);
        if (program) set_flags(b, true, AdapterMode::DirectInvoke, LaunchKind::HermesChat);
        else set_flags(b, false, AdapterMode::DirectInvoke, LaunchKind::ManualCopy);
        return b;
    };
    DiscoveredBot d = base_entry();
    d.id = "local-hermes-default";
    d.display_name = "Hermes · 默认助手";
    d.launch_target = "default";
    d.description = "Hermes 主助手（继承 ~/.hermes 记忆与工具）";
    d.config_path = text_of(config);
    d.integration_hint = "点击即可通过 `hermes chat -q` 一键拉入会议";
    out.push_back(std::move(d));
    // Profiles live inside the configuration folder, so a program without ".hermes" yields the
    // default entry alone.
    if (!config) return;

    fs::path profiles = *config / "profiles";
    auto names = subfolder_names(profiles);
    // Makes the list the same from run to run. Profile folders "work" and "home" give the default
    // entry, then home, then work.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        DiscoveredBot b = base_entry();
        b.id = fmt::format("local-hermes-{}", name);
        b.display_name = fmt::format("Hermes · {}", name);
        b.launch_target = name;
        b.description = fmt::format("Hermes 角色档案（{}）", name);
        b.config_path = path_to_string(profiles / name);
        b.integration_hint = "点击即可拉起该 Hermes 角色并绑定为主人专属 Agent";
        out.push_back(std::move(b));
    }
}

// ---- OpenClaw -----------------------------------------------------------------

void add_openclaw_json_ids(const fs::path& file, std::set<std::string>& names) {
    // Expects {"agents": {"list": [{"id": "..."}]}}. A file that is missing, unparsable or of
    // another shape adds nothing, and an unfit item is skipped without losing the rest: from
    // [{"id": " ops "}, {"id": 7}, "x"] only "ops" is added.
    auto text = read_regular_file(file);
    if (!text || !base::is_valid_utf8(*text)) return;
    auto root = json::parse(*text);
    if (!root || !root->is_object()) return;
    const json::Value* agents = root->find("agents");
    if (!agents || !agents->is_object()) return;
    const json::Value* list = agents->find("list");
    if (!list || !list->is_array()) return;
    for (const auto& item : list->as_array()) {
        if (!item.is_object()) continue;
        const json::Value* id = item.find("id");
        if (!id || !id->is_string()) continue;
        auto trimmed = base::trim_white_space(id->as_string());
        // The set removes duplicates by exact text, so the id is trimmed first to meet a folder of
        // the same name.
        if (!trimmed.empty()) names.emplace(trimmed);
    }
}

// Lists the default assistant first, then one entry for each further name gathered from two
// folders and the JSON file.
void detect_openclaw(const Context& ctx, std::vector<DiscoveredBot>& out) {
    auto program = find_in_path(ctx, {"openclaw"});
    auto config = first_existing(ctx, {".openclaw"});
    if (!program && !config) return;
    auto base_entry = [&] {
        DiscoveredBot b;
        b.provider = "openclaw";
        b.binary_path = text_of(program);
        if (program) set_flags(b, true, AdapterMode::DirectInvoke, LaunchKind::OpenClawAgent);
        else set_flags(b, false, AdapterMode::McpBridge, LaunchKind::ManualCopy);
        return b;
    };
    DiscoveredBot d = base_entry();
    d.id = "local-openclaw-default";
    d.display_name = "OpenClaw · 默认助手";
    d.launch_target = "main";
    d.description = "OpenClaw 主助手（支持通过 `openclaw agent` 直接唤醒或粘贴接入）";
    d.config_path = text_of(config);
    d.integration_hint = program ? "点击即可通过 `openclaw agent --message` 一键拉入会议"
                                 : "复制主人拉入指令粘贴进 OpenClaw 对话即可绑定为专属 Agent";
    out.push_back(std::move(d));
    // The further names all come from inside the configuration folder, so there is nothing more to
    // gather without it.
    if (!config) return;

    // std::set: byte order, a name from several sources counted once.
    std::set<std::string> names;
    for (const char* sub : {"agents", "profiles"})
        for (auto& n : subfolder_names(*config / sub)) names.insert(std::move(n));
    add_openclaw_json_ids(*config / "openclaw.json", names);
    for (const auto& name : names) {
        // The entry pushed above already launches "main" and has the id "local-openclaw-default",
        // so these two names would list it twice. With agents/main, agents/ops, profiles/ops and a
        // JSON id "dev", the set holds dev, main, ops, and the entries added are dev and ops.
        if (name == "main" || name == "default") continue;
        DiscoveredBot b = base_entry();
        b.id = fmt::format("local-openclaw-{}", name);
        b.display_name = fmt::format("OpenClaw · {}", name);
        b.launch_target = name;
        b.description = fmt::format("OpenClaw 角色 Agent（{}）", name);
        b.config_path = path_to_string(*config / "agents" / name);
        b.integration_hint = program ? fmt::format("点击即可通过 `openclaw agent --agent {}` 一键拉入会议", name)
                                     : "复制主人拉入指令粘贴进 OpenClaw 对应角色即可接入";
        out.push_back(std::move(b));
    }
}

// ---- tools the user connects by pasting the join instruction --------------------

struct PasteTool {
    std::string_view id, display_name, provider;
    // Alternative names of the same tool; finding one of them is enough.
    std::vector<std::string_view> programs;
    std::vector<std::string_view> config;
    std::string_view description;
};

// The order here is the order in the result, since discover_local_bots walks the array from front
// to back.
const PasteTool kPasteTools[] = {
    {"local-pi-agent", "Pi Agent", "pi", {"pi", "pi-agent"}, {".pi"},
     "本地 Pi Agent 助手（支持通过 MCP 或粘贴接入指令）"},
    {"local-goose", "Goose", "goose", {"goose"}, {".config/goose"},
     "Block Goose 本地开源 Agent（原生支持 MCP 工具扩展）"},
    {"local-aider", "Aider", "aider", {"aider"}, {".aider.conf.yml"}, "Aider 终端 AI 编程助手"},
    {"local-qwen-code", "Qwen Code", "qwen-code", {"qwen"}, {".qwen"}, "Qwen Code 命令行 Agent（支持 MCP 接入）"},
    {"local-kimi-cli", "Kimi CLI", "kimi-cli", {"kimi"}, {".kimi"}, "Kimi CLI 终端 Agent（支持 MCP 接入）"},
    {"local-copilot-cli", "GitHub Copilot CLI", "copilot-cli", {"copilot"}, {".copilot"},
     "GitHub Copilot 命令行 Agent（支持 MCP 接入）"},
};

void detect_paste_tool(const Context& ctx, const PasteTool& t, std::vector<DiscoveredBot>& out) {
    auto program = find_in_path(ctx, t.programs);
    auto config = first_existing(ctx, t.config);
    // Either sign is enough, as pasting an instruction needs no program that can be started from
    // here.
    if (!program && !config) return;
    DiscoveredBot b;
    b.id = t.id;
    b.display_name = t.display_name;
    b.provider = t.provider;
    b.description = std::string(t.description);
    b.binary_path = text_of(program);
    b.config_path = text_of(config);
    b.integration_hint = fmt::format("复制主人接入指令粘贴进 {} 对话即可绑定为专属 Agent", t.display_name);
    // Stays ManualCopy even when the program was found; binary_path is then only information.
    set_flags(b, false, AdapterMode::McpBridge, LaunchKind::ManualCopy);
    out.push_back(std::move(b));
}

// ---- desktop applications and editors -------------------------------------------

struct DesktopTool {
    std::string_view id, display_name, provider;
    std::vector<std::string_view> programs;  // empty: no program search
    // Names of application bundles, handed to find_desktop_app.
    std::vector<std::string_view> bundles;
    std::vector<std::string_view> config;
    std::string_view description, hint;
    // When false, a program of this name is still recorded in binary_path but does not by itself
    // put the tool on the list.
    bool program_makes_present;
};

const DesktopTool kWorkBuddy{"local-workbuddy", "WorkBuddy", "workbuddy",
                             {"wb-cli", "codebuddy", "wbuddy"}, {"WorkBuddy.app", "CodeBuddy.app"}, {".workbuddy"},
                             "桌面端项目级 Agent（支持 MCP 与粘贴指令绑定）",
                             "点击复制接入指令并粘贴进 WorkBuddy 项目窗口即可加入", true};
const DesktopTool kCursor{"local-cursor", "Cursor", "cursor", {"cursor"}, {"Cursor.app"}, {".cursor"},
                          "Cursor IDE Agent（原生支持 MCP Server 接入）",
                          "复制接入指令粘贴进 Cursor Agent 对话即可加入会议", true};
const DesktopTool kWindsurf{"local-windsurf", "Windsurf", "windsurf", {"windsurf"}, {"Windsurf.app"},
                            {".codeium/windsurf"}, "Windsurf Cascade Agent（原生支持 MCP 接入）",
                            "复制接入指令粘贴进 Windsurf Cascade 窗口即可加入会议", true};
const DesktopTool kTrae{"local-trae", "Trae", "trae", {"trae"}, {"Trae.app"}, {".trae", ".trae-aicc"},
                        "Trae AI IDE Agent（原生支持 MCP 接入）", "复制接入指令粘贴进 Trae 对话窗口即可加入会议",
                        true};
const DesktopTool kAntigravity{"local-antigravity", "Antigravity", "antigravity", {"agy"}, {"Antigravity.app"},
                               {".gemini/antigravity"}, "Google Antigravity Agent（原生支持 MCP 接入）",
                               "复制接入指令粘贴进 Antigravity 对话即可加入会议", true};
// With no program names, only the bundle or one of the two configuration files can reveal this
// tool. The files are given relative to the home folder, one in the macOS layout and one in the
// Windows layout.
const DesktopTool kClaudeDesktop{"local-claude-desktop", "Claude Desktop", "claude-desktop", {}, {"Claude.app"},
                                 {"Library/Application Support/Claude/claude_desktop_config.json",
                                  "AppData/Roaming/Claude/claude_desktop_config.json"},
                                 "Anthropic Claude 桌面端（原生支持 MCP Server）",
                                 "复制接入指令粘贴进 Claude Desktop 对话即可加入会议", true};
// A program called "zed" is not proof of the editor, as the ZFS event daemon has the same name. A
// bundle or the ".config/zed" folder is required.
const DesktopTool kZed{"local-zed", "Zed Agent", "zed", {"zed"}, {"Zed.app"}, {".config/zed"},
                       "Zed IDE 内置 AI Agent（支持 MCP Context Server）", "复制接入指令粘贴进 Zed Agent 面板即可加入会议",
                       false};

void detect_desktop(const Context& ctx, const DesktopTool& t, std::vector<DiscoveredBot>& out) {
    std::optional<fs::path> program;
    // The search is skipped for a table without program names, and program then stays none.
    if (t.programs.size() > 0) program = find_in_path(ctx, t.programs);
    auto app = find_desktop_app(ctx, t.bundles);
    auto config = first_existing(ctx, t.config);
    if (!config && !app && !(t.program_makes_present && program)) return;
    DiscoveredBot b;
    b.id = t.id;
    b.display_name = t.display_name;
    b.provider = t.provider;
    b.description = std::string(t.description);
    b.binary_path = text_of(program);
    // The configuration path is preferred and the bundle stands in for it. With only Cursor.app
    // installed, config_path is the path of the bundle; with only the program, it is none.
    b.config_path = config ? text_of(config) : text_of(app);
    b.integration_hint = t.hint;
    set_flags(b, false, AdapterMode::McpBridge, LaunchKind::ManualCopy);
    out.push_back(std::move(b));
}

// ---- Cline / Roo Code -------------------------------------------------------------

std::optional<fs::path> find_cline(const Context& ctx) {
    // Both the ".cline" folder and the editors' extension folders lie under the home folder.
    if (!ctx.home) return std::nullopt;
    // This folder outranks any installed extension, so the editors are not searched when it
    // exists.
    if (fs::path dot = *ctx.home / ".cline"; path_exists(dot)) return dot;
    for (const char* rel : {".vscode/extensions", ".vscode-insiders/extensions", ".cursor/extensions"}) {
        std::error_code ec;
        fs::directory_iterator it(*ctx.home / rel, ec);
        // An editor that is not installed has no such folder; the search goes on with the next
        // one.
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().native();
            if (!base::is_valid_utf8(name)) continue;
            std::string lower = name;
            // Lowers ASCII letters only, independent of the locale; the extension ids contain no
            // others. "RooVeterinaryInc.roo-cline-1.0" becomes "rooveterinaryinc.roo-cline-1.0"
            // and matches by its prefix, whatever version follows.
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            // The first match ends the search, so there is at most one entry for both extensions
            // together. The path returned keeps its original spelling.
            if (lower.starts_with(kClineExtension) || lower.starts_with(kRooExtension)) return it->path();
        }
    }
    return std::nullopt;
}

void detect_cline(const Context& ctx, std::vector<DiscoveredBot>& out) {
    auto config = find_cline(ctx);
    if (!config) return;
    auto last = last_component(config->native());
    // Only an extension folder can name Roo Code. The ".cline" folder does not contain
    // "roo-cline", so it gets the combined name.
    bool roo = last && base::is_valid_utf8(*last) && last->find("roo-cline") != std::string_view::npos;
    DiscoveredBot b;
    b.id = "local-cline";
    b.display_name = roo ? "Roo Code" : "Cline / Roo Code";
    b.provider = "cline";
    b.description = "VS Code 编程 Agent 插件（原生支持 MCP Server）";
    b.config_path = path_to_string(*config);
    b.integration_hint = "复制接入指令粘贴进 Cline / Roo Code 任务框即可加入会议";
    set_flags(b, false, AdapterMode::McpBridge, LaunchKind::ManualCopy);
    out.push_back(std::move(b));
}

}  // namespace

// Reads the listing line by line with one bot held open. The lines "bot:ann" (Claude) and For:
// "Reviews code", with the quotes as shown, give name ann, label Claude and description Reviews
// code. Lines of any other form are ignored.
std::vector<OrcaBot> parse_orca_bot_list(std::string_view output) {
    // The views below point into this copy, so it must outlive the loop; what is kept in a bot is
    // copied into strings of its own.
    const std::string text = base::utf8_lossy(output);
    std::vector<OrcaBot> done;
    std::optional<OrcaBot> pending;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view raw = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // Moves on before the line is examined, so the continue statements below cannot repeat a
        // line. A last line without a newline ends the loop.
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (nl != std::string::npos && raw.ends_with('\r')) raw.remove_suffix(1);
        std::string_view line = base::trim_white_space(raw);

        if (line.size() >= 5 && line.starts_with("\"bot:")) {
            // A new bot line closes the one before it, whether or not that one had a description.
            // Clearing pending even when the new line turns out to be malformed keeps a later
            // "For:" line from being attached to the wrong bot.
            if (pending) done.push_back(std::move(*pending));
            pending.reset();
            std::string_view rest = line.substr(5);
            std::size_t quote = rest.find('"');
            if (quote == std::string_view::npos) continue;
            OrcaBot bot;
            bot.name = std::string(rest.substr(0, quote));
            std::string_view after = base::trim_white_space(rest.substr(quote + 1));
            if (after.starts_with('(')) {
                after.remove_prefix(1);
                // If the closing parenthesis is missing, find gives npos and the label is the rest
                // of the line.
                bot.label = std::string(after.substr(0, after.find(')')));
            } else {
                bot.label = "orca";
            }
            pending = std::move(bot);
        } else if (line.starts_with("For:") && pending) {
            std::string_view d = base::trim_white_space(line.substr(4));
            while (d.starts_with('"')) d.remove_prefix(1);
            while (d.ends_with('"')) d.remove_suffix(1);
            // The placeholder is not a description, so the field is left as it was. If a bot has
            // several usable "For:" lines, the last one wins.
            if (d.empty() || d == "not set up yet") continue;
            pending->description = std::string(d);
        }
    }
    // No further bot line follows the last bot, so it is added here.
    if (pending) done.push_back(std::move(*pending));
    return done;
}

// Looks everything up again on each call and keeps nothing between calls. It blocks the caller,
// and when an orca program is found it also waits for the listing, which is given
// ctx.listing_timeout.
std::vector<DiscoveredBot> discover_local_bots(const Context& ctx) {
    std::vector<DiscoveredBot> out;
    detect_orca(ctx, out);
    detect_cli(ctx, kCodex, out);
    detect_cli(ctx, kClaudeCode, out);
    detect_hermes(ctx, out);
    detect_openclaw(ctx, out);
    detect_cli(ctx, kGemini, out);
    detect_cli(ctx, kOpenCode, out);
    for (const auto& t : kPasteTools) detect_paste_tool(ctx, t, out);
    detect_desktop(ctx, kWorkBuddy, out);
    detect_desktop(ctx, kCursor, out);
    detect_desktop(ctx, kWindsurf, out);
    detect_desktop(ctx, kTrae, out);
    detect_desktop(ctx, kAntigravity, out);
    detect_desktop(ctx, kClaudeDesktop, out);
    detect_cline(ctx, out);
    detect_desktop(ctx, kZed, out);
    return out;
}

}  // namespace quillmere::discovery
