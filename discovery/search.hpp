#pragma once
// Finding tools on disk, and the path and file tests detection is built on.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/context.hpp"

namespace quillmere::discovery {

// The folders find_in_path tries, in order: PATH's absolute entries (an
// empty or relative one is skipped), then the home folder's tool folders and
// the context's system tool folders that PATH does not already hold.
std::vector<std::filesystem::path> tool_search_folders(const Context& ctx);

// First regular file (links followed; the execute bit is not looked at) named
// one of `names` in the tool_search_folders. Each folder is tried with every
// name before the next folder.
// `accept`, when given, may pass over a candidate (the search goes on).
std::optional<std::filesystem::path> find_in_path(const Context& ctx, const std::vector<std::string_view>& names,
                                                  const std::function<bool(const std::filesystem::path&)>& accept = {});

// First entry of any kind named one of `names` in the system application
// folder, then in "~/Applications".
std::optional<std::filesystem::path> find_desktop_app(const Context& ctx, const std::vector<std::string_view>& names);

// The path's bytes as UTF-8, each invalid sequence shown as U+FFFD.
std::string path_to_string(const std::filesystem::path& path);

// ---- helpers shared by detection, the session scan and the launch ----------

// Metadata readable, links followed: a broken link does not exist.
bool path_exists(const std::filesystem::path& p);
bool path_is_folder(const std::filesystem::path& p);
bool path_is_file(const std::filesystem::path& p);

// What discovery reads of one file at most: tools' settings and a session
// log's first line are far smaller.
inline constexpr std::size_t kReadLimit = 1024 * 1024;

// The whole content of a regular file (links followed); none for anything
// else, so that a pipe or device posing as a tool's file cannot stall or
// flood us, and none for a file longer than kReadLimit.
std::optional<std::string> read_regular_file(const std::filesystem::path& p);
// The same, but only up to and including the first line feed.
std::optional<std::string> read_first_line(const std::filesystem::path& p);
// The first n bytes of a regular file (all of a shorter one).
std::optional<std::string> read_file_head(const std::filesystem::path& p, std::size_t n);

// Path equality by components: "a/b/", "a//b" and "a/./b" all equal "a/b".
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The last normal component of a path text ("b" for "a/b/"), none for "/",
// "." or a path ending in "..".
std::optional<std::string_view> last_component(std::string_view path);

// The last component when there is one and it is valid UTF-8, else the whole
// text: how project folders are named on the page.
std::string folder_display_name(std::string_view path);

}  // namespace quillmere::discovery
