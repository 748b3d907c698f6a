#include "discovery/detect.hpp"

#include <gtest/gtest.h>

#include "discovery/search.hpp"
#include "discovery/tests/fixture.hpp"

using namespace quillmere;
using namespace quillmere::discovery;
using quillmere::discovery::fixture::TempDir;
using quillmere::discovery::fixture::empty_context;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using K = LaunchKind;
using M = AdapterMode;

struct Row {
    std::string id, display_name, provider;
    K kind;
    M mode;
    bool one_click;
    std::optional<std::string> target, binary, config;
};

void expect_rows(const std::vector<DiscoveredBot>& got, const std::vector<Row>& want) {
    std::vector<std::string> got_ids, want_ids;
    for (const auto& b : got) got_ids.push_back(b.id);
    for (const auto& r : want) want_ids.push_back(r.id);
    ASSERT_EQ(got_ids, want_ids);
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& b = got[i];
        const auto& r = want[i];
        SCOPED_TRACE(r.id + " #" + std::to_string(i));
        EXPECT_EQ(b.display_name, r.display_name);
        EXPECT_EQ(b.provider, r.provider);
        EXPECT_EQ(b.launch_kind, r.kind);
        EXPECT_EQ(b.adapter_mode, r.mode);
        EXPECT_EQ(b.can_one_click_pull, r.one_click);
        EXPECT_EQ(b.launch_target, r.target);
        EXPECT_EQ(b.binary_path, r.binary);
        EXPECT_EQ(b.config_path, r.config);
        EXPECT_TRUE(b.mcp_supported);
        EXPECT_FALSE(b.integration_hint.empty());
    }
}

const DiscoveredBot* find(const std::vector<DiscoveredBot>& bots, std::string_view id) {
    for (const auto& b : bots)
        if (b.id == id) return &b;
    return nullptr;
}

// A fake machine: two search folders, the system application folder and a
// home folder full of tool configurations, broken links and decoys.
struct FakeMachine {
    TempDir t;
    fs::path b1 = t.dir("bin1"), b2 = t.dir("bin2"), apps = t.dir("Applications"), h = t.dir("home");
    Context ctx = empty_context();

    FakeMachine() {
        ctx.home = h;
        ctx.path_env = b1.string() + ":" + b2.string();
        ctx.system_applications_dir = apps;
        for (auto name : {"claude", "hermes", "pi-agent", "zed", "windsurf"}) t.file("bin1/" + std::string(name));
        t.file("bin2/pi");

        t.dir("home/.codex");
        t.dir("home/.claude");
        for (auto p : {"Zeta", "alpha", "default", ".hidden"}) t.dir("home/.hermes/profiles/" + std::string(p));
        t.file("home/.hermes/profiles/notaprofile");
        t.link("home/.hermes/profiles/linked", t.dir("home/elsewhere/prof"));
        t.link("home/.hermes/profiles/dangling", t / "nowhere");
        for (auto p : {"agents/writer", "agents/main", "agents/.git", "profiles/reviewer", "profiles/writer"})
            t.dir("home/.openclaw/" + std::string(p));
        t.file("home/.openclaw/agents/notes.md");
        t.file("home/.openclaw/openclaw.json",
               R"({"agents":{"list":[{"id":"  padded  "},{"id":"writer"},{"id":"default"},{"id":7},{"id":"  "},"x",{"name":"n"}]}})");
        t.dir("home/.gemini");  // no gemini program: not enough
        t.dir("home/.config/opencode");
        t.file("home/.aider.conf.yml", "model: x\n");
        t.link("home/.pi", t / "missing-pi");
        t.dir("home/.workbuddy");
        t.dir("Applications/WorkBuddy.app");
        t.link("home/.cursor", t / "missing-cursor");
        t.dir("home/Applications/Cursor.app");
        t.dir("home/.trae-aicc");
        t.dir("Applications/Claude.app");
        t.dir("home/.vscode/extensions/ms-python.python-2024.1");
        t.dir("home/.vscode/extensions/rooveterinaryinc.roo-cline-3.1.0");
    }
    std::string s(const fs::path& p) const { return p.string(); }
};

}  // namespace

TEST(DiscoverLocalBots, FakeHomeInDetectionOrder) {
    FakeMachine m;
    auto bots = discover_local_bots(m.ctx);
    const auto H = [&](std::string_view rel) { return m.s(m.h / rel); };
    expect_rows(bots, {
        {"local-codex", "Codex（新建会话）", "codex", K::ManualCopy, M::DirectInvoke, false, "Codex", {}, H(".codex")},
        {"local-claude-code", "Claude Code（新建会话）", "claude-code", K::ClaudeCode, M::DirectInvoke, true,
         "Claude Code", m.s(m.b1 / "claude"), H(".claude")},
        {"local-hermes-default", "Hermes · 默认助手", "hermes", K::HermesChat, M::DirectInvoke, true, "default",
         m.s(m.b1 / "hermes"), H(".hermes")},
        {"local-hermes-Zeta", "Hermes · Zeta", "hermes", K::HermesChat, M::DirectInvoke, true, "Zeta",
         m.s(m.b1 / "hermes"), H(".hermes/profiles/Zeta")},
        {"local-hermes-alpha", "Hermes · alpha", "hermes", K::HermesChat, M::DirectInvoke, true, "alpha",
         m.s(m.b1 / "hermes"), H(".hermes/profiles/alpha")},
        {"local-hermes-default", "Hermes · default", "hermes", K::HermesChat, M::DirectInvoke, true, "default",
         m.s(m.b1 / "hermes"), H(".hermes/profiles/default")},
        {"local-hermes-linked", "Hermes · linked", "hermes", K::HermesChat, M::DirectInvoke, true, "linked",
         m.s(m.b1 / "hermes"), H(".hermes/profiles/linked")},
        {"local-openclaw-default", "OpenClaw · 默认助手", "openclaw", K::ManualCopy, M::McpBridge, false, "main", {},
         H(".openclaw")},
        {"local-openclaw-padded", "OpenClaw · padded", "openclaw", K::ManualCopy, M::McpBridge, false, "padded", {},
         H(".openclaw/agents/padded")},
        {"local-openclaw-reviewer", "OpenClaw · reviewer", "openclaw", K::ManualCopy, M::McpBridge, false, "reviewer",
         {}, H(".openclaw/agents/reviewer")},
        {"local-openclaw-writer", "OpenClaw · writer", "openclaw", K::ManualCopy, M::McpBridge, false, "writer", {},
         H(".openclaw/agents/writer")},
        {"local-opencode", "OpenCode", "opencode", K::ManualCopy, M::McpBridge, false, "OpenCode", {},
         H(".config/opencode")},
        {"local-pi-agent", "Pi Agent", "pi", K::ManualCopy, M::McpBridge, false, {}, m.s(m.b1 / "pi-agent"), {}},
        {"local-aider", "Aider", "aider", K::ManualCopy, M::McpBridge, false, {}, {}, H(".aider.conf.yml")},
        {"local-workbuddy", "WorkBuddy", "workbuddy", K::ManualCopy, M::McpBridge, false, {}, {}, H(".workbuddy")},
        {"local-cursor", "Cursor", "cursor", K::ManualCopy, M::McpBridge, false, {}, {}, H("Applications/Cursor.app")},
        {"local-windsurf", "Windsurf", "windsurf", K::ManualCopy, M::McpBridge, false, {}, m.s(m.b1 / "windsurf"), {}},
        {"local-trae", "Trae", "trae", K::ManualCopy, M::McpBridge, false, {}, {}, H(".trae-aicc")},
        {"local-claude-desktop", "Claude Desktop", "claude-desktop", K::ManualCopy, M::McpBridge, false, {}, {},
         m.s(m.apps / "Claude.app")},
        {"local-cline", "Roo Code", "cline", K::ManualCopy, M::McpBridge, false, {}, {},
         H(".vscode/extensions/rooveterinaryinc.roo-cline-3.1.0")},
    });

    // Texts that depend on what was found.
    EXPECT_EQ(bots[3].description, "Hermes 角色档案（Zeta）");
    EXPECT_EQ(bots[3].integration_hint, "点击即可拉起该 Hermes 角色并绑定为主人专属 Agent");
    EXPECT_EQ(find(bots, "local-openclaw-default")->integration_hint,
              "复制主人拉入指令粘贴进 OpenClaw 对话即可绑定为专属 Agent");
    EXPECT_EQ(find(bots, "local-openclaw-writer")->integration_hint, "复制主人拉入指令粘贴进 OpenClaw 对应角色即可接入");
    EXPECT_EQ(find(bots, "local-openclaw-writer")->description, "OpenClaw 角色 Agent（writer）");
    EXPECT_EQ(find(bots, "local-opencode")->integration_hint, "复制主人拉入指令粘贴进 OpenCode 对话即可绑定为专属 Agent");
    EXPECT_EQ(find(bots, "local-codex")->integration_hint,
              "点击即可通过 `codex exec` 一键拉入当前会议（需已配置 quillmere MCP）");
    EXPECT_EQ(find(bots, "local-aider")->integration_hint, "复制主人接入指令粘贴进 Aider 对话即可绑定为专属 Agent");
    EXPECT_EQ(find(bots, "local-aider")->description, "Aider 终端 AI 编程助手");

    // The whole JSON of one entry.
    EXPECT_EQ(base::json::to_json(*find(bots, "local-workbuddy")),
              R"({"id":"local-workbuddy","display_name":"WorkBuddy","provider":"workbuddy","adapter_mode":"mcp_bridge",)"
              R"("launch_kind":"manual_copy","can_one_click_pull":false,)"
              R"("description":"桌面端项目级 Agent（支持 MCP 与粘贴指令绑定）","config_path":")" + H(".workbuddy") +
              R"(","mcp_supported":true,"integration_hint":"点击复制接入指令并粘贴进 WorkBuddy 项目窗口即可加入"})");

    // Nothing changed on disk: the same answer again.
    EXPECT_EQ(discover_local_bots(m.ctx), bots);
}

TEST(DiscoverLocalBots, ProgramsFoundMakeOneClickEntries) {
    TempDir t;
    Context ctx = empty_context();
    ctx.home = t.dir("home");
    ctx.path_env = t.dir("bin").string();
    ctx.system_applications_dir = t.dir("Applications");
    for (auto name : {"codex", "openclaw", "gemini", "opencode", "zed"}) t.file("bin/" + std::string(name));
    t.dir("home/.openclaw/agents/writer");
    t.file("home/.opencode");  // the first of the two OpenCode configurations
    t.dir("home/.config/opencode");
    t.dir("home/.config/zed");
    t.dir("home/.cline");
    t.dir("home/.cursor/extensions/Saoudrizwan.Claude-Dev-3.0");
    t.dir("home/.vscode/extensions/rooveterinaryinc.roo-cline-3.1.0");
    const auto B = [&](std::string_view n) { return (t / "bin" / n).string(); };
    const auto H = [&](std::string_view rel) { return (t / "home" / rel).string(); };

    auto bots = discover_local_bots(ctx);
    expect_rows(bots, {
        {"local-codex", "Codex（新建会话）", "codex", K::CodexExec, M::DirectInvoke, true, "Codex", B("codex"), {}},
        {"local-openclaw-default", "OpenClaw · 默认助手", "openclaw", K::OpenClawAgent, M::DirectInvoke, true, "main",
         B("openclaw"), H(".openclaw")},
        {"local-openclaw-writer", "OpenClaw · writer", "openclaw", K::OpenClawAgent, M::DirectInvoke, true, "writer",
         B("openclaw"), H(".openclaw/agents/writer")},
        {"local-gemini-cli", "Gemini CLI", "gemini-cli", K::GeminiCli, M::DirectInvoke, true, "Gemini CLI",
         B("gemini"), {}},
        {"local-opencode", "OpenCode", "opencode", K::OpenCodeRun, M::DirectInvoke, true, "OpenCode", B("opencode"),
         H(".opencode")},
        {"local-cursor", "Cursor", "cursor", K::ManualCopy, M::McpBridge, false, {}, {}, H(".cursor")},
        {"local-cline", "Cline / Roo Code", "cline", K::ManualCopy, M::McpBridge, false, {}, {}, H(".cline")},
        {"local-zed", "Zed Agent", "zed", K::ManualCopy, M::McpBridge, false, {}, B("zed"), H(".config/zed")},
    });
    EXPECT_EQ(bots[1].integration_hint, "点击即可通过 `openclaw agent --message` 一键拉入会议");
    EXPECT_EQ(bots[2].integration_hint, "点击即可通过 `openclaw agent --agent writer` 一键拉入会议");
    EXPECT_EQ(bots[4].integration_hint, "点击即可通过 `opencode run` 一键拉入会议");

    // Without ~/.cline the first matching extension counts, the editor
    // folders in their order, the identifier in any case.
    const std::pair<const char*, std::pair<const char*, const char*>> steps[] = {
        {"home/.cline", {"Roo Code", ".vscode/extensions/rooveterinaryinc.roo-cline-3.1.0"}},
        {"home/.vscode/extensions/rooveterinaryinc.roo-cline-3.1.0",
         {"Cline / Roo Code", ".cursor/extensions/Saoudrizwan.Claude-Dev-3.0"}},
    };
    for (const auto& [removed, want] : steps) {
        fs::remove(t / removed);
        auto again = discover_local_bots(ctx);
        auto cline = find(again, "local-cline");
        ASSERT_TRUE(cline) << removed;
        EXPECT_EQ(cline->display_name, want.first);
        EXPECT_EQ(cline->config_path, H(want.second));
    }
}

TEST(DiscoverLocalBots, OpenClawFileThatIsNotARegularFileIsIgnored) {
    TempDir t;
    Context ctx = empty_context();
    ctx.home = t.dir("home");
    t.dir("home/.openclaw/profiles/solo");
    fs::path pipe = t / "home/.openclaw/openclaw.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::vector<std::string> ids;
    for (const auto& b : discover_local_bots(ctx)) ids.push_back(b.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"local-openclaw-default", "local-openclaw-solo"}));
    // Nor is one past the read cap, valid as it is (a 200 MB one took 2.8 GB).
    ::unlink(pipe.c_str());
    t.file("home/.openclaw/openclaw.json",
           R"({"agents":{"list":[{"id":"big"}]},"pad":")" + std::string(kReadLimit, 'x') + R"("})");
    ids.clear();
    for (const auto& b : discover_local_bots(ctx)) ids.push_back(b.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"local-openclaw-default", "local-openclaw-solo"}));
}

TEST(DiscoverLocalBots, WithoutHomeOnlyPathAndSystemApplications) {
    FakeMachine m;
    m.ctx.home.reset();
    auto bots = discover_local_bots(m.ctx);
    expect_rows(bots, {
        {"local-claude-code", "Claude Code（新建会话）", "claude-code", K::ClaudeCode, M::DirectInvoke, true,
         "Claude Code", m.s(m.b1 / "claude"), {}},
        {"local-hermes-default", "Hermes · 默认助手", "hermes", K::HermesChat, M::DirectInvoke, true, "default",
         m.s(m.b1 / "hermes"), {}},
        {"local-pi-agent", "Pi Agent", "pi", K::ManualCopy, M::McpBridge, false, {}, m.s(m.b1 / "pi-agent"), {}},
        {"local-workbuddy", "WorkBuddy", "workbuddy", K::ManualCopy, M::McpBridge, false, {}, {},
         m.s(m.apps / "WorkBuddy.app")},
        {"local-windsurf", "Windsurf", "windsurf", K::ManualCopy, M::McpBridge, false, {}, m.s(m.b1 / "windsurf"), {}},
        {"local-claude-desktop", "Claude Desktop", "claude-desktop", K::ManualCopy, M::McpBridge, false, {}, {},
         m.s(m.apps / "Claude.app")},
    });
}

TEST(DiscoverLocalBots, NothingInstalledGivesAnEmptyList) {
    TempDir t;
    Context ctx = empty_context();
    ctx.home = t.dir("home");
    ctx.path_env = "";
    EXPECT_TRUE(discover_local_bots(ctx).empty());
}

// ---- the Orca listing ----------------------------------------------------------

TEST(OrcaBotList, ParsingRules) {
    struct Case {
        const char* label;
        std::string output;
        std::vector<OrcaBot> want;
    };
    const Case cases[] = {
        {"names, labels and descriptions",
         "Bots:\r\n  \"bot:alpha\" (codex)\r\n  For: \"Reviews pull requests\"\r\n\"bot:beta\"\nFor: not set up yet\n",
         {{"alpha", "codex", "Reviews pull requests"}, {"beta", "orca", std::nullopt}}},
        {"empty and unclosed parentheses", "\"bot:a\" ()\n\"bot:b\"   (claude\n\"bot:c\" x (y)",
         {{"a", "", std::nullopt}, {"b", "claude", std::nullopt}, {"c", "orca", std::nullopt}}},
        {"a bot line without closing quote ends the bot before it and starts none",
         "\"bot:one\"\nFor: first\n\"bot:broken\nFor: ignored\n\"bot:\n\"bot:two\" (x)\nFor: second",
         {{"one", "orca", "first"}, {"two", "x", "second"}}},
        {"descriptions: latest wins, blanks and strays ignored",
         "For: stray\n\"bot:z\"\nFor:\nFor: \"\"\"\nFor: one\nFor:two\n For: \"\"quoted\"\" \nFor x",
         {{"z", "orca", "quoted"}}},
        {"invalid bytes are replaced", "\"bot:n\xff\" (l)\n", {{"n\xEF\xBF\xBD", "l", std::nullopt}}},
        {"no bots", "No bots yet\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(parse_orca_bot_list(c.output), c.want);
    }
}

namespace {

struct OrcaMachine {
    TempDir t;
    Context ctx = empty_context();
    OrcaMachine() {
        ctx.home = t.dir("home");
        ctx.path_env = t.dir("bin").string();
        ctx.system_applications_dir = t.dir("Applications");
        ctx.listing_runner = run_listing;
        ctx.listing_timeout = 5s;
    }
    // The fake orca answers "bot list" only.
    void orca(std::string_view body) {
        t.script("bin/orca", "[ \"$#:$1:$2\" = \"2:bot:list\" ] || exit 64\n" + std::string(body));
    }
    std::string program() const { return (t / "bin/orca").string(); }
};

}  // namespace

TEST(OrcaDetection, BotsFromTheListing) {
    OrcaMachine m;
    m.orca(R"(printf '"bot:alpha" (codex)\n  For: "Reviews code"\n"bot:beta"\nFor: not set up yet\n'
echo "warning on stderr" >&2)");
    auto bots = discover_local_bots(m.ctx);
    expect_rows(bots, {
        {"orca-bot-alpha", "Orca · alpha", "orca/codex", K::OrcaBot, M::DirectInvoke, true, "alpha", m.program(), {}},
        {"orca-bot-beta", "Orca · beta", "orca/orca", K::OrcaBot, M::DirectInvoke, true, "beta", m.program(), {}},
    });
    EXPECT_EQ(bots[0].description, "Reviews code");
    EXPECT_EQ(bots[1].description, std::nullopt);
    EXPECT_EQ(bots[0].integration_hint, "点击即可通过 `orca orchestration send` 直接唤醒并拉入当前会议");
}

TEST(OrcaDetection, FailedOrHungListingGivesTheFallback) {
    struct Case {
        const char* label;
        const char* body;
    };
    const Case cases[] = {
        {"non-zero exit despite bot lines", "echo '\"bot:alpha\"'; exit 2"},
        {"no bot lines", "echo 'nothing here'"},
        {"hang", "echo '\"bot:alpha\"'; exec sleep 30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        OrcaMachine m;
        m.ctx.listing_timeout = 300ms;
        m.orca(c.body);
        m.t.dir("Applications/Orca.app");
        auto bots = discover_local_bots(m.ctx);
        expect_rows(bots, {{"local-orca", "Orca", "orca", K::ManualCopy, M::DirectInvoke, false, {}, m.program(),
                            (m.t / "Applications/Orca.app").string()}});
        EXPECT_EQ(bots[0].integration_hint, "支持通过 MCP 或 `orca bot` 拉起项目专属 Bot");
    }
    // Without the bundle the fallback has no configuration path; a program
    // that cannot even start counts as a failed listing.
    OrcaMachine m;
    m.t.file("bin/orca", "not a program");
    auto bots = discover_local_bots(m.ctx);
    expect_rows(bots, {{"local-orca", "Orca", "orca", K::ManualCopy, M::DirectInvoke, false, {}, m.program(), {}}});
}

TEST(OrcaDetection, TheScreenReaderIsPassedOverUnstarted) {
    // GNOME's screen reader is a Python script that imports its module; an
    // orca later on the search path is still found, and only it is started.
    OrcaMachine m;
    std::vector<fs::path> started;
    m.ctx.listing_runner = [&](const fs::path& p, const std::vector<std::string>& args, std::chrono::milliseconds t) {
        started.push_back(p);
        return run_listing(p, args, t);
    };
    m.t.file("bin/orca", "#!/usr/bin/python3\n# Orca\nimport argparse\nimport pyatspi\n\nfrom orca import debug\n"
                         "from orca import orca\n");
    fs::permissions(m.t / "bin/orca", fs::perms::owner_all);
    m.ctx.path_env = (m.t / "bin").string() + ":" + m.t.dir("bin2").string();
    EXPECT_TRUE(discover_local_bots(m.ctx).empty());
    EXPECT_TRUE(started.empty());
    m.t.script("bin2/orca", "[ \"$#:$1:$2\" = \"2:bot:list\" ] || exit 64\necho '\"bot:alpha\"'");
    auto bots = discover_local_bots(m.ctx);
    ASSERT_EQ(bots.size(), 1u);
    EXPECT_EQ(bots[0].binary_path, (m.t / "bin2/orca").string());
    EXPECT_EQ(started, (std::vector{m.t / "bin2/orca"}));
    // A shell script that mentions the module is not the screen reader.
    m.t.script("bin/orca", "# from orca import orca\n[ \"$1\" = bot ] && echo '\"bot:beta\"'");
    EXPECT_EQ(discover_local_bots(m.ctx)[0].id, "orca-bot-beta");
}

TEST(OrcaDetection, APipEntryPointIntoTheOrcaPackageIsTheAgentTool) {
    // What `pip install` writes for a console script of a package named orca.
    OrcaMachine m;
    std::vector<fs::path> started;
    m.ctx.listing_runner = [&](const fs::path& p, const std::vector<std::string>& args, std::chrono::milliseconds) {
        started.push_back(p);
        return args == std::vector<std::string>{"bot", "list"} ? std::optional<std::string>("\"bot:alpha\" (codex)\n")
                                                               : std::nullopt;
    };
    m.t.file("bin/orca", "#!/usr/bin/python3\n# -*- coding: utf-8 -*-\nimport re\nimport sys\nfrom orca.cli import main\n"
                         "if __name__ == '__main__':\n"
                         "    sys.argv[0] = re.sub(r'(-script\\.pyw|\\.exe)?$', '', sys.argv[0])\n"
                         "    sys.exit(main())\n");
    fs::permissions(m.t / "bin/orca", fs::perms::owner_all);
    auto bots = discover_local_bots(m.ctx);
    ASSERT_EQ(bots.size(), 1u);
    EXPECT_EQ(bots[0].id, "orca-bot-alpha");
    EXPECT_EQ(bots[0].binary_path, m.program());
    EXPECT_EQ(started, (std::vector{m.t / "bin/orca"}));
}

TEST(OrcaDetection, NoOrcaProgramNoEntryAndNoListing) {
    OrcaMachine m;
    m.t.dir("Applications/Orca.app");
    bool ran = false;
    m.ctx.listing_runner = [&](const fs::path&, const std::vector<std::string>&, std::chrono::milliseconds) {
        ran = true;
        return std::optional<std::string>("\"bot:x\"\n");
    };
    EXPECT_TRUE(discover_local_bots(m.ctx).empty());
    EXPECT_FALSE(ran);
}
