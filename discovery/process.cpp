#include "discovery/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace quillmere::discovery {
namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool make_pipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.fd = p[0];
    w.fd = p[1];
    return true;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

base::Result<CapturedOutput> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;

    Fd out_r, out_w, err_r, err_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))
        return base::fail(fmt::format("创建管道失败: {}", std::strerror(errno)));

    SpawnSetup s;
    posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&s.actions, out_w.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&s.actions, err_w.fd, STDERR_FILENO);
    // Its own process group, so a time-out also ends whatever it started.
    posix_spawnattr_setpgroup(&s.attr, 0);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP);

    std::string prog = program.string();
    std::vector<char*> argv;
    argv.push_back(prog.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, prog.c_str(), &s.actions, &s.attr, argv.data(), environ);
    if (rc != 0) return base::fail(fmt::format("启动进程失败: {}", std::strerror(rc)));
    out_w.reset();
    err_w.reset();
    // Past the deadline: end the program's whole process group.
    auto give_up = [&] {
        ::kill(-pid, SIGKILL);
        reap(pid);
        return base::fail(fmt::format("进程超时（{} 毫秒）已被终止", timeout.count()));
    };

    CapturedOutput result;
    std::array<pollfd, 2> fds{pollfd{out_r.fd, POLLIN, 0}, pollfd{err_r.fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    bool timed_out = false;
    char buf[8192];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            timed_out = true;  // cannot watch it any longer: treat like a hang
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;  // end of stream; closed by Fd below
            }
        }
    }
    if (timed_out) return give_up();
    // Output is closed; the program may still be finishing. Bound that too.
    for (;;) {
        int status = 0;
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return result;
        }
        if (w < 0 && errno != EINTR) return base::fail(fmt::format("等待进程状态失败: {}", std::strerror(errno)));
        if (Clock::now() >= deadline) return give_up();
        ::usleep(2000);
    }
}

}  // namespace quillmere::discovery
