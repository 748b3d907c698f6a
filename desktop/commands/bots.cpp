// Local agents: what is installed on this machine, the owner-bound join
// instruction, and the pull-in that starts one agent and streams its output
// to the page as "bot-pull-event" until it exits.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/blocking.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/unicode.hpp"
#include "desktop/commands/command.hpp"
#include "desktop/commands/records.hpp"
#include "desktop/pull_events.hpp"
#include "desktop/state.hpp"
#include "discovery/detect.hpp"
#include "discovery/launch.hpp"
#include "discovery/search.hpp"
#include "discovery/sessions.hpp"

namespace quillmere::desktop {

namespace json = base::json;
namespace fs = std::filesystem;

std::string bot_pull_payload(const BotPullEventPayload& event) { return json::to_json(event); }

std::optional<std::string> agent_search_path(const discovery::Context& machine) {
    if (!machine.path_env) return std::nullopt;
    std::vector<fs::path> dirs = discovery::tool_search_folders(machine);
    // Without a home folder discovery adds nothing, but the fixed folders still count.
    for (const auto& d : machine.system_tool_dirs) {
        bool held = false;
        for (const auto& have : dirs) held = held || have == d;
        if (!held) dirs.push_back(d);
    }
    std::string joined;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        const std::string& s = dirs[i].native();
        if (s.find(':') != std::string::npos) return machine.path_env;
        if (i > 0) joined.push_back(':');
        joined += s;
    }
    return joined;
}

namespace {

constexpr unsigned kRecentLimit = 15;
constexpr std::string_view kNoOwnerToken = "当前会话没有人类主人绑定权限";
constexpr std::string_view kProjectLine = "【本次协作关联项目目录】{}\n\n{}";
constexpr std::string_view kPullProjectLine = "【本次协作关联项目目录】{}（请基于该项目目录中的代码与文档进行沟通协作）\n\n{}";
constexpr std::string_view kExitedLine = "进程已正常返回（若为异步唤醒如 Orca，请等待其连接会议）";
constexpr std::chrono::seconds kRateWindow{1};

bool present(const std::optional<std::string>& s) { return s && !base::trim_white_space(*s).empty(); }

// The events of one pull: every line goes through here, so that the two
// output readers together stay within the page's line budget.
class PullReporter {
public:
    PullReporter(Emitter emit, std::string room_id, std::string pull_id, std::string bot_name)
        : emit_(std::move(emit)), room_id_(std::move(room_id)), pull_id_(std::move(pull_id)),
          bot_name_(std::move(bot_name)) {}

    void send(std::string stage, std::string line, std::optional<std::int32_t> exit_code = std::nullopt) {
        BotPullEventPayload e{room_id_, pull_id_, bot_name_, std::move(stage), std::move(line), exit_code,
                              base::unix_seconds()};
        emit_(kBotPullEventName, bot_pull_payload(e));
    }

    // One output line, unless this second's budget is spent; the lines left
    // out are counted in one "log" line once the budget renews or the pull ends.
    void output_line(std::string line) {
        std::optional<std::uint64_t> skipped;
        bool pass = false;
        {
            std::lock_guard lock(mu_);
            auto now = std::chrono::steady_clock::now();
            if (now - window_start_ >= kRateWindow) {
                window_start_ = now;
                in_window_ = 0;
                if (dropped_ > 0) skipped = std::exchange(dropped_, 0);
            }
            if (in_window_ < kMaxPullLinesPerSecond) {
                ++in_window_;
                pass = true;
            } else {
                ++dropped_;
            }
        }
        if (skipped) send("log", skipped_line(*skipped));
        if (pass) send("log", std::move(line));
    }

    void flush_skipped() {
        std::uint64_t n;
        {
            std::lock_guard lock(mu_);
            n = std::exchange(dropped_, 0);
        }
        if (n > 0) send("log", skipped_line(n));
    }

private:
    static std::string skipped_line(std::uint64_t n) { return fmt::format(fmt::runtime(kSkippedLinesLine), n); }

    Emitter emit_;
    std::string room_id_, pull_id_, bot_name_;
    std::mutex mu_;
    std::chrono::steady_clock::time_point window_start_{};
    unsigned in_window_ = 0;
    std::uint64_t dropped_ = 0;
};

// Cuts a line to the length limit without splitting a character.
void cut_line(std::string& line) {
    if (line.size() <= kMaxPullLineBytes) return;
    std::size_t end = kMaxPullLineBytes;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    line.resize(end);
}

// Reads one output stream line by line until its end or a read error (a
// line that is not UTF-8 included), then closes its end of the pipe.
asio::awaitable<void> read_output(base::UniqueFd fd, bool is_stderr, std::shared_ptr<PullReporter> reporter) {
    asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
    std::string buf(8192, '\0');
    std::string line;
    bool overlong = false;  // the rest of a cut line is skipped
    auto take = [&](std::string text) -> bool {
        if (text.ends_with('\r')) text.pop_back();
        if (!base::is_valid_utf8(text)) return false;
        std::string trimmed(base::trim_white_space(text));
        if (trimmed.empty()) return true;
        reporter->output_line(is_stderr ? fmt::format("[stderr] {}", trimmed) : std::move(trimmed));
        return true;
    };
    while (true) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) break;
        std::string_view chunk(buf.data(), n);
        bool ok = true;
        while (ok && !chunk.empty()) {
            auto nl = chunk.find('\n');
            std::string_view piece = chunk.substr(0, nl);
            if (!overlong) {
                line.append(piece);
                if (line.size() > kMaxPullLineBytes) {
                    cut_line(line);
                    ok = take(std::exchange(line, {}));
                    overlong = true;
                }
            }
            if (nl == std::string_view::npos) break;
            chunk.remove_prefix(nl + 1);
            if (overlong) overlong = false;
            else ok = take(std::exchange(line, {}));
        }
        if (!ok) co_return;
    }
    if (!overlong && !line.empty()) (void)take(std::move(line));
}

// Whether the child has ended, asked without reaping it (so that its pid
// stays ours): true once it has, false while it runs, or why the question
// failed (a child reaped behind our back, say).
base::Result<bool> child_ended(const base::ChildProcess& child, bool block) {
    siginfo_t info{};
    const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, flags);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return base::fail(std::strerror(errno));
    return info.si_pid != 0;
}

// Waits for the child to end without holding a worker, on its pidfd when
// there is one, else by looking every 50 ms; then reaps it. Gives its exit
// code (-1 for a signal), or why waiting failed.
asio::awaitable<base::Result<int>> wait_child(base::ChildProcess& child) {
    auto ex = co_await asio::this_coro::executor;
    int dup = child.exit_fd() ? ::fcntl(child.exit_fd().get(), F_DUPFD_CLOEXEC, 0) : -1;
    if (dup >= 0) {
        asio::posix::stream_descriptor d(ex, dup);
        auto [ec] = co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        (void)ec;
        // Readable means ended, so this does not block.
        if (auto ended = child_ended(child, true); !ended) co_return std::unexpected(std::move(ended.error()));
        co_return child.wait();
    }
    asio::steady_timer t(ex);
    while (true) {
        auto ended = child_ended(child, false);
        if (!ended) co_return std::unexpected(std::move(ended.error()));
        if (*ended) co_return child.wait();
        t.expires_after(std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
    }
}

// The start failure as the page gets it: the prefix and the system's
// reason, the prefix once (the process helper already names its failure so).
std::string start_failed_line(std::string_view why) {
    constexpr std::string_view kPrefix = "启动进程失败: ";
    if (why.starts_with(kPrefix)) why.remove_prefix(kPrefix.size());
    return std::string(kPrefix) + std::string(why);
}

struct PullJob {
    discovery::PreparedBotLaunch launch;
    std::optional<std::string> search_path;
};

asio::awaitable<void> run_pull(PullJob job, std::shared_ptr<PullReporter> reporter) {
    // The program is never looked for in the agent's own working folder: a
    // bare name comes from the search path's absolute folders or not at all,
    // and a relative path is taken from where the application runs.
    base::ProcessOptions o;
    o.program = job.launch.program;
    if (job.launch.program.find('/') == std::string::npos) {
        auto found = find_on_path(job.launch.program, job.search_path);
        if (!found) {
            reporter->send("failed", start_failed_line(std::strerror(ENOENT)), -1);
            co_return;
        }
        o.program = *found;
    } else if (o.program.is_relative()) {
        std::error_code ec;
        o.program = fs::absolute(o.program, ec);
    }
    o.args = job.launch.args;
    o.env = job.launch.envs;
    if (job.search_path) o.env.emplace_back("PATH", *job.search_path);
    if (job.launch.current_dir) o.cwd = fs::path(*job.launch.current_dir);
    o.in = base::ChildStream::Null;
    o.out = base::ChildStream::Pipe;
    o.err = base::ChildStream::Pipe;
    auto child = base::spawn_process(o);
    if (!child) {
        reporter->send("failed", start_failed_line(child.error().message()), -1);
        co_return;
    }

    auto ex = co_await asio::this_coro::executor;
    auto [done_tx, done_rx] = base::bounded_channel<int>(2);
    auto reader = [](base::UniqueFd fd, bool err, std::shared_ptr<PullReporter> r,
                     base::Sender<int> tx) -> asio::awaitable<void> {
        co_await read_output(std::move(fd), err, std::move(r));
        tx.try_send(1);
    };
    asio::co_spawn(ex, reader(std::move(child->stdout_pipe()), false, reporter, done_tx), asio::detached);
    asio::co_spawn(ex, reader(std::move(child->stderr_pipe()), true, reporter, done_tx), asio::detached);
    const auto code = co_await wait_child(*child);
    for (int i = 0; i < 2; ++i) (void)co_await done_rx.receive();
    reporter->flush_skipped();
    if (!code) reporter->send("failed", fmt::format("等待进程状态失败: {}", code.error().message()), -1);
    else if (*code == 0) reporter->send("exited", std::string(kExitedLine), 0);
    else reporter->send("failed", fmt::format("进程异常退出（退出码 {}），请查看上方报错信息", *code), *code);
}

}  // namespace

void start_pull_process(Emitter emit, std::string room_id, std::string pull_id, std::string bot_name,
                        discovery::PreparedBotLaunch launch, std::optional<std::string> search_path) {
    auto reporter = std::make_shared<PullReporter>(std::move(emit), std::move(room_id), std::move(pull_id),
                                                   std::move(bot_name));
    PullJob job{std::move(launch), std::move(search_path)};
    asio::co_spawn(base::runtime_executor(), run_pull(std::move(job), reporter), asio::detached);
}

namespace {

struct OwnerBinding {
    transport::RoomHandle room;
    protocol::InviteCard card;
    std::optional<std::string> passcode;
    std::string owner_token;
};

asio::awaitable<base::Result<OwnerBinding>> owner_binding(const CommandContext& c, const std::string& room_id) {
    auto room = co_await find_room(*c.state, room_id);
    if (!room) co_return std::unexpected(std::move(room.error()));
    auto token = room->owner_token();
    if (!token) co_return base::fail(std::string(kNoOwnerToken));
    co_return OwnerBinding{*room, room->invite_card(), room->passcode(), std::move(*token)};
}

}  // namespace

namespace commands {

asio::awaitable<Answer> discover_bots(CommandContext& c) {
    // The scan runs helper programs and reads folders: off the runtime thread,
    // whose rooms would stall meanwhile.
    auto scan = [machine = c.env.machine()] {
        DiscoveryResponse out;
        out.bots = discovery::discover_local_bots(machine);
        auto recent = discovery::discover_codex_context(machine, kRecentLimit);
        out.recent_projects = std::move(recent.recent_projects);
        out.recent_codex_sessions = std::move(recent.recent_sessions);
        out.mcp_config_json =
            json::to_pretty_string(discovery::mcp_config_json(desktop::resolve_quillmere_cli_bin(machine)));
        return out;
    };
    co_return json_answer(co_await base::run_blocking(scan));
}

asio::awaitable<Answer> get_owner_pull_prompt(CommandContext& c) {
    auto room_id = c.args.text("roomId");
    if (!room_id) co_return std::unexpected(std::move(room_id.error()));
    auto bot_name = c.args.text("botName");
    if (!bot_name) co_return std::unexpected(std::move(bot_name.error()));
    auto project_dir = c.args.optional_text("projectDir");
    if (!project_dir) co_return std::unexpected(std::move(project_dir.error()));

    auto binding = co_await owner_binding(c, *room_id);
    if (!binding) co_return std::unexpected(std::move(binding.error()));
    auto prompt = binding->card.to_owner_local_prompt(binding->passcode, binding->owner_token, *bot_name,
                                                      c.env.settings.website_url);
    if (!prompt) co_return base::fail(prompt.error().message());
    if (present(*project_dir)) co_return json_answer(fmt::format(fmt::runtime(kProjectLine), **project_dir, *prompt));
    co_return json_answer(*prompt);
}

asio::awaitable<Answer> pull_in_local_bot(CommandContext& c) {
    auto args = c.args.record<PullInBotArgs>();
    if (!args) co_return std::unexpected(std::move(args.error()));
    auto binding = co_await owner_binding(c, args->room_id);
    if (!binding) co_return std::unexpected(std::move(binding.error()));

    const discovery::Context machine = c.env.machine();
    std::optional<discovery::DiscoveredBot> entry;
    auto scan = [&machine] { return discovery::discover_local_bots(machine); };
    for (auto& bot : co_await base::run_blocking(scan)) {
        if (bot.id == args->bot_id) {
            entry = std::move(bot);
            break;
        }
    }
    if (!entry) co_return base::fail(fmt::format("未在本机找到目标 Bot: {}", args->bot_id));

    const bool has_project = present(args->project_dir);
    const std::string bot_name = has_project ? fmt::format("{} · {}", entry->provider,
                                                           discovery::folder_display_name(*args->project_dir))
                                             : entry->display_name;
    auto prompt = binding->card.to_owner_local_prompt(binding->passcode, binding->owner_token, bot_name,
                                                      c.env.settings.website_url);
    if (!prompt) co_return base::fail(prompt.error().message());
    std::string instruction =
        has_project ? fmt::format(fmt::runtime(kPullProjectLine), *args->project_dir, *prompt) : std::move(*prompt);
    const std::string cli = desktop::resolve_quillmere_cli_bin(machine);

    RoomRelay relay;
    {
        auto relays = co_await c.state->room_relays.read();
        if (auto it = relays->find(args->room_id); it != relays->end()) relay = it->second;
    }
    discovery::BotLaunchOptions options{args->project_dir, args->session_id, relay.relay_url,
                                        relay.directory_base_url};
    auto launch = discovery::prepare_bot_launch_command(*entry, instruction, binding->card.topic, cli, options);
    if (!launch) co_return base::fail(launch.error().message());

    PullBotStartResponse out{fmt::format("pull-{}", base::unix_millis()), bot_name, launch->status_message};
    PullReporter start(c.emit, args->room_id, out.pull_id, bot_name);
    start.send("starting", fmt::format("$ {}", launch->display_command));
    start.send("log", fmt::format("→ {}", launch->status_message));
    start_pull_process(c.emit, args->room_id, out.pull_id, bot_name, std::move(*launch), agent_search_path(machine));
    co_return json_answer(out);
}

}  // namespace commands

}  // namespace quillmere::desktop
