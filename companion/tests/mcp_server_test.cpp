/*
 * Exercises the JSON-RPC tool server and the line input and output beneath it. The server tests
 * hand request lines straight to on_line() and read the answers from an outbox, with no
 * descriptors involved; silence is checked by watching that outbox for a short while. The line
 * tests run the reader and the writer over real pipes, with threads on the other end.
 */
#include "companion/mcp_server.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <thread>

#include "base/runtime.hpp"
#include "companion/stdio.hpp"
#include "companion/tests/support.hpp"

namespace quillmere::companion::mcp {
namespace {

using namespace std::chrono_literals;

// A server with two small tools: one answers at once, the other stays in flight until it is
// cancelled. server is declared last and so is released first, while the outbox behind its sink
// still exists.
struct Fixture {
    Outbox out;
    // Shared with the tool's closure, which keeps its own reference, and atomic because the test
    // polls it while the call may be finishing on another thread.
    std::shared_ptr<std::atomic<bool>> slow_ended = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Server> server;

    Fixture() {
        std::vector<Tool> tools;
        tools.push_back({"echo", "Echo", "Answers with its text argument.",
                         json::Object{{"type", "object"}},
                         [](json::Value args, CallContext&) -> asio::awaitable<ToolResult> {
                             const json::Value* t = args.find("text");
                             if (!t || !t->is_string()) co_return ToolResult::error("text must be a string");
                             co_return ToolResult::ok(t->as_string());
                         }});
        tools.push_back({"slow", "Slow", "Waits until cancelled.", json::Object{{"type", "object"}},
                         [ended = slow_ended](json::Value, CallContext& ctx) -> asio::awaitable<ToolResult> {
                             // Nothing but a cancellation ends this wait. The flag is set before
                             // the result is returned, so it shows that the tool ended, not what
                             // became of its result; tests check the outbox for that.
                             co_await ctx.until_cancelled();
                             *ended = true;
                             co_return ToolResult::ok("cancelled");
                         }});
        server = Server::create({"quillmere", "Quillmere", "1.2.3", "Use the tools."}, std::move(tools), out.sink());
    }

    // Takes the next message in the outbox as the answer to this line. That holds only while no
    // earlier request still has an answer on its way.
    json::Value request(std::string_view line) {
        server->on_line(line);
        return out.next();
    }

    // Completes the handshake: the request, whose answer is taken out of the outbox, then the
    // notification, which gets none. A test that skips this sees its tool requests refused.
    void initialize() {
        auto r = request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                         R"("capabilities":{},"clientInfo":{"name":"test-agent","version":"1"}}})");
        ASSERT_TRUE(at(r, "result").is_object()) << json::to_string(r);
        server->on_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    }
};

// A version the server knows is echoed back; an unknown or empty one is answered with the first
// entry of kProtocolVersions instead of an error.
TEST(McpServer, InitializeNegotiatesTheProtocolVersion) {
    struct Case {
        std::string asked;
        std::string_view answered;
    };
    const Case cases[] = {
        {"2025-11-25", "2025-11-25"},
        {"2025-06-18", "2025-06-18"},
        {"2025-03-26", "2025-03-26"},
        {"2024-11-05", "2024-11-05"},
        {"2031-01-01", kProtocolVersions.front()},  // unknown: our newest, the client decides
        {"", kProtocolVersions.front()},
    };
    for (const auto& c : cases) {
        // Each case needs a new server, because a second initialize on the same one is refused.
        Fixture f;
        auto r = f.request(R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":")" + c.asked +
                           R"(","capabilities":{},"clientInfo":{"name":"claude-code","version":"2"}}})");
        // The id was sent as a string and has to come back as one.
        EXPECT_EQ(at(r, "id"), json::Value("i"));
        const auto& result = at(r, "result");
        EXPECT_EQ(at(result, "protocolVersion"), json::Value(c.answered)) << c.asked;
        EXPECT_TRUE(at(at(result, "capabilities"), "tools").is_object());
        EXPECT_EQ(at(at(result, "serverInfo"), "name"), json::Value("quillmere"));
        EXPECT_EQ(at(at(result, "serverInfo"), "version"), json::Value("1.2.3"));
        EXPECT_EQ(f.server->client_name(), "claude-code");
    }
}

// Walks one server through its states in order: before initialize, after a failed initialize, and
// after a good one. The order of the requests matters, since each expectation depends on the state
// the earlier ones left behind.
TEST(McpServer, LifecycleRules) {
    Fixture f;
    // Before initialize only ping is answered.
    EXPECT_EQ(at(f.request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), "result"), json::Value(json::Object{}));
    EXPECT_EQ(error_code(f.request(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})")), kInvalidRequest);
    // Missing parameters must not count as an initialize: the regular handshake that follows still
    // has to succeed.
    EXPECT_EQ(error_code(f.request(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})")), kInvalidParams);
    f.initialize();
    EXPECT_EQ(error_code(f.request(
                  R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})")),
              kInvalidRequest);
    EXPECT_EQ(at(f.request(R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{}})"), "id"), json::Value(5));
    // Notifications get no answer, known or not.
    f.server->on_line(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})");
    f.server->on_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})");
    // One silent period covers both notifications above, including the cancellation of request 99,
    // which was never made.
    EXPECT_TRUE(f.out.quiet_for(100ms));
}

// The expected id follows one rule: an id that could be read as a string or an integer is echoed
// even when the rest is wrong, as with 7 and "p". Broken JSON, a batch, a bare number, or an id of
// true, null or 1.5 is answered with a null id.
TEST(McpServer, MalformedMessagesGetJsonRpcErrors) {
    struct Case {
        std::string_view line;
        int code;
        json::Value id;
    };
    const Case cases[] = {
        {"{not json", kParseError, nullptr},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping")", kParseError, nullptr},  // cut off
        {"[]", kInvalidRequest, nullptr},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequest, nullptr},
        {"42", kInvalidRequest, nullptr},
        {R"({"id":7,"method":"ping"})", kInvalidRequest, 7},
        {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", kInvalidRequest, 7},
        {R"({"jsonrpc":"2.0","id":7})", kInvalidRequest, 7},
        {R"({"jsonrpc":"2.0","id":7,"method":12})", kInvalidRequest, 7},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", kInvalidRequest, nullptr},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest, nullptr},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", kInvalidRequest, nullptr},
        {R"({"jsonrpc":"2.0","id":"p","method":"ping","params":[1]})", kInvalidParams, "p"},
        {R"({"jsonrpc":"2.0","id":8,"method":"resources/list"})", kMethodNotFound, 8},
        {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"nope"}})", kInvalidParams, 9},
        {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{}})", kInvalidParams, 10},
        {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"echo","arguments":[1]}})", kInvalidParams,
         11},
    };
    // One server takes all the cases in turn, so a malformed message that upset its state would
    // show in the cases after it.
    Fixture f;
    f.initialize();
    for (const auto& c : cases) {
        auto r = f.request(c.line);
        EXPECT_EQ(at(r, "jsonrpc"), json::Value("2.0")) << c.line;
        EXPECT_EQ(error_code(r), c.code) << c.line;
        EXPECT_EQ(at(r, "id"), c.id) << c.line;
        EXPECT_TRUE(at(at(r, "error"), "message").is_string()) << c.line;
    }
    // Blank lines and answers to requests we never sent are passed over.
    f.server->on_line("   \r");
    // It has an id and a result but no method, which makes it a response, and responses are never
    // answered.
    f.server->on_line(R"({"jsonrpc":"2.0","id":3,"result":{}})");
    EXPECT_TRUE(f.out.quiet_for(100ms));
    // The server still works after all of that.
    EXPECT_EQ(at(f.request(R"({"jsonrpc":"2.0","id":12,"method":"ping"})"), "result"), json::Value(json::Object{}));
}

// Covers both ways a call can end: with a result whose isError is false, and with one whose
// isError is true.
TEST(McpServer, ListsAndCallsTools) {
    Fixture f;
    f.initialize();
    auto list = f.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    // A reference into `list`, which is a named variable so that it outlives the uses below.
    const auto& tools = at(at(list, "result"), "tools").as_array();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(at(tools[0], "name"), json::Value("echo"));
    EXPECT_TRUE(at(tools[0], "inputSchema").is_object());
    EXPECT_TRUE(at(tools[0], "description").is_string());

    auto ok = f.request(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})");
    EXPECT_EQ(at(ok, "id"), json::Value(2));
    const auto& result = at(ok, "result");
    EXPECT_EQ(at(result, "isError"), json::Value(false));
    const auto& content = at(result, "content").as_array();
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(at(content[0], "type"), json::Value("text"));
    EXPECT_EQ(at(content[0], "text"), json::Value("hi"));

    // A tool's own failure is a result that the model reads, not a protocol error.
    auto bad = f.request(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo"}})");
    EXPECT_EQ(at(at(bad, "result"), "isError"), json::Value(true));
    EXPECT_FALSE(at(bad, "error").is_object());
}

// The calls overlap on purpose: "w" stays in flight while a duplicate is refused and a ping is
// answered. Neither may disturb the first call, which has to be there still for the cancellation
// to end it.
TEST(McpServer, CancelledCallEndsWithoutAnAnswerWhileOthersGoOn) {
    Fixture f;
    f.initialize();
    f.server->on_line(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"slow"}})");
    // A second call with the id still in flight is refused.
    EXPECT_EQ(error_code(f.request(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"slow"}})")),
              kInvalidRequest);
    // Other requests are answered while the call waits.
    EXPECT_EQ(at(f.request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), "id"), json::Value(1));
    f.server->on_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w","reason":"x"}})");
    // Polls for at most 200 times 10 ms, about two seconds, and stops as soon as the tool has
    // ended.
    for (int i = 0; i < 200 && !*f.slow_ended; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(*f.slow_ended);
    // The tool did return a result after the cancellation; the server has to drop it.
    EXPECT_TRUE(f.out.quiet_for(100ms));
    // The id is free again.
    f.server->on_line(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"echo","arguments":{"text":"again"}}})");
    EXPECT_EQ(at(f.out.next(), "id"), json::Value("w"));
}

// Shutdown seen from the client: running calls are cancelled without an answer, while a call made
// afterwards does get one, an error, so that the client is not left waiting.
TEST(McpServer, DrainEndsCallsInFlightAndRefusesNewOnes) {
    Fixture f;
    f.initialize();
    f.server->on_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})");
    f.server->on_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow"}})");
    // Waited for to its end, so the flag can be checked straight after it without polling.
    base::block_on(f.server->drain());
    EXPECT_TRUE(*f.slow_ended);
    EXPECT_TRUE(f.out.quiet_for(50ms));
    EXPECT_EQ(error_code(f.request(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo"}})")),
              kInternalError);
}

// ---- line input and output ---------------------------------------------------------

struct Lines {
    std::vector<std::string> lines;
    int oversized = 0;
};

// Feeds `input` through a pipe to read_lines() and collects what the handlers receive. The writer
// has its own thread because a pipe holds a limited amount, and its closing of the write end is
// what ends the read, as there is no wake descriptor.
Lines read_all(std::string_view input, std::size_t max_line) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    std::thread writer([&] {
        // Small pieces, so lines arrive split across reads.
        for (std::size_t i = 0; i < input.size(); i += 3) {
            EXPECT_GT(::write(p[1], input.data() + i, std::min<std::size_t>(3, input.size() - i)), 0);
        }
        ::close(p[1]);
    });
    Lines got;
    // Each line is copied, because the view points into a buffer that read_lines() reuses for the
    // next one.
    read_lines(p[0], -1, max_line,
               {[&](std::string_view l) { got.lines.emplace_back(l); }, [&] { ++got.oversized; }});
    writer.join();
    ::close(p[0]);
    return got;
}

TEST(LineInput, SplitsLinesAndSkipsOversizedOnes) {
    // With a limit of 24, the 39-byte line is skipped and the 20-byte last one passes. The
    // carriage return stays on "two", and the empty line is handed over as well.
    auto got = read_all("one\ntwo\r\n\nthis line is far too long for the limit\nfour\nlast-without-newline", 24);
    EXPECT_EQ(got.lines, (std::vector<std::string>{"one", "two\r", "", "four", "last-without-newline"}));
    EXPECT_EQ(got.oversized, 1);
}

// Nothing is written to the input pipe and its write end stays open, so only the wake descriptor
// can end the read. The delay gives read_lines() time to block in poll() first.
TEST(LineInput, WakeDescriptorEndsTheRead) {
    int in[2], wake[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(wake), 0);
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(::write(wake[1], "x", 1), 1);
    });
    read_lines(in[0], wake[0], 100, {[](std::string_view) {}, [] {}});
    waker.join();
    for (int fd : {in[0], in[1], wake[0], wake[1]}) ::close(fd);
}

// Four threads queue 50 lines each, every thread with a letter of its own, so that a mixed line
// can be recognised. Nobody reads until the writer has closed, so the 20200 bytes have to fit into
// the pipe; Linux gives it 64 KiB by default.
TEST(LineOutput, WritesWholeLinesInOrderAndSurvivesAGoneReader) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    {
        LineWriter w(p[1]);
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) w.write(std::string(100, static_cast<char>('a' + t)));
            });
        }
        for (auto& t : writers) t.join();
        w.close();
    }
    ::close(p[1]);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    // 200 lines of 100 letters and a line feed each.
    ASSERT_EQ(all.size(), 200u * 101u);
    for (std::size_t i = 0; i < all.size(); i += 101) {
        EXPECT_EQ(all[i + 100], '\n');
        // The first byte that differs from the line's first letter must be the line feed at offset
        // 100.
        EXPECT_EQ(all.find_first_not_of(all[i], i), i + 100) << "interleaved line at " << i;
    }

    // A reader that went away: writes are dropped, nothing blocks or crashes.
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    // Writing to a pipe without a reader raises SIGPIPE, which ends the process by default.
    // Ignored, the write fails with EPIPE and the writer marks itself as failed.
    std::signal(SIGPIPE, SIG_IGN);
    LineWriter gone(p[1]);
    for (int i = 0; i < 10; ++i) gone.write("lost");
    // Returns although nothing could be written: run() has emptied the queue and waits only for
    // the closing flag.
    gone.close();
    ::close(p[1]);
}

}  // namespace
}  // namespace quillmere::companion::mcp
