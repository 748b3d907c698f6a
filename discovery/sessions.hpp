#pragma once
// Recent Codex sessions and the project folders they worked in, read from the
// first line of the newest session logs under ~/.codex/sessions.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "discovery/context.hpp"
#include "discovery/records.hpp"

namespace quillmere::discovery {

struct CodexContext {
    std::vector<LocalProjectInfo> recent_projects;  // newest first
    std::vector<CodexSessionInfo> recent_sessions;  // newest first
};

struct LogFile {
    std::filesystem::path path;
    std::int64_t modified = 0;  // Unix seconds of the entry itself; 0 when unknown or before 1970
};

// Appends every "*.jsonl" file of `folder` and of its sub-folders down to
// `depth` - 1 levels below it, in listing order. Links are followed only to
// files and folders inside `folder`, and no folder is walked twice.
void collect_jsonl_files(const std::filesystem::path& folder, unsigned depth, std::vector<LogFile>& work);

// At most `limit` sessions, looking at no more than the 3 * limit newest logs.
CodexContext discover_codex_context(const Context& ctx, unsigned limit);

}  // namespace quillmere::discovery
