/*
 * Checks how wire frames are read from and written to a byte stream: a four-byte big-endian
 * length, then that many bytes of JSON, from 1 up to kMaxFramePayload. Reading has three outcomes
 * that the tests keep apart: a frame, a clean end of stream, and an error. The helpers build the
 * bytes by hand, so the reader is tested without the writer and a shared mistake cannot hide.
 * Pipes in memory stand in for the network, and block_on runs each coroutine to its end.
 */
#include "transport/framing.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "testing/memory_stream.hpp"

using namespace quillmere;
using base::block_on;
using transport::kMaxFramePayload;
namespace asio = boost::asio;
namespace qt = quillmere::testing;

namespace {

// Most significant byte first: 40 gives 00 00 00 28 and 16777217 gives 01 00 00 01. Taking a bare
// number lets a test announce a length that its payload does not have.
base::Bytes prefix(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

base::Bytes frame_bytes(std::string_view payload) {
    base::Bytes out = prefix(static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Takes its first argument by value and extends that copy, so the caller's bytes stay as they
// were.
base::Bytes concat(base::Bytes a, const base::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A reader over exactly these bytes, finished after them.
qt::PipeReader stream_of(const base::Bytes& bytes) {
    // The bytes are written and the end is marked before anyone reads, so the pipe has to buffer
    // the whole input, even a frame of the largest size.
    auto [w, r] = qt::byte_pipe();
    block_on([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await w.write_all(bytes));
        EXPECT_TRUE(co_await w.finish());
    }());
    // The move is spelled out because a structured binding is not moved implicitly on return.
    return std::move(r);
}

auto read_one(qt::PipeReader& r) { return block_on(transport::read_frame(r)); }

// Must match the serializer byte for byte, key order and lack of blanks included, since the
// writing test compares raw output with it. It is 34 bytes long, so its frame takes 38.
constexpr std::string_view kPing = R"({"type":"ping","ts":1700000000123})";

TEST(ReadFrame, EdgeCasesOfTheStream) {
    std::string padded(kPing);
    // JSON allows whitespace after a value, so blanks bring the payload up to the limit while it
    // still parses as the same ping.
    padded.resize(kMaxFramePayload, ' ');  // one frame of exactly the largest size
    struct Case {
        const char* name;
        base::Bytes bytes;
        // Empty: a ping frame is expected; "end": end of stream; else the error text.
        std::string expect;
        // Prefix and payload together; compared just for the cases that yield a frame.
        std::uint64_t wire_size = 0;
    };
    // An end within the prefix counts as end of stream, but once a length is announced a short
    // payload is an error: 40 promised, 10 present. The two bad lengths are followed by a valid
    // ping, which must not be returned. Whitespace inside the payload counts towards its size: two
    // bytes before and two after give 34 + 4 + 4 = 42.
    const std::vector<Case> cases = {
        {"complete frame", frame_bytes(kPing), "", kPing.size() + 4},
        {"nothing at all", {}, "end"},
        {"end after two prefix bytes", {0, 0}, "end"},
        {"end after three prefix bytes", {0, 0, 1}, "end"},
        {"end inside payload", concat(prefix(40), base::Bytes(10, '{')), "read frame payload"},
        {"zero length", concat(prefix(0), frame_bytes(kPing)), "invalid wire frame length: 0"},
        {"one past the limit", concat(prefix(kMaxFramePayload + 1), frame_bytes(kPing)),
         "invalid wire frame length: 16777217"},
        {"largest length", frame_bytes(padded), "", std::uint64_t{kMaxFramePayload} + 4},
        {"second value after the frame", frame_bytes(std::string(kPing) + R"({"type":"ping","ts":2})"),
         "deserialize wire frame"},
        {"whitespace around", frame_bytes("  " + std::string(kPing) + " \n"), "", kPing.size() + 4 + 4},
        {"unknown kind", frame_bytes(R"({"type":"shout","ts":1})"), "deserialize wire frame"},
        {"not JSON", frame_bytes("ping"), "deserialize wire frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = stream_of(c.bytes);
        auto got = read_one(r);
        if (c.expect.empty()) {
            // Two layers: the outer result tells error from success, the inner optional tells a
            // frame from the end of the stream.
            ASSERT_TRUE(got && *got) << (got ? "end of stream" : got.error().chain());
            EXPECT_EQ((*got)->frame, protocol::WireFrame(protocol::Ping{1700000000123}));
            EXPECT_EQ((*got)->wire_size, c.wire_size);
        } else if (c.expect == "end") {
            ASSERT_TRUE(got) << got.error().chain();
            EXPECT_FALSE(got->has_value());
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.expect);
        }
    }
}

TEST(ReadFrame, FrameThenEndOfStreamAndNothingReadPastABadLength) {
    auto r = stream_of(concat(frame_bytes(kPing), {0}));
    auto first = read_one(r);
    ASSERT_TRUE(first && *first);
    auto second = read_one(r);  // one stray byte, then the end: not an error
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());

    // A rejected length leaves the bytes after the prefix unread.
    auto bad = stream_of(concat(prefix(0), {0x7f}));
    EXPECT_FALSE(read_one(bad));
    auto next = block_on(bad.read_exact(1));
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((**next)[0], 0x7f);
}

TEST(ReadFrame, StreamFailuresKeepTheirCauseForLogsOnly) {
    auto [w, r] = qt::byte_pipe();
    // A broken pipe differs from a finished one: with no bytes read, a finish would be a clean
    // end, while a break must surface as an error.
    w.break_pipe(base::Error("connection reset"));
    auto got = read_one(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "read frame length");
    EXPECT_EQ(got.error().chain(), "read frame length: connection reset");

    auto [w2, r2] = qt::byte_pipe();
    // The complete prefix gets through first, so the break hits the payload step and the message
    // changes accordingly.
    block_on(w2.write_all(prefix(10)));
    w2.break_pipe(base::Error("connection lost"));
    got = read_one(r2);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "read frame payload");
    EXPECT_EQ(got.error().chain(), "read frame payload: connection lost");
}

TEST(WriteFrame, PutsTheBigEndianLengthThenTheJsonAndReadsBackEqual) {
    auto [w, r] = qt::byte_pipe();
    protocol::WireFrame ping = protocol::Ping{1700000000123};
    auto size = block_on(transport::write_frame(w, ping));
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, kPing.size() + 4);
    // Compares the raw bytes, so a wrong byte order shows here even if reader and writer agreed on
    // it.
    EXPECT_EQ(w.written(), frame_bytes(kPing));
    auto back = read_one(r);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->frame, ping);
    EXPECT_EQ((*back)->wire_size, *size);
}

TEST(WriteFrame, LargestFrameIsWrittenAndOneByteMoreIsRefusedBeforeSending) {
    // Measures the JSON around an empty reason. The letter x needs no escaping, so each one adds
    // exactly one byte and the total can be aimed at the limit.
    const std::size_t overhead = protocol::WireFrame(protocol::RoomClosed{""}).to_json().size();
    protocol::WireFrame largest = protocol::RoomClosed{std::string(kMaxFramePayload - overhead, 'x')};
    // Guards that arithmetic: if the serializer changed, the test would stop here and not probe
    // the wrong size.
    ASSERT_EQ(largest.to_json().size(), kMaxFramePayload);

    auto [w, r] = qt::byte_pipe();
    auto size = block_on(transport::write_frame(w, largest));
    ASSERT_TRUE(size) << size.error().chain();
    EXPECT_EQ(*size, std::uint64_t{kMaxFramePayload} + 4);
    EXPECT_EQ(w.written().size(), kMaxFramePayload + 4u);

    auto [w2, r2] = qt::byte_pipe();
    protocol::WireFrame too_big = protocol::RoomClosed{std::string(kMaxFramePayload - overhead + 1, 'x')};
    auto refused = block_on(transport::write_frame(w2, too_big));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "wire frame exceeds max size (16777217 > 16777216)");
    // The size is checked before the prefix goes out. A prefix without its payload would leave the
    // peer waiting for bytes that never come.
    EXPECT_TRUE(w2.written().empty());
}

// A sending half that accepts a number of writes and then fails.
struct FailingWriter {
    // Tested before it is decremented: with 1, the first write is accepted and the second fails.
    int writes_left = 0;
    // Sizes of the accepted writes in order, which shows how write_frame splits a frame.
    std::vector<std::size_t> accepted;
    asio::awaitable<base::Status> write_all(std::span<const std::uint8_t> data) {
        if (writes_left-- <= 0) co_return base::fail("stream reset");
        accepted.push_back(data.size());
        co_return base::Status{};
    }
};

TEST(WriteFrame, StreamFailureNamesTheStepWithTheCauseAttached) {
    const protocol::WireFrame pong = protocol::Pong{1};
    const std::size_t json_size = pong.to_json().size();
    struct Case {
        int writes_before_failure;
        const char* message;
        std::vector<std::size_t> accepted;
    };
    // Failing at once hits the prefix; failing after one write means the four prefix bytes went
    // out and the payload did not.
    const Case cases[] = {
        {0, "write frame length", {}},
        {1, "write frame payload", {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        FailingWriter w{c.writes_before_failure, {}};
        auto got = block_on(transport::write_frame(w, pong));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.message);
        EXPECT_EQ(got.error().chain(), std::string(c.message) + ": stream reset");
        EXPECT_EQ(w.accepted, c.accepted);
    }
    // Exactly two writes are allowed, so a third one would turn this success into an error.
    FailingWriter ok{2, {}};
    EXPECT_EQ(block_on(transport::write_frame(ok, pong)), json_size + 4);
    EXPECT_EQ(ok.accepted, (std::vector<std::size_t>{4, json_size}));  // prefix, then the payload as is
}

TEST(Framing, DuplexStreamCarriesFramesBothWaysWhileTheReaderWaits) {
    auto [host, guest] = qt::duplex_pipe();
    // The reader starts first and waits for bytes that come later.
    auto reader = asio::co_spawn(
        base::runtime_executor(),
        [&guest]() -> asio::awaitable<std::vector<protocol::WireFrame>> {
            std::vector<protocol::WireFrame> got;
            for (;;) {
                auto r = co_await transport::read_frame(guest.recv);
                // Leaves on an error as well as at the end of the stream, so a failure shows up as
                // too few frames in the count below.
                if (!r || !*r) break;
                got.push_back(std::move((*r)->frame));
                const protocol::WireFrame pong = protocol::Pong{1};
                co_await transport::write_frame(guest.send, pong);
            }
            co_return got;
        },
        asio::use_future);
    block_on([&]() -> asio::awaitable<void> {
        const protocol::WireFrame ping = protocol::Ping{1}, leave = protocol::LeaveRoom{"再见\n"};
        co_await transport::write_frame(host.send, ping);
        co_await transport::write_frame(host.send, leave);
        // Without this the reader would wait for a third frame and reader.get() would never
        // return.
        co_await host.send.finish();
    }());
    auto frames = reader.get();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], protocol::WireFrame(protocol::LeaveRoom{"再见\n"}));
    // The guest answered each frame while still receiving, so its pongs are already waiting in the
    // other direction; the first is enough to prove that path.
    auto pong = read_one(host.recv);
    ASSERT_TRUE(pong && *pong);
    EXPECT_EQ((*pong)->frame, protocol::WireFrame(protocol::Pong{1}));
}

}  // namespace
