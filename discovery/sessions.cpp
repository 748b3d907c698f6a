#include "discovery/sessions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "discovery/search.hpp"

namespace quillmere::discovery {

namespace fs = std::filesystem;
namespace json = base::json;

void collect_jsonl_files(const fs::path& folder, unsigned depth, std::vector<LogFile>& work) {
    if (depth == 0) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (path_is_folder(p)) {
            collect_jsonl_files(p, depth - 1, work);
            continue;
        }
        if (p.extension().native() != ".jsonl") continue;
        struct stat st;
        std::int64_t mtime = 0;
        if (::lstat(p.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) mtime = st.st_mtim.tv_sec;
        work.push_back({p, mtime});
    }
}

namespace {

const std::string* string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.is_object() ? v.find(key) : nullptr;
    return m && m->is_string() ? &m->as_string() : nullptr;
}

}  // namespace

CodexContext discover_codex_context(const Context& ctx, unsigned limit) {
    CodexContext result;
    if (!ctx.home) return result;
    fs::path sessions = *ctx.home / ".codex" / "sessions";
    if (!path_is_folder(sessions)) return result;

    std::vector<LogFile> work;
    collect_jsonl_files(sessions, 4, work);
    std::stable_sort(work.begin(), work.end(), [](const LogFile& a, const LogFile& b) { return a.modified > b.modified; });

    std::set<std::string> seen_folders;
    std::size_t look = std::min<std::size_t>(work.size(), std::size_t{3} * limit);
    for (std::size_t i = 0; i < look && result.recent_sessions.size() < limit; ++i) {
        const LogFile& log = work[i];
        auto line = read_first_line(log.path);
        if (!line || line->empty() || !base::is_valid_utf8(*line)) continue;
        auto value = json::parse(*line);
        if (!value) continue;
        const json::Value* record = &*value;
        if (value->is_object())
            if (const json::Value* payload = value->find("payload")) record = payload;
        if (!record->is_object()) continue;
        const std::string* id = nullptr;
        if (record->find("id")) id = string_member(*record, "id");
        else id = string_member(*record, "session_id");
        const std::string* cwd = string_member(*record, "cwd");
        if (!id || !cwd || !path_is_folder(*cwd)) continue;

        std::string project = folder_display_name(*cwd);
        if (seen_folders.insert(*cwd).second) result.recent_projects.push_back({project, *cwd, log.modified});
        result.recent_sessions.push_back({*id, project, *cwd, log.modified});
    }
    return result;
}

}  // namespace quillmere::discovery
