#pragma once
// Runs a short helper program to completion with its output captured.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace quillmere::discovery {

struct CapturedOutput {
    // The exit code, or -1 when a signal ended the program.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Starts `program` (a path, not looked up on PATH) with `args`, no shell,
// standard input from /dev/null, inherited environment and working folder.
// Waits at most `timeout` for it to end and close its output; past that the
// program and everything it started in its process group are killed and the
// run fails.
base::Result<CapturedOutput> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds timeout);

}  // namespace quillmere::discovery
