/*
 * Starts child processes with their output on a pipe, reads it against a deadline, and creates and
 * deletes network namespaces by running the `ip` program. `run` and `Child` share one path:
 * `spawn` forks, `read_into` drains the pipe, and `reap` collects the exit code or kills the
 * process group once the deadline passes. `run` does all of that in one call, while `Child` keeps
 * the pipe, the collected text and a scan position between calls. `Namespaces` puts the owner's
 * pid in the names it gives, so a later process can tell which ones were abandoned.
 */
#include "p2p/tests/netns/sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace quillmere::p2p::netns {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* name_prefix = "qmnt-";

// Time left for one `poll`, cut to 0 to 1000 ms so the cast to int cannot overflow. With 20 s left
// it gives 1000, so callers must loop and check the deadline themselves.
int millis_until(Deadline d) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// Forks argv with stdout and stderr on one pipe (returned in out_fd) and, when
// in_fd is given, stdin on another. The child leads its own process group and
// dies with the thread that started it.
pid_t spawn(const std::vector<std::string>& argv, int& out_fd, int* in_fd) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2], in[2] = {-1, -1};
    // Close-on-exec keeps these ends out of children started later; an inherited write end would
    // hold off end of output. The `dup2` copies below lose the flag and survive the exec.
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    if (in_fd && pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return -1;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before `prctl` took effect, no death signal would come; a changed
        // parent pid reveals that.
        if (getppid() != parent) _exit(127);
        dup2(out[1], 1);
        dup2(out[1], 2);
        if (in_fd) {
            dup2(in[0], 0);
        } else {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its write end, or its reads would never see end of output.
    close(out[1]);
    if (in_fd) close(in[0]);
    if (pid < 0) {
        close(out[0]);
        if (in_fd) close(in[1]);
        return -1;
    }
    // Set on both sides of the fork, so the group exists whichever process runs first.
    setpgid(pid, pid);
    out_fd = out[0];
    if (in_fd) *in_fd = in[1];
    return pid;
}

void kill_group(pid_t pid) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The exit code once the child ends; nullopt when it had to be killed (with
// its group) at the deadline.
std::optional<int> reap(pid_t pid, Deadline deadline) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return decode(status);
        // An error from `waitpid` ends here too, not just the deadline. The blocking wait after
        // the kill leaves no zombie.
        if (r < 0 || Clock::now() >= deadline) {
            kill_group(pid);
            waitpid(pid, &status, 0);
            return std::nullopt;
        }
        usleep(5000);
    }
}

// Reads what is there by the deadline; false at end of output or deadline.
bool read_into(int fd, std::string& out, Deadline deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, millis_until(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (Clock::now() >= deadline) return false;
            continue;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

// For key "id", the line "id abc" gives "abc" and "id" alone gives an empty string, but "idx 1"
// does not match.
std::optional<std::string> match(std::string_view line, const std::string& key) {
    if (line == key) return std::string();
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ')
        return std::string(line.substr(key.size() + 1));
    return std::nullopt;
}

// EPERM means that the process exists but may not be signalled by us.
bool process_alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

void delete_namespace(const std::string& ip, const std::string& name) {
    // Processes still inside keep a deleted namespace alive.
    auto pids = run({ip, "netns", "pids", name});
    std::istringstream in(pids.output);
    for (pid_t p; in >> p;) kill(p, SIGKILL);
    run({ip, "netns", "del", name});
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds limit) {
    RunResult res;
    int out = -1, in = -1;
    pid_t pid = spawn(argv, out, &in);
    if (pid < 0) {
        res.output = std::string("cannot start ") + argv.at(0) + ": " + std::strerror(errno);
        return res;
    }
    // Small inputs only (rule sets): they fit the pipe buffer.
    if (!input.empty()) (void)!write(in, input.data(), input.size());
    // Gives the child end of input; a program that reads stdin to its end would otherwise wait
    // until the limit.
    close(in);
    auto deadline = Clock::now() + limit;
    while (read_into(out, res.output, deadline)) {
    }
    close(out);
    if (auto status = reap(pid, deadline)) {
        res.status = *status;
    } else {
        res.output += "\n(killed at the time limit)";
    }
    return res;
}

std::string find_program(const std::string& name) {
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    // Appended last, so PATH entries win over these folders.
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream in(dirs);
    for (std::string d; std::getline(in, d, ':');) {
        if (d.empty()) continue;
        std::string p = d + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

// Only a failed pipe or fork shows up here. When the exec fails, the child exits with 127.
Child::Child(const std::vector<std::string>& argv) {
    pid_ = spawn(argv, fd_, nullptr);
    if (pid_ < 0) out_ = std::string("cannot start ") + argv.at(0) + ": " + std::strerror(errno);
}

Child::~Child() {
    // Once `status_` is set the pid has been reaped and may belong to another process, so it must
    // not be signalled.
    if (pid_ > 0 && !status_) {
        kill_group(pid_);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
    if (fd_ >= 0) close(fd_);
}

bool Child::read_some(Deadline deadline) { return fd_ >= 0 && read_into(fd_, out_, deadline); }

// Lines that do not match are consumed too: after "id a", "addr b", "ready 1", waiting for "ready"
// passes over "addr", which only `values` can still find. An unfinished last line stays unscanned
// until its newline arrives.
std::optional<std::string> Child::wait_for(const std::string& key, Deadline deadline) {
    for (;;) {
        for (;;) {
            auto nl = out_.find('\n', scanned_);
            if (nl == std::string::npos) break;
            std::string_view line(out_.data() + scanned_, nl - scanned_);
            scanned_ = nl + 1;
            if (auto v = match(line, key)) return v;
        }
        if (!read_some(deadline)) return std::nullopt;
    }
}

// Searches all output from the start and leaves the scan position of `wait_for` alone.
bool Child::wait_text(const std::string& text, Deadline deadline) {
    while (out_.find(text) == std::string::npos)
        if (!read_some(deadline)) return false;
    return true;
}

std::vector<std::string> Child::values(const std::string& key) const {
    std::vector<std::string> out;
    std::istringstream in(out_);
    for (std::string line; std::getline(in, line);)
        if (auto v = match(line, key)) out.push_back(*v);
    return out;
}

int Child::wait_exit(Deadline deadline) {
    if (status_) return *status_;
    if (pid_ < 0) return -1;
    // Drains the pipe before reaping, since a child blocked on a full pipe could not exit.
    while (read_some(deadline)) {
    }
    status_ = reap(pid_, deadline).value_or(-1);
    return *status_;
}

Namespaces::Namespaces() {
    static std::atomic<int> counter{0};
    prefix_ = std::string(name_prefix) + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-";
}

Namespaces::~Namespaces() {
    auto ip = find_program("ip");
    for (auto it = names_.rbegin(); it != names_.rend(); ++it) delete_namespace(ip, *it);
}

std::optional<std::string> Namespaces::add(const std::string& role, std::string& name_out) {
    name_out = prefix_ + role;
    auto r = run({find_program("ip"), "netns", "add", name_out});
    if (r.status != 0) return r.output.empty() ? std::string("ip netns add failed") : r.output;
    // Recorded only on success, so the destructor deletes just what was created here.
    names_.push_back(name_out);
    return std::nullopt;
}

void Namespaces::remove_stale() {
    DIR* dir = opendir("/run/netns");
    if (!dir) return;
    std::vector<std::string> stale;
    while (auto* e = readdir(dir)) {
        std::string n = e->d_name;
        if (n.rfind(name_prefix, 0) != 0) continue;
        // `atol` stops at the next dash: "qmnt-4211-0-x" gives 4211. Namespaces of a live owner
        // stay, which spares tests running in parallel.
        pid_t owner = static_cast<pid_t>(std::atol(n.c_str() + std::strlen(name_prefix)));
        if (owner > 0 && !process_alive(owner)) stale.push_back(n);
    }
    closedir(dir);
    auto ip = find_program("ip");
    for (auto& n : stale) delete_namespace(ip, n);
}

}  // namespace quillmere::p2p::netns
