#pragma once
// Network namespaces and processes for tests that build a small network of
// their own. Everything here cleans up in its destructor, failed test or not.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::p2p::netns {

using Deadline = std::chrono::steady_clock::time_point;

struct RunResult {
    int status = -1;  // exit code; -1 when killed or not started
    std::string output;  // stdout and stderr together
};

// Runs argv to completion, feeding `input` on stdin; killed at `limit`.
RunResult run(const std::vector<std::string>& argv, const std::string& input = {},
              std::chrono::milliseconds limit = std::chrono::seconds(10));

// The full path of a program found on PATH or in the sbin folders, or empty.
std::string find_program(const std::string& name);

// A child process whose output is read line by line. Killed with its whole
// process group when destroyed, and when the test process dies.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The value of the next line "key value" (or "key" alone) after the lines
    // already taken; nullopt at end of output or the deadline.
    std::optional<std::string> wait_for(const std::string& key, Deadline deadline);
    // True once some output line so far or by the deadline contains `text`.
    bool wait_text(const std::string& text, Deadline deadline);
    // Every value of "key" lines seen so far.
    std::vector<std::string> values(const std::string& key) const;
    // Exit code; the child is killed at the deadline (and -1 is returned).
    int wait_exit(Deadline deadline);
    // Everything the child printed so far.
    const std::string& output() const { return out_; }

private:
    bool read_some(Deadline deadline);
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
    std::size_t scanned_ = 0;
    std::optional<int> status_;
};

// A set of network namespaces with names unique to this process. Deleting a
// namespace also deletes the veth ends inside it, and with them their peers.
class Namespaces {
public:
    Namespaces();
    ~Namespaces();
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;

    // Creates one; the error text of `ip` when that fails.
    std::optional<std::string> add(const std::string& role, std::string& name_out);
    const std::vector<std::string>& names() const { return names_; }

    // Namespaces left behind by earlier runs whose process is gone.
    static void remove_stale();

private:
    std::string prefix_;
    std::vector<std::string> names_;
};

}  // namespace quillmere::p2p::netns
