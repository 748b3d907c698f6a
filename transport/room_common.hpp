#pragma once
// Small helpers that the host and the guest side share.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "guardrail/report.hpp"

namespace quillmere::transport {

namespace asio = boost::asio;

// Starts a detached task on the runtime.
void spawn_detached(asio::awaitable<void> task);
asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// The report of a message that is not scanned: allowed, no findings, the text unchanged.
guardrail::GuardrailReport clean_inbound_report(std::string_view content);

// A new message or whisper id: a random UUID v4, hyphenated.
std::string new_message_id();

// Round trip from a pong's time stamp, 1 to 9999 ms.
std::uint32_t latency_from(std::int64_t ts_millis);

// Large frames leave the allocator holding memory it does not give back by
// itself; a second after the last large frame went through any room of the
// process, what is free is handed back to the system.
void note_frame_size(std::uint64_t bytes);

}  // namespace quillmere::transport
