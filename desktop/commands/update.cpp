// The update check, the installer download and opening links. Opening goes
// through xdg-open with one argument; nothing is ever executed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/unicode.hpp"
#include "desktop/app_config.hpp"
#include "desktop/commands/command.hpp"
#include "desktop/commands/records.hpp"
#include "transport/http.hpp"

namespace quillmere::desktop::commands {

namespace json = base::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kVersionTimeout = 6s;
constexpr unsigned kDownloadRedirects = 5;
constexpr std::uint64_t kMaxInstallerBytes = std::uint64_t{512} << 20;
constexpr std::string_view kFallbackMinVersion = "0.1.0";

std::string status_with_reason(unsigned status) {
    auto phrase = transport::reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// The value at a JSON pointer ("/a/b"), objects only; null when missing.
const json::Value* at_pointer(const json::Value& root, std::string_view pointer) {
    const json::Value* v = &root;
    while (!pointer.empty()) {
        if (pointer.front() != '/') return nullptr;
        pointer.remove_prefix(1);
        auto slash = pointer.find('/');
        std::string token(pointer.substr(0, slash));
        pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
        std::string unescaped;
        for (std::size_t i = 0; i < token.size(); ++i) {
            if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
                unescaped.push_back(token[i + 1] == '0' ? '~' : '/');
                ++i;
            } else {
                unescaped.push_back(token[i]);
            }
        }
        if (!v->is_object()) return nullptr;
        v = v->find(unescaped);
        if (!v) return nullptr;
    }
    return v;
}

std::string string_or(const json::Value* v, std::string_view fallback) {
    return v && v->is_string() ? v->as_string() : std::string(fallback);
}

bool older(const std::array<std::uint32_t, 3>& a, const std::array<std::uint32_t, 3>& b) { return a < b; }

// The installer streams into a temporary file beside its final name; only a
// complete download is renamed over that name, so a failure leaves nothing.
class PartFile {
public:
    explicit PartFile(fs::path folder) : folder_(std::move(folder)) {}
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() { discard(); }

    // Called on the HTTP client's thread; false ends the transfer.
    bool write(std::string_view chunk) {
        std::lock_guard lock(mu_);
        size_ += chunk.size();
        if (size_ > kMaxInstallerBytes) {
            too_large_ = true;
            return false;
        }
        if (fd_ < 0 && !open_locked()) return false;
        while (!chunk.empty()) {
            ssize_t n = ::write(fd_, chunk.data(), chunk.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                save_error_ = std::strerror(errno);
                return false;
            }
            chunk.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    bool too_large() const { return too_large_; }
    const std::optional<std::string>& save_error() const { return save_error_; }

    // Puts the complete file under `target`; the error text on failure.
    std::optional<std::string> commit(const fs::path& target) {
        std::lock_guard lock(mu_);
        if (fd_ < 0 && !open_locked()) return save_error_;
        if (::fchmod(fd_, 0644) != 0 || ::fsync(fd_) != 0) return std::string(std::strerror(errno));
        int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return std::string(std::strerror(errno));
        if (::rename(tmp_.c_str(), target.c_str()) != 0) return std::string(std::strerror(errno));
        tmp_.clear();
        return std::nullopt;
    }

    void discard() {
        std::lock_guard lock(mu_);
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        if (!tmp_.empty()) ::unlink(tmp_.c_str());
        tmp_.clear();
    }

private:
    bool open_locked() {
        std::string pattern = (folder_ / ".quillmere-download.XXXXXX").string();
        int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            save_error_ = std::strerror(errno);
            return false;
        }
        fd_ = fd;
        tmp_ = pattern;
        return true;
    }

    std::mutex mu_;
    fs::path folder_;
    std::string tmp_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    bool too_large_ = false;
    std::optional<std::string> save_error_;
};

// "Quillmere_{}_amd64.deb" with every space, "/" and "\" taken out of the version.
std::string installer_file_name(std::string_view version) {
    std::string cleaned;
    for (char ch : version) {
        if (ch != ' ' && ch != '/' && ch != '\\') cleaned.push_back(ch);
    }
    return fmt::format(fmt::runtime(kInstaller.file_name), cleaned);
}

}  // namespace

asio::awaitable<Answer> check_app_update(CommandContext& c) {
    transport::HttpRequest r;
    r.url = c.env.settings.api_base_url + "/v1/client/version";
    r.timeout = kVersionTimeout;
    auto res = co_await transport::http_send(std::move(r));
    if (!res) {
        if (res.error().kind == transport::HttpFailure::Kind::ClientNotCreated) co_return std::unexpected(res.error().error);
        co_return base::fail(fmt::format("检查更新失败: {}", res.error().error.message()));
    }
    if (res->status < 200 || res->status > 299) {
        co_return base::fail(fmt::format("检查更新服务返回异常状态: {}", status_with_reason(res->status)));
    }
    if (res->body_error) co_return std::unexpected(*res->body_error);
    auto reply = json::parse(res->body);
    if (!reply) co_return std::unexpected(std::move(reply.error()));

    const bool obj = reply->is_object();
    AppUpdateCheckResponse out;
    out.current_version = std::string(kVersion);
    out.latest_version = string_or(obj ? reply->find("latest_version") : nullptr, kVersion);
    out.min_supported_version = string_or(obj ? reply->find("min_supported_version") : nullptr, kFallbackMinVersion);
    out.release_notes = string_or(obj ? reply->find("release_notes") : nullptr, "");
    out.download_url = string_or(at_pointer(*reply, kInstaller.json_pointer), c.env.settings.download_url);
    const auto current = parse_semver(kVersion);
    out.update_available = older(current, parse_semver(out.latest_version));
    out.force_update = older(current, parse_semver(out.min_supported_version));
    co_return json_answer(out);
}

asio::awaitable<Answer> download_and_open_update(CommandContext& c) {
    auto url_arg = c.args.text("downloadUrl");
    if (!url_arg) co_return std::unexpected(std::move(url_arg.error()));
    auto version = c.args.text("version");
    if (!version) co_return std::unexpected(std::move(version.error()));

    const std::string url(base::trim_white_space(*url_arg));
    if (!url.starts_with("https://")) co_return base::fail("无效的更新下载地址");
    if (!url.ends_with(kInstaller.suffix)) {
        c.env.open(url);
        co_return json_answer(std::string("已在浏览器打开新版下载页"));
    }

    const fs::path folder = c.env.home / "Downloads";
    std::error_code ec;
    fs::create_directories(folder, ec);  // a failure shows when the file is written

    auto part = std::make_shared<PartFile>(folder);
    transport::HttpRequest r;
    r.url = url;
    r.timeout = c.env.download_timeout;
    r.max_redirects = kDownloadRedirects;
    r.https_only = true;
    r.body_sink = [part](std::string_view chunk) { return part->write(chunk); };
    auto res = co_await transport::http_send(std::move(r));
    if (!res) {
        part->discard();
        if (res.error().kind == transport::HttpFailure::Kind::ClientNotCreated) co_return std::unexpected(res.error().error);
        co_return base::fail(fmt::format("下载更新包失败: {}", res.error().error.message()));
    }
    if (res->status < 200 || res->status > 299) {
        part->discard();
        co_return base::fail(fmt::format("下载更新包返回 HTTP {}", status_with_reason(res->status)));
    }
    if (part->save_error()) {
        std::string why = *part->save_error();
        part->discard();
        co_return base::fail(fmt::format("保存安装包失败: {}", why));
    }
    if (part->too_large()) {
        part->discard();
        co_return base::fail(fmt::format("读取更新包数据失败: 安装包超过 {} MiB", kMaxInstallerBytes >> 20));
    }
    if (res->body_error) {
        part->discard();
        co_return base::fail(fmt::format("读取更新包数据失败: {}", res->body_error->message()));
    }
    const fs::path target = folder / installer_file_name(*version);
    if (auto why = part->commit(target)) {
        part->discard();
        co_return base::fail(fmt::format("保存安装包失败: {}", *why));
    }
    const std::string shown = target.string();
    c.env.open(shown);
    co_return json_answer(fmt::format("已下载新版安装包并打开：{}，拖入应用程序覆盖即可完成更新！", shown));
}

asio::awaitable<Answer> open_external_url(CommandContext& c) {
    auto url_arg = c.args.text("url");
    if (!url_arg) co_return std::unexpected(std::move(url_arg.error()));
    const std::string url(base::trim_white_space(*url_arg));
    if (!url.starts_with("https://") && !url.starts_with("http://")) co_return base::fail("仅支持打开 http/https 链接");
    c.env.open(url);
    co_return "true";
}

}  // namespace quillmere::desktop::commands
