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

namespace {

struct Walk {
    fs::path root;  // canonical
    // The folders on the way down to the one being listed, by device and
    // inode: a link to one of them would only walk the same folders again
    // (a loop). Any other folder is walked wherever it is met, also when a
    // link led there first with less depth left.
    std::vector<std::pair<dev_t, ino_t>> ancestors;
    // Logs met so far, by device and inode: one in a folder reached twice
    // (through a link and where it is) is one log. A link to a log stays a
    // log of its own, with the link's time.
    std::set<std::pair<dev_t, ino_t>> logs;
    std::vector<LogFile>& work;
};

bool within(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (q == p.end() || *r != *q) return false;
    }
    return true;
}

void walk(Walk& w, const fs::path& folder, unsigned depth) {
    if (depth == 0) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        struct stat own;
        const bool known = ::lstat(p.c_str(), &own) == 0;
        if (known && S_ISLNK(own.st_mode)) {
            // Links are followed only to what lies inside the walked tree.
            std::error_code cec;
            fs::path target = fs::canonical(p, cec);
            if (cec || !within(w.root, target)) continue;
        }
        struct stat st;
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
            if (std::find(w.ancestors.begin(), w.ancestors.end(), id) != w.ancestors.end()) continue;
            w.ancestors.push_back(id);
            walk(w, p, depth - 1);
            w.ancestors.pop_back();
            continue;
        }
        if (p.extension().native() != ".jsonl") continue;
        if (known && !S_ISLNK(own.st_mode) && !w.logs.insert({own.st_dev, own.st_ino}).second) continue;
        std::int64_t mtime = 0;
        if (known && own.st_mtim.tv_sec >= 0) mtime = own.st_mtim.tv_sec;
        w.work.push_back({p, mtime});
    }
}

}  // namespace

void collect_jsonl_files(const fs::path& folder, unsigned depth, std::vector<LogFile>& work) {
    std::error_code ec;
    Walk w{fs::canonical(folder, ec), {}, {}, work};
    if (ec) return;
    struct stat st;
    if (::stat(w.root.c_str(), &st) == 0) w.ancestors.push_back({st.st_dev, st.st_ino});
    walk(w, folder, depth);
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
