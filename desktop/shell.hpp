#pragma once
// Small helpers several commands share: version numbers, per-room work
// folders, the companion program's place, and handing an address or a file
// to the desktop's own opener.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "discovery/context.hpp"

namespace quillmere::desktop {

// Major, minor, patch. Leading white space and every leading "v" go; each of
// the first three "."-separated parts is digits (one leading "+" allowed) up
// to 4294967295, anything else counts 0.
std::array<std::uint32_t, 3> parse_semver(std::string_view text);

// home/Quillmere/sessions/{room_id}, created with its parents. The room id
// must have the form of one ("qm-xxxx-xxxx"), so that no text of a peer
// names another folder.
base::Result<std::string> ensure_sandbox_dir(const std::filesystem::path& home, std::string_view room_id);

// The companion program next to our executable, else its bare name.
std::string resolve_quillmere_cli_bin(const discovery::Context& machine);

// The first regular executable file named `name` in the absolute folders of
// `path_env` (":"-separated; empty and relative entries are skipped); a name
// with a "/" is taken as it is.
std::optional<std::filesystem::path> find_on_path(std::string_view name, const std::optional<std::string>& path_env);

// Hands one address or file path to the desktop's opener: "xdg-open" with
// exactly that one argument, no shell, not waited for. Every failure is
// ignored.
void xdg_open(const std::string& target);

// How commands open things: xdg_open in the application, a recorder in tests.
using Opener = std::function<void(const std::string& target)>;

}  // namespace quillmere::desktop
