#include "desktop/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace quillmere::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolder = ".quillmere";
constexpr const char* kFile = "auth_session.json";

// Creates `dir` and its missing parents, each new one with mode 0700.
base::Status make_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto s = make_private_dirs(dir.parent_path()); !s) return s;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(std::strerror(errno));
    if (!fs::is_directory(dir, ec)) return base::fail(fmt::format("{} is not a folder", dir.string()));
    return {};
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

fs::path auth_session_path(const fs::path& home) { return home / kFolder / kFile; }

std::string session_file_text(const AuthSession& session) {
    std::string out;
    base::json::Writer w(out, true);
    base::json::Codec<AuthSession>::write(w, session);
    return out;
}

std::optional<AuthSession> read_saved_auth_session(const fs::path& home) {
    std::ifstream in(auth_session_path(home), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    const std::string s = text.str();
    if (!base::is_valid_utf8(s)) return std::nullopt;
    auto session = base::json::from_json<AuthSession>(s);
    if (!session) return std::nullopt;
    return std::move(*session);
}

base::Status save_auth_session(const fs::path& home, const AuthSession& session) {
    const fs::path path = auth_session_path(home);
    if (auto s = make_private_dirs(path.parent_path()); !s) {
        return base::fail(fmt::format("创建配置目录失败: {}", s.error().message()));
    }
    auto failed = [](std::string why) { return base::fail(fmt::format("保存登录态失败: {}", why)); };

    std::string tmp = (path.parent_path() / ".auth_session.json.XXXXXX").string();
    int fd = ::mkstemp(tmp.data());  // mode 0600
    if (fd < 0) return failed(std::strerror(errno));
    const std::string text = session_file_text(session);
    bool ok = write_all(fd, text) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return failed(std::strerror(err));
    }
    return {};
}

}  // namespace quillmere::desktop
