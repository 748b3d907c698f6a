#pragma once
// `quillmere mcp`: the tool server on standard input and output.
#include <chrono>

#include "companion/options.hpp"
#include "companion/room_link.hpp"

namespace quillmere::companion {

// How long the end of input waits for calls still running, and then for the
// goodbye to the room, before the program exits regardless.
inline constexpr std::chrono::seconds kDrainTimeout{5};
inline constexpr std::chrono::seconds kLeaveTimeout{3};

// Serves MCP on `in_fd` / `out_fd` until the input ends or SIGINT/SIGTERM
// arrives, then leaves the room. Returns the exit status.
int run_mcp_server(const McpOptions& options, RoomJoiner joiner, int in_fd, int out_fd);

// Joins through the room transport's guest session.
RoomJoiner transport_room_joiner(transport::RoomSettings settings = {});

}  // namespace quillmere::companion
