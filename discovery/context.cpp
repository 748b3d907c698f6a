/*
 * Fills a Context from the running process, leaving a value that cannot be had as none instead of
 * raising an error, and supplies the default listing runner, which turns every failure into none.
 */
#include "discovery/context.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/process.hpp"

namespace quillmere::discovery {

std::optional<std::string> run_listing(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout) {
    base::ProcessOptions options;
    options.program = program;
    options.args = args;
    auto r = base::run_captured(std::move(options), timeout);
    if (!r || r->exit_code != 0) return std::nullopt;
    return std::move(r->out);
}

namespace {

std::optional<std::filesystem::path> process_home() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, hence the 16384 fallback. pw_dir points
    // into buf, so the path must be built while buf is alive.
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

}  // namespace

Context Context::from_process() {
    Context c;
    c.home = process_home();
    // An empty PATH is kept as an empty string, while an empty HOME counts as unset.
    if (const char* p = std::getenv("PATH")) c.path_env = std::string(p);
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) c.executable = std::move(exe);
    return c;
}

}  // namespace quillmere::discovery
