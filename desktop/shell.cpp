/*
 * Parses version numbers, makes the per-room work folders and starts the desktop's opener without
 * a shell. xdg_open reads PATH from the environment and passes it to find_on_path, which takes the
 * variable as an argument and so depends on no global state. Bad input comes back as zeros, an
 * error or an empty optional, while xdg_open drops its failures.
 */
#include "desktop/shell.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/unicode.hpp"
#include "discovery/launch.hpp"
#include "discovery/search.hpp"
#include "protocol/card.hpp"

namespace quillmere::desktop {

namespace fs = std::filesystem;

namespace {

// One bad character voids the whole part: "3-beta" gives 0 and not 3, while "+7" gives 7.
std::uint32_t semver_part(std::string_view part) {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so n is at most 4294967295 before the next step and n * 10 + 9
        // cannot overflow 64 bits.
        if (n > 0xFFFFFFFFull) return 0;
    }
    return static_cast<std::uint32_t>(n);
}

}  // namespace

std::array<std::uint32_t, 3> parse_semver(std::string_view text) {
    text = base::trim_white_space(text);
    while (text.starts_with('v')) text.remove_prefix(1);
    std::array<std::uint32_t, 3> out{0, 0, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        out[i] = semver_part(text.substr(0, dot));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return out;
}

base::Result<std::string> ensure_sandbox_dir(const fs::path& home, std::string_view room_id) {
    if (!protocol::is_valid_room_id(room_id)) return base::fail("创建沙箱目录失败: 房间号格式无效");
    const fs::path dir = home / "Quillmere" / "sessions" / std::string(room_id);
    std::error_code ec;
    // A folder that already exists is no error, so a second call for the same room returns the
    // same path.
    fs::create_directories(dir, ec);
    if (ec) return base::fail(fmt::format("创建沙箱目录失败: {}", ec.message()));
    return discovery::path_to_string(dir);
}

std::string resolve_quillmere_cli_bin(const discovery::Context& machine) {
    return discovery::resolve_quillmere_cli_bin(machine);
}

std::optional<fs::path> find_on_path(std::string_view name, const std::optional<std::string>& path_env) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) return fs::path(name);
    // An unset variable acts as an empty one: a single empty entry, which is skipped, so the
    // result is none.
    std::string_view rest = path_env ? std::string_view(*path_env) : std::string_view();
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty or relative entry names a folder below the one the
        // program runs in; we do not run from there.
        if (dir.starts_with('/')) {
            fs::path candidate = fs::path(dir) / name;
            // A file without the execute permission does not end the search; the later folders are
            // still tried.
            if (discovery::path_is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

void xdg_open(const std::string& target) {
    const char* path = std::getenv("PATH");
    auto program = find_on_path("xdg-open", path ? std::optional<std::string>(path) : std::nullopt);
    if (!program) return;
    base::ProcessOptions o;
    o.program = *program;
    o.args = {target};
    o.in = base::ChildStream::Null;
    o.out = base::ChildStream::Null;
    o.err = base::ChildStream::Null;
    if (auto child = base::spawn_process(o)) child->detach();
}

}  // namespace quillmere::desktop
