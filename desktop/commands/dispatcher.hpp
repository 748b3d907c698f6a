#pragma once
// The page's 22 commands: one dispatcher that recognises a command name and
// starts that command as a task of its own on the runtime. The command takes
// its arguments from the call, runs, and settles the call: compact JSON on
// success, its error text on failure.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "desktop/settings.hpp"
#include "desktop/shell.hpp"
#include "discovery/context.hpp"
#include "transport/room_handle.hpp"

namespace quillmere::desktop {

struct DesktopState;

// Emits one page event; the payload is one complete JSON text.
using Emitter = std::function<void(std::string_view event, std::string payload_json)>;

// What commands take from outside the page, fixed for the run (tests make
// their own).
struct CommandEnv {
    Settings settings;
    // The user's home folder ("." when none is known).
    std::filesystem::path home = ".";
    // Opens an address or a file for the user (xdg-open in the application).
    Opener open;
    // The machine as agent discovery sees it, taken anew for every use.
    std::function<discovery::Context()> machine;
    // The periods and limits of the rooms this desktop opens.
    transport::RoomSettings room_settings;
    // The whole installer download must finish within this.
    std::chrono::milliseconds download_timeout{180'000};
};

// The environment of the running application: settings from the process
// environment, the home folder, xdg-open and the process's own machine view.
CommandEnv process_command_env();

// One command call from the page.
struct CommandCall {
    std::string name;
    std::variant<base::json::Value, std::vector<std::uint8_t>> body;
    // Settles the page's promise once: ok with the result as one JSON text,
    // or not ok with the error text.
    std::function<void(bool ok, std::string text)> settle;
    Emitter emit;
};

// The command names in registration order.
std::span<const std::string_view> command_names();
// Exactly one of them: case counts, nothing is trimmed.
bool is_command_name(std::string_view name);

// Starts the named command as a detached task on the runtime and returns
// true; false (nothing started, the call untouched) when no command has
// exactly that name. Never waits.
bool dispatch(std::shared_ptr<const CommandEnv> env, std::shared_ptr<DesktopState> state, CommandCall& call);

}  // namespace quillmere::desktop
