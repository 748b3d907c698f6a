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
inline constexpr std::string_view kInvalidLength = "invalid wire frame length: ";
}  // namespace framing_detail

// The error of a length prefix out of range: nothing of the payload was read.
// Every other failure of a read comes wrapped in the step it failed at.
inline bool is_invalid_frame_length(const base::Error& e) {
    return e.is(base::ErrorKind::InvalidInput) && e.cause() == nullptr;
}

// The next frame; nullopt when the stream ended before a complete length
// prefix (the peer finished its side), which is not an error. A length above
// `max_payload` is refused before any payload byte is read.
template <FrameReadStream S>
asio::awaitable<base::Result<std::optional<ReadFrame>>> read_frame(S& stream,
                                                                   std::uint32_t max_payload = kMaxFramePayload) {
    using namespace framing_detail;
    std::optional<ReadFrame> none;
    auto prefix = co_await stream.read_exact(kFramePrefixSize);
    if (!prefix) co_return base::with_context(std::move(prefix), kReadLength);
    if (!*prefix) co_return none;
    const auto& p = **prefix;
    std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
                           std::uint32_t{p[3]};
    if (length == 0 || length > kMaxFramePayload || length > max_payload) {
        co_return base::fail(base::ErrorKind::InvalidInput, fmt::format("{}{}", kInvalidLength, length));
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

// A frame written once as compact JSON, to be written to any number of
// streams: the 4-byte length prefix followed by the payload, in one buffer.
struct EncodedFrame {
    std::string bytes;
    // Payload length + 4: what the frame takes on a stream.
    std::uint64_t wire_size() const { return bytes.size(); }
};

// Fails, with nothing to write, when the JSON exceeds the largest payload.
inline base::Result<EncodedFrame> encode_frame(const protocol::WireFrame& frame) {
    EncodedFrame out;
    out.bytes.reserve(128);
    out.bytes.append(kFramePrefixSize, '\0');
    frame.serialize(out.bytes);
    const std::size_t size = out.bytes.size() - kFramePrefixSize;
    if (size > kMaxFramePayload) {
        return base::fail(base::ErrorKind::TooLarge,
                          fmt::format("wire frame exceeds max size ({} > {})", size, kMaxFramePayload));
    }
    const auto length = static_cast<std::uint32_t>(size);
    for (std::size_t i = 0; i < kFramePrefixSize; ++i) {
        out.bytes[i] = static_cast<char>(static_cast<std::uint8_t>(length >> (8 * (kFramePrefixSize - 1 - i))));
    }
    return out;
}

// Writes an encoded frame: the prefix, then the payload. Returns its wire size.
template <FrameWriteStream S>
asio::awaitable<base::Result<std::uint64_t>> write_encoded_frame(S& stream, const EncodedFrame& frame) {
    using namespace framing_detail;
    const std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(frame.bytes.data()),
                                            frame.bytes.size());
    auto wrote = co_await stream.write_all(all.first(kFramePrefixSize));
    if (!wrote) co_return base::with_context(std::move(wrote), kWriteLength);
    wrote = co_await stream.write_all(all.subspan(kFramePrefixSize));
    if (!wrote) co_return base::with_context(std::move(wrote), kWritePayload);
    co_return frame.wire_size();
}

// Writes one frame and returns its size on the stream (payload + 4). Neither
// flushes nor finishes the stream. Inside a coroutine pass a named frame:
// g++ 12 destroys a temporary made in a co_await expression twice.
template <FrameWriteStream S>
asio::awaitable<base::Result<std::uint64_t>> write_frame(S& stream, const protocol::WireFrame& frame) {
    auto encoded = encode_frame(frame);
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    co_return co_await write_encoded_frame(stream, *encoded);
}

}  // namespace quillmere::transport
