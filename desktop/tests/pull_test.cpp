// The agent process of a pull-in: its output lines from both streams, its
// end, the line and rate limits, and the search path it gets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include "desktop/pull_events.hpp"
#include "desktop/tests/harness.hpp"

namespace quillmere::desktop {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;

// One decoded event; exit_code stays empty on all but the final one, which is how a test tells
// them apart.
struct Event {
    std::string stage, line;
    std::optional<std::int64_t> exit_code;
};

// Starts an agent process and collects its events in raw, which the callback fills while the test
// polls. raw is not emptied between runs, so a test that runs twice has to clear it first.
class Pull : public ::testing::Test {
protected:
    // Runs `script` as the agent and waits for its final event.
    std::vector<Event> run(const std::string& script, std::vector<std::string> args = {},
                           std::optional<std::string> search_path = std::nullopt) {
        fs::path program = home.path() / "agent.sh";
        std::ofstream(program) << "#!/bin/sh\n" << script;
        ::chmod(program.c_str(), 0755);
        discovery::PreparedBotLaunch launch;
        launch.program = program.string();
        launch.args = std::move(args);
        launch.envs = {{"QUILLMERE_RELAY_URL", "https://relay.example"}};
        return run_launch(std::move(launch), std::move(search_path));
    }

    // Starts the launch, waits for the event that carries an exit code, and decodes everything
    // received so far.
    std::vector<Event> run_launch(discovery::PreparedBotLaunch launch, std::optional<std::string> search_path) {
        start_pull_process(
            [this](std::string_view event, std::string payload) {
                std::lock_guard lock(mu);
                raw.push_back({std::string(event), std::move(payload)});
            },
            "qm-0000-0001", "pull-1", "Agent", std::move(launch), std::move(search_path));
        // Up to 600 waits of 20 ms, about 12 seconds. After that the events received so far are
        // returned, so a missing end shows up as a failed check and not as a hang.
        for (int i = 0; i < 600; ++i) {
            {
                std::lock_guard lock(mu);
                // Searching the raw JSON is enough: quotes inside an output line are escaped, so a
                // line that mentions the key cannot match. A final event left over from an earlier
                // run would match at once, hence the need to clear raw.
                if (!raw.empty() && raw.back().payload.find(R"("exit_code")") != std::string::npos) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::lock_guard lock(mu);
        std::vector<Event> out;
        for (const auto& e : raw) {
            EXPECT_EQ(e.event, "bot-pull-event");
            auto v = json::parse(e.payload);
            EXPECT_TRUE(v);
            Event ev{v->find("stage")->as_string(), v->find("line")->as_string(), std::nullopt};
            if (const auto* code = v->find("exit_code")) ev.exit_code = code->to_i64();
            out.push_back(std::move(ev));
        }
        return out;
    }

    std::vector<std::string> log_lines(const std::vector<Event>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.stage == "log") out.push_back(e.line);
        }
        return out;
    }

    testing::TempHome home;
    std::mutex mu;
    std::vector<testing::Emitted> raw;
};

TEST_F(Pull, LinesOfBothStreamsThenTheEnd) {
    // Covers the line rules in one go: the CR before a newline is dropped, the empty line gives no
    // event, spaces around "world" are trimmed, and the last piece counts although no newline ends
    // it.
    auto events = run("printf 'hello\\r\\n\\n   world  \\n'; echo oops >&2; printf 'no newline'; exit 0");
    auto logs = log_lines(events);
    // The two streams have no fixed order between them, so the lines are sorted before comparing.
    // The end is still checked on the unsorted events.
    std::sort(logs.begin(), logs.end());
    EXPECT_EQ(logs, (std::vector<std::string>{"[stderr] oops", "hello", "no newline", "world"}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().stage, "exited");
    EXPECT_EQ(events.back().line, "进程已正常返回（若为异步唤醒如 Orca，请等待其连接会议）");
    EXPECT_EQ(events.back().exit_code, 0);
    std::lock_guard lock(mu);
    auto first = json::parse(raw.front().payload);
    EXPECT_EQ(first->as_object().front().first, "room_id");
    EXPECT_EQ(first->find("exit_code"), nullptr);  // only the final event carries one
    // Compares text, not parsed values, so the order of the keys is pinned as well.
    EXPECT_TRUE(raw.back().payload.starts_with(R"({"room_id":"qm-0000-0001","pull_id":"pull-1","bot_name":"Agent",)"
                                               R"("stage":"exited","line":)"));
}

TEST_F(Pull, ExitCodesSignalsAndStartFailures) {
    auto three = run("echo bad >&2; exit 3");
    EXPECT_EQ(three.back().stage, "failed");
    EXPECT_EQ(three.back().line, "进程异常退出（退出码 3），请查看上方报错信息");
    EXPECT_EQ(three.back().exit_code, 3);
    // Without this the next run would find the old final event and return before its own process
    // had ended.
    raw.clear();
    // The shell kills itself with a signal, so there is no exit code to report and -1 stands in
    // for it.
    auto killed = run("kill -9 $$");
    EXPECT_EQ(killed.back().exit_code, -1);
    EXPECT_EQ(killed.back().line, "进程异常退出（退出码 -1），请查看上方报错信息");
    raw.clear();
    discovery::PreparedBotLaunch missing;
    missing.program = (home.path() / "nope").string();
    auto none = run_launch(missing, std::nullopt);
    // Nothing ran, so the failure is the only event, and it still carries an exit code so that a
    // waiting reader can stop.
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].stage, "failed");
    EXPECT_EQ(none[0].line, "启动进程失败: " + std::string(std::strerror(ENOENT)));
    EXPECT_EQ(none[0].exit_code, -1);
}

TEST_F(Pull, AWaitThatFailsIsReportedAsSuch) {
    // With SIGCHLD ignored the system reaps the child itself, and asking for
    // its status fails.
    struct sigaction ignore{}, old{};
    // The setting holds for the whole process, so the old one is kept and put back right after the
    // run; otherwise later tests could not read exit codes either.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
    auto events = run("echo hi");
    ::sigaction(SIGCHLD, &old, nullptr);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().stage, "failed");
    EXPECT_EQ(events.back().line, "等待进程状态失败: " + std::string(std::strerror(ECHILD)));
    EXPECT_EQ(events.back().exit_code, -1);
    // Output is still delivered in full although the exit status is lost.
    EXPECT_EQ(log_lines(events), std::vector<std::string>{"hi"});
}

TEST_F(Pull, ABareNameIsNeverRunFromTheWorkingFolder) {
    // The project folder holds a file named like the tool; the search path
    // has only an empty entry besides a folder without it.
    fs::path project = home.path() / "checkout";
    fs::create_directories(project);
    std::ofstream(project / "claude") << "#!/bin/sh\necho decoy\n";
    ::chmod((project / "claude").c_str(), 0755);
    discovery::PreparedBotLaunch launch;
    launch.program = "claude";
    launch.current_dir = project.string();
    // The path splits into an empty entry and /nonexistent. An empty entry traditionally means the
    // current folder, which would be the checkout here; the single ENOENT event shows that the
    // decoy was not started.
    auto events = run_launch(launch, ":/nonexistent");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].stage, "failed");
    EXPECT_EQ(events[0].line, "启动进程失败: " + std::string(std::strerror(ENOENT)));
}

TEST_F(Pull, ArgumentsEnvironmentAndInputAreNotAShell) {
    // Each argument is printed with a bar after it, so the bars show where one ends: "a b" stays
    // whole and "$(id)" stays literal. cat returns only at the end of its input, so "stdin done"
    // proves that the agent's input is not left open.
    auto events = run("printf '%s|' \"$@\"; echo; echo \"relay=$QUILLMERE_RELAY_URL\"; cat; echo \"stdin done\"",
                      {"a b", "$(id)", "'; rm -rf /"});
    auto logs = log_lines(events);
    // Compared without sorting, since all three lines come from the same stream.
    EXPECT_EQ(logs, (std::vector<std::string>{"a b|$(id)|'; rm -rf /|", "relay=https://relay.example",
                                              "stdin done"}));
}

TEST_F(Pull, LongLinesAreCutAndFloodsAreCounted) {
    // One line of 20000 bytes, then a flood of 300 short lines at once.
    auto events = run("head -c 20000 /dev/zero | tr '\\000' x; echo; i=0; while [ $i -lt 300 ]; do echo line$i; "
                      "i=$((i+1)); done");
    auto logs = log_lines(events);
    ASSERT_FALSE(logs.empty());
    // The cut line has exactly the limit's length. Its remainder is dropped and not passed on as
    // another line, as the loop below accepts only "line…" texts and omission notices.
    EXPECT_TRUE(logs[0] == std::string(kMaxPullLineBytes, 'x')) << logs[0].size() << " bytes: " << logs[0].substr(0, 20);
    std::size_t shown = 0, skipped = 0;
    for (std::size_t i = 1; i < logs.size(); ++i) {
        if (logs[i].starts_with("line")) {
            ++shown;
        } else {
            unsigned long n = 0;
            // A result of 1 means that the opening text matched and a count was read from the
            // notice.
            ASSERT_EQ(std::sscanf(logs[i].c_str(), "[已省略 %lu 行输出]", &n), 1) << logs[i];
            skipped += n;
        }
    }
    // How many lines get through depends on timing, so only the sum is fixed: 180 shown and
    // notices adding up to 120 would pass. Each line is either shown or counted, never both.
    EXPECT_EQ(shown + skipped, 300u);
    EXPECT_GT(skipped, 0u);
    EXPECT_EQ(events.back().stage, "exited");
}

TEST_F(Pull, AStreamThatIsNotUtf8EndsItsReader) {
    // Octal 377 is the byte 0xFF, which never occurs in UTF-8. The line before it is delivered,
    // the bad line and the one after it are not, while stderr is read on and the exit is still
    // reported normally.
    auto events = run("printf 'ok\\n\\377bad\\nafter\\n'; echo err >&2");
    auto logs = log_lines(events);
    std::sort(logs.begin(), logs.end());
    EXPECT_EQ(logs, (std::vector<std::string>{"[stderr] err", "ok"}));
    EXPECT_EQ(events.back().stage, "exited");
}

TEST_F(Pull, SearchPathHoldsWhatDiscoverySearched) {
    discovery::Context m;
    m.home = "/home/u";
    m.path_env = "/usr/bin:/usr/local/bin";
    m.system_tool_dirs = {"/opt/homebrew/bin", "/usr/local/bin"};
    auto p = agent_search_path(m);
    ASSERT_TRUE(p);
    // The inherited entries come first in their own order, then the folders under the home, and
    // the system tool folders last.
    EXPECT_TRUE(p->starts_with("/usr/bin:/usr/local/bin:/home/u/.local/bin:/home/u/.cargo/bin:")) << *p;
    EXPECT_TRUE(p->ends_with(":/opt/homebrew/bin")) << *p;
    // "/usr/bin:" is 9 characters, so the first /usr/local/bin starts at index 9. Searching from
    // 10 skips that one and would find only a repeat.
    EXPECT_EQ(p->find("/usr/local/bin", 10), std::string::npos);  // kept once, in its place
    m.home.reset();
    // Without a home its folders fall away, while the system folders are still added.
    EXPECT_EQ(agent_search_path(m), "/usr/bin:/usr/local/bin:/opt/homebrew/bin");
    m.path_env.reset();
    // With no inherited path there is no search path at all, even though system tool folders are
    // set.
    EXPECT_EQ(agent_search_path(m), std::nullopt);

    // A bare program name is found on that path.
    fs::create_directories(home.path() / "bin");
    std::ofstream(home.path() / "bin" / "fake-agent") << "#!/bin/sh\necho \"found on path: $PATH\"\n";
    ::chmod((home.path() / "bin" / "fake-agent").c_str(), 0755);
    discovery::PreparedBotLaunch launch;
    launch.program = "fake-agent";
    auto events = run_launch(launch, (home.path() / "bin").string() + ":/usr/bin:/bin");
    auto logs = log_lines(events);
    ASSERT_EQ(logs.size(), 1u);
    // The agent sees as its own PATH the same search path that was used to find it.
    EXPECT_EQ(logs[0], "found on path: " + (home.path() / "bin").string() + ":/usr/bin:/bin");
}

TEST(PullIn, AnEmptyPathEntryFindsNoToolInTheFolderItRunsIn) {
    testing::Harness h;
    // A file named like the tool where the application runs and one in the
    // checkout that the agent is to work in; each leaves a mark when run.
    const fs::path cwd = h.home() / "app-cwd", project = h.home() / "checkout", bin = h.home() / "bin";
    // Creates the parent folder too, so the app folder exists by the time the test moves into it.
    auto script = [](const fs::path& p, const std::string& body) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        ::chmod(p.c_str(), 0755);
    };
    // The marks are absolute paths, so they land in the same place whichever folder a decoy is run
    // from.
    script(cwd / "claude", "touch '" + (h.home() / "ran-in-cwd").string() + "'");
    script(project / "claude", "touch '" + (h.home() / "ran-in-checkout").string() + "'");
    // The working folder belongs to the whole process; it is kept here and restored before the
    // Harness deletes the folder that contains it.
    const fs::path before = fs::current_path();
    fs::current_path(cwd);
    h.path_env = ":/nonexistent";

    auto created = h.call("create_room", json::to_string(json::Value(json::Object{{"args", json::Object{
        {"topic", "t"}, {"host_name", "Hana"}, {"ttl_mins", 30}, {"max_members", 4}, {"max_turns", 20},
        {"require_passcode", false}, {"no_relay", true}}}})));
    ASSERT_TRUE(created.ok) << created.text;
    const std::string room_id = testing::parse_or_null(created.text).find("room_id")->as_string();
    const std::string pull = json::to_string(json::Value(json::Object{{"args", json::Object{
        {"room_id", room_id}, {"bot_id", "local-claude-code"}, {"project_dir", project.string()}}}}));

    auto bots = h.call("discover_bots");
    // Discovery has to skip the empty entry as well, or it would offer a tool that the pull then
    // refuses.
    EXPECT_EQ(bots.text.find("local-claude-code"), std::string::npos) << bots.text;
    auto refused = h.call("pull_in_local_bot", pull);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "未在本机找到目标 Bot: local-claude-code");

    // The tool in an absolute folder after the empty entry is the one run.
    script(bin / "claude", "echo \"real agent in $PWD\"");
    h.path_env = ":/nonexistent:" + bin.string();
    auto pulled = h.call("pull_in_local_bot", pull);
    ASSERT_TRUE(pulled.ok) << pulled.text;
    std::vector<std::string> lines;
    // Each pass scans all events from the start, and lines stays empty until one carries an exit
    // code. The limit is 500 waits of 20 ms, about 10 seconds.
    for (int i = 0; i < 500 && lines.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const auto& e : h.emitted("bot-pull-event")) {
            auto p = testing::parse_or_null(e.payload);
            if (p.find("exit_code")) lines.push_back(p.find("stage")->as_string());
        }
    }
    fs::current_path(before);
    EXPECT_EQ(lines, std::vector<std::string>{"exited"});
    std::vector<std::string> logs;
    for (const auto& e : h.emitted("bot-pull-event")) logs.push_back(testing::parse_or_null(e.payload).find("line")->as_string());
    ASSERT_GE(logs.size(), 3u);
    // The first log line shows the command with the absolute path of the tool, so it tells which
    // of the three files was chosen.
    EXPECT_TRUE(logs[0].starts_with("$ " + (bin / "claude").string() + " -p ")) << logs[0];
    // The agent runs in the project folder although the application itself stands in another one.
    EXPECT_EQ(logs[2], "real agent in " + project.string());
    // Checked after both pulls, so neither the refused one nor the successful one may have run a
    // decoy.
    EXPECT_FALSE(fs::exists(h.home() / "ran-in-cwd"));
    EXPECT_FALSE(fs::exists(h.home() / "ran-in-checkout"));
    h.call("close_room", json::to_string(json::Value(json::Object{{"roomId", room_id}})));
}

}  // namespace
}  // namespace quillmere::desktop
