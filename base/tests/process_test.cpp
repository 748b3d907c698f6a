#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

using namespace quillmere::base;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class Scripts {
public:
    Scripts() {
        std::string tmpl = (fs::temp_directory_path() / "qm-proc-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
    }
    ~Scripts() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    Scripts(const Scripts&) = delete;
    Scripts& operator=(const Scripts&) = delete;

    fs::path operator/(std::string_view rel) const { return root_ / rel; }
    fs::path script(std::string_view name, std::string_view body) const {
        fs::path p = root_ / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }

private:
    fs::path root_;
};

ProcessOptions run(const fs::path& program, std::vector<std::string> args = {}) {
    ProcessOptions o;
    o.program = program;
    o.args = std::move(args);
    return o;
}

bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, comm, state;
    return stat >> id >> comm >> state && state != "Z" && state != "X";
}

}  // namespace

TEST(RunCaptured, ExitCodeAndBothStreams) {
    Scripts t;
    // Arguments arrive one by one, unsplit and unexpanded; standard input is empty.
    auto prog = t.script("prog", R"(printf '%s|' "$@"; echo; echo oops >&2
if read line; then echo "stdin: $line"; else echo "stdin empty"; fi
exit 3)");
    auto r = run_captured(run(prog, {"a b", "$HOME", "*"}), 5s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->out, "a b|$HOME|*|\nstdin empty\n");
    EXPECT_EQ(r->err, "oops\n");
}

TEST(RunCaptured, SignalGivesMinusOne) {
    Scripts t;
    auto r = run_captured(run(t.script("prog", "kill -9 $$")), 5s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, -1);
}

TEST(RunCaptured, ProgramsThatCannotStartFail) {
    Scripts t;
    std::ofstream(t / "not-exec") << "#!/bin/sh\necho hi\n";
    EXPECT_FALSE(run_captured(run(t / "missing"), 5s));
    EXPECT_FALSE(run_captured(run(t / "not-exec"), 5s));
    auto bad_cwd = run(t.script("prog", "echo hi"));
    bad_cwd.cwd = t / "no-such-folder";
    EXPECT_FALSE(run_captured(bad_cwd, 5s));
}

TEST(RunCaptured, HangIsKilledWithWhatItStarted) {
    Scripts t;
    // The script's child keeps the output open: both must go at the limit.
    auto pidfile = t / "child.pid";
    auto r = run_captured(run(t.script("hang", "sleep 30 & echo $! > '" + pidfile.string() + "'; wait")), 300ms);
    ASSERT_FALSE(r);
    pid_t child = 0;
    std::ifstream(pidfile) >> child;
    ASSERT_GT(child, 0);
    for (int i = 0; i < 100 && running(child); ++i) ::usleep(10000);
    EXPECT_FALSE(running(child));
}

TEST(RunCaptured, OutputPastTheLimitFails) {
    Scripts t;
    // A program that prints without end, on either stream, is stopped at the cap.
    for (std::string_view body : {"exec yes", "exec yes >&2"}) {
        auto r = run_captured(run(t.script("flood", body)), 20s, 64 * 1024);
        ASSERT_FALSE(r) << body;
        EXPECT_NE(r.error().message().find("65536"), std::string::npos) << r.error().message();
    }
    // Exactly the limit is still a result.
    auto r = run_captured(run(t.script("exact", "head -c 65536 /dev/zero")), 20s, 64 * 1024);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->out.size(), 65536u);
}

TEST(SpawnProcess, ChildSeesOnlyTheStandardStreams) {
    Scripts t;
    // Descriptors without close-on-exec, as a socket or a library's file may be.
    int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(sock, 0);
    ASSERT_GE(file, 0);
    auto r = run_captured(run(t.script("fds", "exec ls /proc/self/fd")), 5s);
    ::close(sock);
    ::close(file);
    ASSERT_TRUE(r) << r.error().message();
    // 0, 1, 2 and the descriptor ls opens to list the folder.
    EXPECT_EQ(r->out, "0\n1\n2\n3\n");
}

TEST(SpawnProcess, EnvironmentFolderSignalsAndGroup) {
    Scripts t;
    ::setenv("QM_PROCESS_TEST_KEEP", "kept", 1);
    ::setenv("QM_PROCESS_TEST_OVER", "old", 1);
    auto o = run(t.script("env", R"(echo "$QM_PROCESS_TEST_KEEP $QM_PROCESS_TEST_OVER $QM_PROCESS_TEST_NEW"
pwd
grep SigBlk /proc/self/status | cut -f2
grep SigIgn /proc/self/status | cut -f2
awk '{print $5}' /proc/$$/stat
echo $$)"));
    o.env = {{"QM_PROCESS_TEST_OVER", "first"}, {"QM_PROCESS_TEST_NEW", "new"}, {"QM_PROCESS_TEST_OVER", "last"}};
    o.cwd = fs::temp_directory_path();
    // An ignored or blocked signal of the application does not carry over.
    struct sigaction old_pipe{};
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    auto r = run_captured(o, 5s);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_TRUE(r) << r.error().message();

    std::istringstream lines(r->out);
    std::string env, cwd, blk, ign, pgid, pid;
    std::getline(lines, env);
    std::getline(lines, cwd);
    std::getline(lines, blk);
    std::getline(lines, ign);
    std::getline(lines, pgid);
    std::getline(lines, pid);
    EXPECT_EQ(env, "kept last new");
    EXPECT_EQ(fs::path(cwd), fs::canonical(fs::temp_directory_path()));
    EXPECT_EQ(std::stoull(blk, nullptr, 16), 0u);
    EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ign;
    EXPECT_EQ(pgid, pid) << "the child leads a process group of its own";
}

TEST(SpawnProcess, PipesExitDescriptorAndGroupKill) {
    Scripts t;
    ProcessOptions o = run(t.script("cat", "exec cat"));
    o.in = ChildStream::Pipe;
    o.err = ChildStream::Null;
    auto child = spawn_process(o);
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_FALSE(child->stderr_pipe());
    ASSERT_EQ(::write(child->stdin_pipe().get(), "ping", 4), 4);
    child->stdin_pipe().reset();
    char buf[16];
    ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "ping");
    ASSERT_TRUE(child->exit_fd());
    pollfd pfd{child->exit_fd().get(), POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 5000), 1) << "the exit descriptor wakes an event loop";
    EXPECT_EQ(child->wait(), 0);

    auto sleeper = spawn_process(run(t.script("sleep", "sleep 30")));
    ASSERT_TRUE(sleeper);
    EXPECT_FALSE(sleeper->try_wait());
    sleeper->kill_group(SIGTERM);
    EXPECT_EQ(sleeper->wait(), -1);
}
