#include "discovery/search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unicode.hpp"

namespace quillmere::discovery {

namespace fs = std::filesystem;

std::string path_to_string(const fs::path& path) { return base::utf8_lossy(path.native()); }

bool path_exists(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

bool path_is_folder(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_is_file(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

std::optional<int> open_regular_file(const fs::path& p) {
    // Non-blocking so that opening a pipe returns at once; no effect on files.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

enum class Past { Fail, Cut };

// At most `limit` bytes (up to the first line feed when asked); past the
// limit, none or the first `limit` bytes.
std::optional<std::string> read_regular(const fs::path& p, bool first_line_only, std::size_t limit, Past past) {
    auto fd = open_regular_file(p);
    if (!fd) return std::nullopt;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(*fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(*fd);
            return std::nullopt;
        }
        if (n == 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        std::size_t nl = first_line_only ? chunk.find('\n') : std::string_view::npos;
        if (nl != std::string_view::npos) chunk = chunk.substr(0, nl + 1);
        if (text.size() + chunk.size() > limit) {
            ::close(*fd);
            if (past == Past::Fail) return std::nullopt;
            text.append(chunk.substr(0, limit - text.size()));
            return text;
        }
        text.append(chunk);
        if (nl != std::string_view::npos) break;
    }
    ::close(*fd);
    return text;
}

}  // namespace

std::optional<std::string> read_regular_file(const fs::path& p) {
    return read_regular(p, false, kReadLimit, Past::Fail);
}

std::optional<std::string> read_first_line(const fs::path& p) { return read_regular(p, true, kReadLimit, Past::Fail); }

std::optional<std::string> read_file_head(const fs::path& p, std::size_t n) {
    return read_regular(p, false, n, Past::Cut);
}

namespace {

// Components of a path text the way they compare: root marker, then the
// names; empty segments and "." past the start dropped.
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    if (!p.empty() && p.front() == '/') out.emplace_back("/");
    std::size_t i = 0;
    bool first = true;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view seg = p.substr(i, j - i);
        bool keep = !seg.empty() && (seg != "." || (first && out.empty()));
        if (keep) out.push_back(seg);
        if (!seg.empty()) first = false;
        i = j + 1;
    }
    return out;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return components(a.native()) == components(b.native()); }

std::optional<std::string_view> last_component(std::string_view path) {
    auto parts = components(path);
    if (parts.empty()) return std::nullopt;
    std::string_view last = parts.back();
    if (last == "/" || last == "." || last == "..") return std::nullopt;
    return last;
}

std::string folder_display_name(std::string_view path) {
    auto last = last_component(path);
    if (last && base::is_valid_utf8(*last)) return std::string(*last);
    return std::string(path);
}

std::vector<fs::path> tool_search_folders(const Context& ctx) {
    std::vector<fs::path> dirs;
    if (ctx.path_env) {
        std::string_view p = *ctx.path_env;
        std::size_t i = 0;
        for (;;) {
            std::size_t j = p.find(':', i);
            std::string_view entry = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
            // An empty or relative entry names a folder below wherever the
            // program runs (the agent runs in the project folder): a file
            // there named like a tool would be taken for it.
            if (entry.starts_with('/')) dirs.emplace_back(std::string(entry));
            if (j == std::string_view::npos) break;
            i = j + 1;
        }
    }
    if (ctx.home) {
        std::vector<fs::path> extra;
        for (const char* rel : {".local/bin", ".cargo/bin", ".npm-global/bin", ".volta/bin", ".bun/bin"})
            extra.push_back(*ctx.home / rel);
        extra.insert(extra.end(), ctx.system_tool_dirs.begin(), ctx.system_tool_dirs.end());
        for (auto& d : extra) {
            bool held = false;
            for (const auto& have : dirs) held = held || same_path(have, d);
            if (!held) dirs.push_back(std::move(d));
        }
    }
    return dirs;
}

std::optional<fs::path> find_in_path(const Context& ctx, const std::vector<std::string_view>& names,
                                     const std::function<bool(const fs::path&)>& accept) {
    for (const auto& dir : tool_search_folders(ctx)) {
        for (auto name : names) {
            fs::path candidate = dir / name;
            if (path_is_file(candidate) && (!accept || accept(candidate))) return candidate;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> find_desktop_app(const Context& ctx, const std::vector<std::string_view>& names) {
    std::vector<fs::path> dirs{ctx.system_applications_dir};
    if (ctx.home) dirs.push_back(*ctx.home / "Applications");
    for (const auto& dir : dirs) {
        for (auto name : names) {
            fs::path candidate = dir / name;
            if (path_exists(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace quillmere::discovery
