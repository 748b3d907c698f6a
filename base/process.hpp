#pragma once
// Child processes, started the one way the whole program starts them: from an
// argument vector (never through a shell), with only standard input, output
// and error open in the child, default signal handling, and a process group of
// its own so that whatever it starts can be ended with it.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quillmere::base {

// A file descriptor owned by one object.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Where a standard stream of the child goes.
enum class ChildStream : std::uint8_t {
    Null,     // /dev/null
    Inherit,  // the application's own
    Pipe,     // a pipe whose other end the parent holds
};

struct ProcessOptions {
    // Run as given: a path, not looked up on PATH.
    std::filesystem::path program;
    // The arguments after the program's own name, each passed unsplit.
    std::vector<std::string> args;
    // Set on top of the inherited environment, in order (a later pair of the
    // same name wins).
    std::vector<std::pair<std::string, std::string>> env;
    // Working folder; the application's own when none.
    std::optional<std::filesystem::path> cwd;
    ChildStream in = ChildStream::Null;
    ChildStream out = ChildStream::Pipe;
    ChildStream err = ChildStream::Pipe;
};

// A started child. Whoever holds it must wait for it, or detach it.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& o) noexcept;
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child neither waited for nor detached is detached here, never left a zombie.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // The parent's ends of the pipes asked for (empty otherwise); take them
    // to read or write on the caller's own terms.
    UniqueFd& stdin_pipe() { return in_; }
    UniqueFd& stdout_pipe() { return out_; }
    UniqueFd& stderr_pipe() { return err_; }
    // Readable once the child has ended (a pidfd), for waiting on an event
    // loop; empty on kernels without pidfds.
    const UniqueFd& exit_fd() const { return exit_fd_; }

    // The exit code, or -1 when a signal ended the child. wait() blocks;
    // try_wait() answers none while the child runs.
    int wait();
    std::optional<int> try_wait();
    // Sends the signal to the child's whole process group.
    void kill_group(int signal);
    // Nobody waits: the child is reaped in the background when it ends.
    void detach();

private:
    friend Result<ChildProcess> spawn_process(const ProcessOptions& options);
    void finish(int status);

    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    UniqueFd in_, out_, err_, exit_fd_;
};

// Starts the child. Fails when the program cannot be started (missing, not
// executable, bad working folder).
Result<ChildProcess> spawn_process(const ProcessOptions& options);

// The largest output run_captured keeps of each stream.
inline constexpr std::size_t kDefaultCaptureLimit = std::size_t{1} << 20;

struct CapturedOutput {
    // The exit code, or -1 when a signal ended the program.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a helper program to completion with standard output and error
// captured (options.out and options.err are taken as pipes). It fails, with
// the child's process group killed, when the program has not ended and closed
// its output within `timeout`, or when either stream passes `limit` bytes.
Result<CapturedOutput> run_captured(ProcessOptions options, std::chrono::milliseconds timeout,
                                    std::size_t limit = kDefaultCaptureLimit);

}  // namespace quillmere::base
