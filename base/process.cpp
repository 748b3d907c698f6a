/*
 * Starts child processes with posix_spawn, tracks them until they are reaped, and can collect
 * their output under a time and size limit. spawn_process wires up the three standard streams and
 * hands the parent's pipe ends, the pid and, where the kernel provides one, a pidfd to a
 * ChildProcess. That object reaps through wait or try_wait, and exit_code_ then records that the
 * pid must not be used again. run_captured builds on both: it drains the two pipes first, then
 * waits for the exit, with one deadline covering both phases.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace quillmere::base {

// A negative fd_ means nothing is held, so close is skipped for it.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

// Ties the init and destroy calls together so that the early returns in spawn_process release both
// objects. Copying is disabled because two copies would destroy the same state twice.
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
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Both ends close on exec: the child gets its end only through dup2.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    read_end.reset(p[0]);
    write_end.reset(p[1]);
    return true;
}

// The inherited environment with the overrides applied.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : overrides) {
        std::string prefix = name + "=";
        // The prefix includes the equals sign, so overriding PATH removes "PATH=/bin" but keeps
        // "PATHEXT=x". When a name occurs twice in the overrides, the later pair removes the
        // earlier one and wins.
        std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
        env.push_back(prefix + value);
    }
    return env;
}

// Builds the null-terminated array that posix_spawn expects. The pointers refer to the strings'
// own buffers, so texts must outlive the result and stay unmodified while it is in use.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// A normal exit with code 3 gives 3; a child ended by a signal has no exit code and gives -1.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Reaps the child, retrying when a signal interrupts the wait. The -1 returned on failure does not
// count as a normal exit, so exit_code_of turns it into -1 as well.
int wait_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

// Setting the source's pid_ to -1 leaves exactly one owner: the source's destructor then starts no
// reaper for a child it gave away.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      exit_code_(o.exit_code_),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      exit_fd_(std::move(o.exit_fd_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        // Lets go of the current child before taking over the other one. Without the
        // self-assignment check this would drop the very child being assigned.
        detach();
        pid_ = std::exchange(o.pid_, -1);
        exit_code_ = o.exit_code_;
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
        exit_fd_ = std::move(o.exit_fd_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { detach(); }

// Once the child is reaped the kernel may reuse its pid, so storing the exit code also stops later
// waits and kills from touching it.
void ChildProcess::finish(int status) {
    exit_code_ = exit_code_of(status);
    exit_fd_.reset();
}

int ChildProcess::wait() {
    if (!exit_code_ && pid_ > 0) finish(wait_blocking(pid_));
    return exit_code_.value_or(-1);
}

// Returns an empty optional while the child is still running: waitpid with WNOHANG then yields 0,
// and neither branch below applies.
std::optional<int> ChildProcess::try_wait() {
    if (!exit_code_ && pid_ > 0) {
        int status = 0;
        pid_t w;
        do {
            w = ::waitpid(pid_, &status, WNOHANG);
        } while (w < 0 && errno == EINTR);
        if (w == pid_) finish(status);
        else if (w < 0) exit_code_ = -1;  // not ours to wait for any more
    }
    return exit_code_;
}

void ChildProcess::kill_group(int signal) {
    // The group outlives a child that already ended but was not reaped yet.
    if (pid_ > 0 && !exit_code_) ::kill(-pid_, signal);
}

// Gives up the child without killing it. If it was not reaped yet, a background thread waits for
// it so that it does not remain a zombie; the pid is captured by value because this object may be
// gone by then.
void ChildProcess::detach() {
    if (pid_ > 0 && !exit_code_) {
        std::thread([pid = pid_] { wait_blocking(pid); }).detach();
    }
    pid_ = -1;
    exit_code_.reset();
    in_.reset();
    out_.reset();
    err_.reset();
    exit_fd_.reset();
}

Result<ChildProcess> spawn_process(const ProcessOptions& o) {
    struct Wiring {
        ChildStream mode;
        int target;
        UniqueFd parent, child;
    };
    std::array<Wiring, 3> wiring{
        Wiring{o.in, STDIN_FILENO, {}, {}},
        Wiring{o.out, STDOUT_FILENO, {}, {}},
        Wiring{o.err, STDERR_FILENO, {}, {}},
    };
    SpawnSetup s;
    // File actions run in the child in the order they are added, so the dup2 calls must precede
    // the closefrom that closes the pipe's original descriptors. A mode other than Null or Pipe
    // adds no action, and the child inherits that stream.
    for (auto& w : wiring) {
        if (w.mode == ChildStream::Null) {
            posix_spawn_file_actions_addopen(&s.actions, w.target, "/dev/null",
                                             w.target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        } else if (w.mode == ChildStream::Pipe) {
            // The child reads from stdin but writes to the other two, hence the swapped ends.
            bool ok = w.target == STDIN_FILENO ? make_pipe(w.child, w.parent) : make_pipe(w.parent, w.child);
            if (!ok) return fail(fmt::format("创建管道失败: {}", std::strerror(errno)));
            posix_spawn_file_actions_adddup2(&s.actions, w.child.get(), w.target);
        }
    }
    // Nothing but the three standard streams: no socket, pipe or file of the
    // application leaks into the child, whatever lacks close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
    if (o.cwd) posix_spawn_file_actions_addchdir_np(&s.actions, o.cwd->c_str());

    // Default dispositions (the application may ignore SIGPIPE), nothing
    // blocked, and a group of its own.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    // Group 0 makes the child's pid its group id, which is why kill_group can signal the whole
    // group through -pid_.
    posix_spawnattr_setpgroup(&s.attr, 0);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv_texts{o.program.string()};
    argv_texts.insert(argv_texts.end(), o.args.begin(), o.args.end());
    std::vector<std::string> env_texts = child_environment(o.env);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);

    pid_t pid = -1;
    // Does no PATH search, and reports failure through its return value, not errno.
    int rc = ::posix_spawn(&pid, o.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
    if (rc != 0) return fail(fmt::format("启动进程失败: {}", std::strerror(rc)));

    ChildProcess child;
    child.pid_ = pid;
    // Only the parent's ends go into the result. A child's write end kept open here would stop the
    // reader from ever seeing end of stream.
    child.in_ = std::move(wiring[0].parent);
    child.out_ = std::move(wiring[1].parent);
    child.err_ = std::move(wiring[2].parent);
    // Safe against pid reuse: the child is ours and not reaped yet.
    long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd >= 0) {
        child.exit_fd_.reset(static_cast<int>(pidfd));
        ::fcntl(child.exit_fd_.get(), F_SETFD, FD_CLOEXEC);
    }
    return child;
}

Result<CapturedOutput> run_captured(ProcessOptions options, std::chrono::milliseconds timeout, std::size_t limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    // Overrides the caller's choice for both output streams; the stdin mode is kept.
    options.out = ChildStream::Pipe;
    options.err = ChildStream::Pipe;
    auto child = spawn_process(options);
    if (!child) return std::unexpected(std::move(child.error()));

    const std::string timed_out = fmt::format("进程超时（{} 毫秒）已被终止", timeout.count());
    auto give_up = [&](std::string why, ErrorKind kind = ErrorKind::Other) {
        // The kill must come before the wait: after reaping, kill_group does nothing. SIGKILL
        // cannot be ignored, so the wait is not left to the program's cooperation.
        child->kill_group(SIGKILL);
        child->wait();
        return fail(kind, std::move(why));
    };

    CapturedOutput result;
    // Both pipes are polled together, since a child blocked on a full stderr pipe would never
    // finish its stdout.
    std::array<pollfd, 2> fds{pollfd{child->stdout_pipe().get(), POLLIN, 0},
                              pollfd{child->stderr_pipe().get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    char buf[16384];
    // A stream ends only when every holder of its write end has closed it, so a background
    // grandchild can keep this loop going until the deadline. poll skips entries with a negative
    // fd.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return give_up(timed_out, ErrorKind::TimedOut);
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return give_up(fmt::format("等待进程输出失败: {}", std::strerror(errno)));
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event leads to a read, including a hang-up, so data still buffered in the pipe
            // is collected before the 0 that marks the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                // The limit applies to each stream separately. With a limit of 100 and 90 bytes
                // stored, 10 more are accepted and 11 end the run.
                if (sinks[i]->size() + static_cast<std::size_t>(got) > limit)
                    return give_up(fmt::format("进程输出超过 {} 字节已被终止", limit), ErrorKind::TooLarge);
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;  // end of stream
            }
        }
    }
    // Output is closed; the program may still be finishing. Bound that too.
    for (;;) {
        if (auto code = child->try_wait()) {
            result.exit_code = *code;
            return result;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return give_up(timed_out, ErrorKind::TimedOut);
        // A pidfd becomes readable when the process exits, so poll wakes up at once; without one,
        // the exit is checked every 2 milliseconds.
        if (child->exit_fd()) {
            pollfd pfd{child->exit_fd().get(), POLLIN, 0};
            ::poll(&pfd, 1, static_cast<int>(left));
        } else {
            ::usleep(2000);
        }
    }
}

}  // namespace quillmere::base
