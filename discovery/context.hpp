#pragma once
// Everything discovery takes from the machine: the home folder, PATH, the
// fixed tool and application folders, the executable's own path, and how the
// Orca bot listing is run. Tests fill one in by hand; the application uses
// from_process().
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::discovery {

// Runs `program args...` and gives its standard output when it ended with
// exit code 0 within `timeout`; none for a failed start, a failure or a hang.
using ListingRunner = std::function<std::optional<std::string>(
    const std::filesystem::path& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout)>;

// The standard runner: base::run_captured, whose output cap (1 MiB) makes an
// endless listing a failure; standard error is ignored.
std::optional<std::string> run_listing(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout);

struct Context {
    // None when the home folder cannot be determined.
    std::optional<std::filesystem::path> home;
    // The PATH variable as set; none when it is not set.
    std::optional<std::string> path_env;
    // Searched after PATH and the home folder's tool folders, only when the
    // home folder is known.
    std::vector<std::filesystem::path> system_tool_dirs{"/opt/homebrew/bin", "/usr/local/bin"};
    // Searched before "~/Applications".
    std::filesystem::path system_applications_dir{"/Applications"};
    // The running program; none when it cannot be determined.
    std::optional<std::filesystem::path> executable;
    ListingRunner listing_runner = run_listing;
    std::chrono::milliseconds listing_timeout{5000};

    // HOME (or the password database), PATH and /proc/self/exe of this process.
    static Context from_process();
};

}  // namespace quillmere::discovery
