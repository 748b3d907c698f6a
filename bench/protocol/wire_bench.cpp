// Reading and writing frames, with references measured in the same run:
// simdjson's on-demand API filling the same ChatMessage from the same
// unpadded bytes, and a Boost.JSON tree of the same text.
#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <simdjson.h>

#include <cstring>
#include <memory>

#include "protocol/wire.hpp"

using namespace quillmere::protocol;

namespace {

// Fills every field that the simdjson reader below knows except a2a_task_id and attachments, which
// keep their defaults. The optional owner name and the quoted message are set, so the nested paths
// are measured too.
ChatMessage typical_message() {
    ChatMessage m;
    m.seq = 1042;
    m.msg_id = "8f14e45f-ceea-467f-a0e6-7a1b2c3d4e5f";
    m.sender_id = "m-1a2b3c4d";
    m.sender_name = "Claude Code";
    m.sender_role = SenderRole::Agent;
    m.sender_owner_id = "m-host-9f8e7d";
    m.sender_owner_name = "张伟";
    m.mentions = {"张伟", "reviewer"};
    m.reply_to = QuotedMessage{1041, "0c9d8e7f-aaaa-4bbb-8ccc-ddddeeeeffff", "张伟", "能不能先把登录模块的单元测试补上？"};
    m.timestamp = 1767139200;
    // size() counts bytes, and a Chinese character takes three in UTF-8. The loop below appends
    // whole sentences, so the content ends at 720 bytes or a little over.
    std::string content =
        "@张伟 好的，我已经看过 auth/session.rs 里的实现。The token refresh path never retries after a 401, "
        "so the client drops the session. 我建议：1) 在 refresh 失败时退避重试；2) add a test that simulates "
        "an expired token. @reviewer please take a look at the diff when you have a moment. ";
    while (content.size() < 720) content += "补充说明：测试覆盖率目前是 71%，目标 85%。";
    m.content = content;
    return m;
}

std::string typical_frame() { return WireFrame(DeliverMessage{typical_message()}).to_json(); }

constexpr std::size_t kLarge = 2u << 20;

// A 2 MB chat message that is a pasted log: every line ends in a `\n` escape.
std::string log_paste_frame() {
    ChatMessage m = typical_message();
    m.content.clear();
    for (int i = 0; m.content.size() < kLarge; ++i) {
        // The modulo keeps the minute to one digit, so the timestamp's width stays fixed: i = 37
        // gives 10:17 with seq=37.
        m.content += "2026-01-05T10:1" + std::to_string(i % 10) +
                     ":03.512Z INFO  quillmere::transport: peer m-1a2b3c4d sent frame seq=" + std::to_string(i) +
                     " bytes=1174 kind=deliver_message\n";
    }
    return WireFrame(DeliverMessage{m}).to_json();
}

// 2 MB of `\\` pairs under a key that no field of a ping declares.
std::string backslashes_frame() {
    // The prefix is 27 bytes and each pass adds one pair of backslashes, so the loop stops at
    // 2,097,153 bytes after 1,048,563 pairs. Adding whole pairs matters: an odd backslash would
    // escape the closing quote and leave the string open. Each pair decodes to a single backslash.
    std::string f = R"({"type":"ping","ts":5,"x":")";
    while (f.size() < kLarge) f += R"(\\)";
    f += R"("})";
    return f;
}

// The payload is built by the caller before the loop, so only reading is timed. The frame is
// destroyed at the end of each pass, so freeing it counts as well.
void read_frame(benchmark::State& state, const std::string& payload) {
    for (auto _ : state) {
        auto frame = WireFrame::deserialize(payload);
        if (!frame) state.SkipWithError(frame.error().message().c_str());
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
    state.counters["frame_bytes"] = static_cast<double>(payload.size());
}

void boost_tree(benchmark::State& state, const std::string& payload) {
    for (auto _ : state) {
        boost::system::error_code ec;
        auto v = boost::json::parse(payload, ec);
        if (ec) state.SkipWithError(ec.message().c_str());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

// ---- the simdjson reference: on-demand, filling the ChatMessage of a frame ----

namespace od = simdjson::ondemand;

// get() returns an error code in which zero means success, hence the inverted tests throughout
// these helpers. The view points into the parser's own buffer, which the next document reuses, so
// the text has to be copied out.
bool sd_string(od::value v, std::string& out) {
    std::string_view s;
    if (v.get_string().get(s)) return false;
    out.assign(s);
    return true;
}

// is_null consumes the value only when it is null, so the same value can still be read as a string
// afterwards. A value of another type returns false but leaves out holding an empty string;
// callers then give up the whole message.
bool sd_optional(od::value v, std::optional<std::string>& out) {
    bool null = false;
    if (v.is_null().get(null)) return false;
    if (null) {
        out.reset();
        return true;
    }
    return sd_string(v, out.emplace());
}

bool sd_role(od::value v, SenderRole& out) {
    std::string_view s;
    if (v.get_string().get(s)) return false;
    auto r = parse_sender_role(s);
    if (!r) return false;
    out = *r;
    return true;
}

// Appends without clearing, so the caller passes a list that is still empty.
bool sd_strings(od::value v, std::vector<std::string>& out) {
    od::array a;
    if (v.get_array().get(a)) return false;
    for (auto e : a) {
        std::string_view s;
        if (e.get_string().get(s)) return false;
        out.emplace_back(s);
    }
    return true;
}

bool sd_quoted(od::value v, QuotedMessage& q) {
    od::object o;
    if (v.get_object().get(o)) return false;
    for (auto f : o) {
        // The key is compared as raw bytes, without unescaping, which spares work on each field. A
        // key spelled with escapes would not match and would be skipped like an unknown one.
        od::raw_json_string key;
        if (f.key().get(key)) return false;
        od::value x = f.value();
        bool ok = true;
        if (key == "seq") ok = !x.get_uint64().get(q.seq);
        else if (key == "msg_id") ok = sd_string(x, q.msg_id);
        else if (key == "sender_name") ok = sd_string(x, q.sender_name);
        else if (key == "excerpt") ok = sd_string(x, q.excerpt);
        if (!ok) return false;
    }
    return true;
}

bool sd_attachments(od::value v, std::vector<AttachmentMeta>& out) {
    od::array a;
    if (v.get_array().get(a)) return false;
    for (auto e : a) {
        od::object o;
        if (e.get_object().get(o)) return false;
        // A fresh object for each element, so a mime_type missing from one attachment does not
        // inherit the previous one's.
        AttachmentMeta m;
        for (auto f : o) {
            od::raw_json_string key;
            if (f.key().get(key)) return false;
            od::value x = f.value();
            bool ok = true;
            if (key == "filename") ok = sd_string(x, m.filename);
            else if (key == "size_bytes") ok = !x.get_uint64().get(m.size_bytes);
            else if (key == "sha256") ok = sd_string(x, m.sha256);
            else if (key == "mime_type") ok = sd_optional(x, m.mime_type);
            if (!ok) return false;
        }
        out.push_back(std::move(m));
    }
    return true;
}

// The frame's ChatMessage, or nothing when the text is not one.
std::optional<ChatMessage> sd_deliver_message(od::parser& parser, const char* padded, std::size_t len,
                                              std::size_t capacity) {
    // The document is a cursor over the parser's buffers and the padded text; both must outlive
    // it, and a parser serves one document at a time.
    od::document doc;
    if (parser.iterate(padded, len, capacity).get(doc)) return std::nullopt;
    od::object o;
    if (doc.get_object().get(o)) return std::nullopt;
    ChatMessage m;
    // Fields may come before the type, so they are stored as they arrive and dropped if the type
    // proves wrong. This flag catches the remaining case, an object with no type at all.
    bool typed = false;
    for (auto f : o) {
        od::raw_json_string key;
        if (f.key().get(key)) return std::nullopt;
        od::value x = f.value();
        bool ok = true;
        if (key == "type") {
            std::string_view t;
            ok = !x.get_string().get(t) && t == "deliver_message";
            typed = true;
        } else if (key == "seq") ok = !x.get_uint64().get(m.seq);
        else if (key == "msg_id") ok = sd_string(x, m.msg_id);
        else if (key == "sender_id") ok = sd_string(x, m.sender_id);
        else if (key == "sender_name") ok = sd_string(x, m.sender_name);
        else if (key == "sender_role") ok = sd_role(x, m.sender_role);
        else if (key == "sender_owner_id") ok = sd_optional(x, m.sender_owner_id);
        else if (key == "sender_owner_name") ok = sd_optional(x, m.sender_owner_name);
        else if (key == "content") ok = sd_string(x, m.content);
        else if (key == "mentions") ok = sd_strings(x, m.mentions);
        else if (key == "reply_to") {
            bool null = false;
            ok = !x.is_null().get(null);
            if (ok && !null) ok = sd_quoted(x, m.reply_to.emplace());
        } else if (key == "a2a_task_id") ok = sd_optional(x, m.a2a_task_id);
        else if (key == "attachments") ok = sd_attachments(x, m.attachments);
        else if (key == "timestamp") ok = !x.get_int64().get(m.timestamp);
        if (!ok) return std::nullopt;
    }
    if (!typed) return std::nullopt;
    return m;
}

void BM_DeliverMessageSimdjsonOnDemand(benchmark::State& state) {
    const std::string payload = typical_frame();
    const auto expected = *WireFrame::deserialize(payload);
    // Kept outside the loop so that its buffers are reused from pass to pass.
    od::parser parser;
    // The frame arrives unpadded: simdjson needs a copy with its padding.
    const std::size_t capacity = payload.size() + simdjson::SIMDJSON_PADDING;
    auto padded = std::make_unique<char[]>(capacity);
    for (auto _ : state) {
        // The copy is inside the timed loop because the input arrives unpadded; the allocation is
        // not.
        std::memcpy(padded.get(), payload.data(), payload.size());
        auto m = sd_deliver_message(parser, padded.get(), payload.size(), capacity);
        benchmark::DoNotOptimize(m);
    }
    // One more read outside the timing, compared with what WireFrame made of the same payload. A
    // reader that skipped a field would look fast, so a mismatch marks the run as failed.
    auto m = sd_deliver_message(parser, padded.get(), payload.size(), capacity);
    if (!m || !(WireFrame(DeliverMessage{*m}) == expected)) state.SkipWithError("simdjson read another message");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
    // The kernel this build's flags let the on-demand code use.
#define QM_STRINGIFY_(x) #x
// Two levels are needed: # does not expand its argument, so a single macro would give the label
// the macro's name instead of its value.
#define QM_STRINGIFY(x) QM_STRINGIFY_(x)
    state.SetLabel(QM_STRINGIFY(SIMDJSON_BUILTIN_IMPLEMENTATION));
}
BENCHMARK(BM_DeliverMessageSimdjsonOnDemand);

void BM_DeliverMessageParseOnly(benchmark::State& state) { read_frame(state, typical_frame()); }
BENCHMARK(BM_DeliverMessageParseOnly);

void BM_DeliverMessageRoundTrip(benchmark::State& state) {
    const std::string payload = typical_frame();
    std::string out;
    for (auto _ : state) {
        auto frame = WireFrame::deserialize(payload);
        out.clear();
        frame->serialize(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
    state.counters["frame_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(BM_DeliverMessageRoundTrip);

void BM_DeliverMessageWriteOnly(benchmark::State& state) {
    // Decoded once, before the loop, so that only writing is timed.
    const auto frame = *WireFrame::deserialize(typical_frame());
    std::string out;
    for (auto _ : state) {
        out.clear();
        frame.serialize(out);
        benchmark::DoNotOptimize(out.data());
    }
    // The rate is over the bytes written by the last pass, not over an input.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_DeliverMessageWriteOnly);

void BM_DeliverMessageBoostTree(benchmark::State& state) { boost_tree(state, typical_frame()); }
BENCHMARK(BM_DeliverMessageBoostTree);

void BM_JsonParseTreeOnly(benchmark::State& state) {
    const std::string payload = typical_frame();
    // The temporary tree dies at the end of the statement, so its destruction is timed too.
    for (auto _ : state) benchmark::DoNotOptimize(quillmere::base::json::parse(payload));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_JsonParseTreeOnly);

// Strings full of escapes: each is read within a small factor of a tree parse.
const std::string& log_paste() {
    // Built on the first call and then shared by both readers. The library may call a benchmark
    // function several times while it settles the iteration count, and this avoids rebuilding 2 MB
    // each time.
    static const std::string f = log_paste_frame();
    return f;
}
const std::string& backslashes() {
    static const std::string f = backslashes_frame();
    return f;
}

// Takes a function rather than a string, so a frame is built when its benchmark runs, not when it
// is registered; one that is filtered out costs nothing.
void BM_Read(benchmark::State& state, const std::string& (*frame)()) { read_frame(state, frame()); }
void BM_BoostTree(benchmark::State& state, const std::string& (*frame)()) { boost_tree(state, frame()); }
BENCHMARK_CAPTURE(BM_Read, LogPasteMessage, log_paste)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BoostTree, LogPasteMessage, log_paste)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, BackslashesUnderUndeclaredKey, backslashes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BoostTree, BackslashesUnderUndeclaredKey, backslashes)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it must stand outside the unnamed namespace.
BENCHMARK_MAIN();
