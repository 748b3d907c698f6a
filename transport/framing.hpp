#pragma once
// Frames on a member stream: a 4-byte big-endian payload length, then one
// WireFrame as compact JSON. The only way a frame enters or leaves a stream.
// Both calls borrow their stream half for the whole call and must not be
// abandoned half-way: a stream on which a call failed or was abandoned
// carries no further frames.
#include <boost/asio.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "protocol/wire.hpp"

namespace quillmere::transport {

namespace asio = boost::asio;

// Largest payload, allowed itself; 0 is invalid.
inline constexpr std::uint32_t kMaxFramePayload = 16 * 1024 * 1024;
inline constexpr std::size_t kFramePrefixSize = 4;

// A receiving half: exactly n bytes, nullopt when the stream ended before n
// bytes came, an error for any other failure.
template <class S>
concept FrameReadStream = requires(S& s, std::size_t n) {
    { s.read_exact(n) } -> std::same_as<asio::awaitable<base::Result<std::optional<base::Bytes>>>>;
};

// A sending half: resolves once every byte is accepted.
template <class S>
concept FrameWriteStream = requires(S& s, std::span<const std::uint8_t> data) {
    { s.write_all(data) } -> std::same_as<asio::awaitable<base::Status>>;
};

struct ReadFrame {
    protocol::WireFrame frame;
    // Payload length + 4: what the frame took on the stream.
    std::uint64_t wire_size = 0;
};

namespace framing_detail {
inline constexpr std::string_view kReadLength = "read frame length";
inline constexpr std::string_view kReadPayload = "read frame payload";
inline constexpr std::string_view kDeserialize = "deserialize wire frame";
inline constexpr std::string_view kWriteLength = "write frame length";
inline constexpr std::string_view kWritePayload = "write frame payload";
}  // namespace framing_detail

// The next frame; nullopt when the stream ended before a complete length
// prefix (the peer finished its side), which is not an error.
template <FrameReadStream S>
asio::awaitable<base::Result<std::optional<ReadFrame>>> read_frame(S& stream) {
    using namespace framing_detail;
    std::optional<ReadFrame> none;
    auto prefix = co_await stream.read_exact(kFramePrefixSize);
    if (!prefix) co_return base::with_context(std::move(prefix), kReadLength);
    if (!*prefix) co_return none;
    const auto& p = **prefix;
    std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
                           std::uint32_t{p[3]};
    if (length == 0 || length > kMaxFramePayload) {
        co_return base::fail(fmt::format("invalid wire frame length: {}", length));
    }
    auto payload = co_await stream.read_exact(length);
    if (!payload) co_return base::with_context(std::move(payload), kReadPayload);
    if (!*payload) co_return base::fail(std::string(kReadPayload), base::Error("stream ended inside a frame"));
    const auto& bytes = **payload;
    auto frame = protocol::WireFrame::deserialize(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!frame) co_return base::with_context(std::move(frame), kDeserialize);
    co_return ReadFrame{std::move(*frame), std::uint64_t{length} + kFramePrefixSize};
}

// Writes one frame and returns its size on the stream (payload + 4). Neither
// flushes nor finishes the stream. Inside a coroutine pass a named frame:
// g++ 12 destroys a temporary made in a co_await expression twice.
template <FrameWriteStream S>
asio::awaitable<base::Result<std::uint64_t>> write_frame(S& stream, const protocol::WireFrame& frame) {
    using namespace framing_detail;
    std::string json;
    json.reserve(128);
    frame.serialize(json);
    if (json.size() > kMaxFramePayload) {
        co_return base::fail(fmt::format("wire frame exceeds max size ({} > {})", json.size(), kMaxFramePayload));
    }
    const auto length = static_cast<std::uint32_t>(json.size());
    const std::array<std::uint8_t, kFramePrefixSize> prefix{
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    auto wrote = co_await stream.write_all(prefix);
    if (!wrote) co_return base::with_context(std::move(wrote), kWriteLength);
    wrote = co_await stream.write_all(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    if (!wrote) co_return base::with_context(std::move(wrote), kWritePayload);
    co_return std::uint64_t{length} + kFramePrefixSize;
}

}  // namespace quillmere::transport
