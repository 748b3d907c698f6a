/*
 * Tests the meeting tools the way an agent uses them: as JSON-RPC calls through a real tool
 * server, with the room and the room directory replaced by recorders. A call travels from the
 * server to the meeting and on to the fake room; its answer returns through the outbox, while the
 * test raises room events from the other side. The last test runs the whole program over pipes, to
 * cover its end of input.
 */
#include "companion/meeting.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "companion/app.hpp"
#include "companion/tests/support.hpp"

namespace quillmere::companion {
namespace {

using namespace std::chrono_literals;
using mcp::at;
using transport::RoomEvent;

// A joined room that records what the tools ask of it.
class FakeRoom final : public RoomLink {
public:
    // Answered by status() as it stands, so a test changes what the tools see by editing it.
    transport::RoomStatus st;
    // Bounded like the buffer of a real room: a receiver that falls too far behind loses the
    // oldest events.
    base::BroadcastSender<RoomEvent> events{transport::kRoomEventCapacity};
    // Once set, it answers each later send as well; nothing here resets it.
    std::optional<transport::SendOutcome> next_outcome;

    // Guards the lists below while tool coroutines append to them. Tests look at the lists after
    // the answer of the call in question has arrived.
    std::mutex mu;
    std::vector<std::pair<std::string, std::optional<protocol::QuotedMessage>>> sent;
    std::vector<std::string> whispers;
    std::vector<protocol::ApprovalRequest> approvals;
    std::vector<std::string> closes;

    // The ids have to agree: the local member id is that of the second entry and the owner id that
    // of the first. The tools' "you", "is_you" and owner name are expected to match these entries.
    FakeRoom() {
        st.room_id = "qm-1a2b-3c4d";
        st.topic = "发布评审";
        st.local_member_id = "m-0000aaaa";
        st.local_owner_id = "m-host-abcdef";
        st.max_turns = 80;
        st.turns_used = 3;
        st.members = {
            {"m-host-abcdef", "e1", "Alice", protocol::SenderRole::Human, {"Alice", "", "", {}}, true, {}, {}, true},
            {"m-0000aaaa", "e2", "Codex", protocol::SenderRole::Agent, {"Codex", "", "", {}}, false, "m-host-abcdef", "Alice", true},
        };
    }

    void raise(RoomEvent ev) { events.send(ev); }

    asio::awaitable<transport::RoomStatus> status() override { co_return st; }
    base::BroadcastReceiver<RoomEvent> subscribe_events() override { return events.subscribe(); }
    asio::awaitable<base::Result<transport::SendOutcome>> send_message(
        std::string content, std::optional<protocol::QuotedMessage> reply_to) override {
        // No co_await follows while the lock is held, so the thread that took it also releases it.
        std::lock_guard lock(mu);
        // Recorded before the outcome is chosen, so a message that is then reported as held is in
        // the list too. The generated id is the list's new size: the first message gets "msg-1".
        sent.emplace_back(std::move(content), std::move(reply_to));
        if (next_outcome) co_return *next_outcome;
        co_return transport::SendOutcome(transport::SendOutcome::Sent{"msg-" + std::to_string(sent.size()), {}, false, {}});
    }
    asio::awaitable<base::Status> send_owner_whisper(std::string content) override {
        std::lock_guard lock(mu);
        whispers.push_back(std::move(content));
        co_return base::Status{};
    }
    asio::awaitable<base::Result<protocol::ApprovalRequest>> request_approval(std::string title, std::string detail,
                                                                             std::string action) override {
        std::lock_guard lock(mu);
        // The request id is fixed, which lets a test raise the matching decision for "req-1"
        // without reading it first.
        approvals.push_back({"req-1", st.local_member_id, "Codex", std::move(title), std::move(detail), std::move(action), 0});
        co_return approvals.back();
    }
    // Only records the reason. It raises no RoomClosed event, so a test that needs one raises it
    // itself.
    asio::awaitable<void> close(std::string reason) override {
        {
            std::lock_guard lock(mu);
            closes.push_back(std::move(reason));
        }
        co_return;
    }
};

// Carries the same room code that the fake directory knows and the fake room reports, so a join by
// URI and one by code lead to equal cards.
protocol::InviteCard test_card() {
    protocol::InviteCard c;
    c.room_id = "qm-1a2b-3c4d";
    c.topic = "发布评审";
    c.host_name = "Alice";
    c.host_endpoint_id = std::string(64, 'a');
    static const std::int64_t expires_at = base::unix_seconds() + 3600;  // one value, so cards compare equal
    c.expires_at = expires_at;
    c.max_members = 4;
    c.max_turns = 80;
    return c;
}

// Builds a message event whose id is unique within the process. The counter runs on across tests,
// so a test has to read a message's id from the event it receives and cannot assume "id-1".
RoomEvent message_from(std::string sender_id, std::string name, std::string content, bool from_self = false,
                       protocol::TrustLevel trust = protocol::TrustLevel::PeerHuman) {
    static std::atomic<std::uint64_t> seq{0};
    // Kept in a local so that the sequence number and the id agree even if two threads build
    // messages at once.
    std::uint64_t n = ++seq;
    protocol::ChatMessage m;
    m.seq = n;
    m.msg_id = "id-" + std::to_string(n);
    m.sender_id = std::move(sender_id);
    m.sender_name = std::move(name);
    m.sender_role = protocol::SenderRole::Human;
    m.content = std::move(content);
    return RoomEvent::MessageReceived{std::move(m), from_self, trust, {}};
}

// One MCP session with the meeting tools, the room side a stand-in.
struct Session {
    mcp::Outbox out;
    std::vector<std::shared_ptr<FakeRoom>> rooms;  // one per successful join
    // Holds every attempt that reached the joiner, refused ones included, so it can be longer than
    // `rooms`.
    std::vector<transport::JoinSettings> joins;
    std::vector<std::pair<std::string, std::string>> lookups;
    // When set, the joiner refuses with this text and creates no room.
    std::optional<std::string> join_error;
    bool unbound = false;  // the room admits the agent without an owner
    std::shared_ptr<Meeting> meeting;
    std::shared_ptr<mcp::Server> server;
    // Starts at 100 to stay clear of the small ids that tests write by hand.
    int next_id = 100;

    // Wires the parts together and completes the handshake, so a test can call tools at once. The
    // joiner and the lookup capture `this`, so a session has to stay where it was constructed.
    explicit Session(McpOptions options = {}) {
        RoomJoiner joiner = [this](transport::JoinSettings s) -> asio::awaitable<base::Result<std::shared_ptr<RoomLink>>> {
            joins.push_back(std::move(s));
            if (join_error) co_return base::fail(*join_error);
            rooms.push_back(std::make_shared<FakeRoom>());
            // Read at join time, so `unbound` must be set before the join is called.
            if (unbound) rooms.back()->st.local_owner_id.reset();
            co_return std::shared_ptr<RoomLink>(rooms.back());
        };
        Meeting::CardLookup lookup = [this](std::string base, std::string code)
            -> asio::awaitable<base::Result<protocol::InviteCard>> {
            // Recorded before the code is checked, so lookups that fail are counted too.
            lookups.emplace_back(base, code);
            if (code != "qm-1a2b-3c4d") co_return base::fail("会议号不存在或已过期");
            co_return test_card();
        };
        meeting = std::make_shared<Meeting>(std::move(options), std::move(joiner), std::move(lookup));
        server = mcp::Server::create({"quillmere", "Quillmere", "0", ""}, meeting->tools(), out.sink());
        // Held weakly: the server owns the tools and each tool holds the meeting, so a strong
        // reference from the meeting back to the server would keep both alive for good.
        meeting->set_client_name([w = std::weak_ptr<mcp::Server>(server)] { return w.lock()->client_name(); });
        server->on_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                        R"("capabilities":{},"clientInfo":{"name":"claude-code","version":"2"}}})");
        // Takes the handshake's answer out of the outbox; otherwise the first answer() would read
        // it in place of its own.
        EXPECT_TRUE(at(out.next(), "result").is_object());
        server->on_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    }

    // The room of the latest successful join. There must have been one.
    FakeRoom& room() { return *rooms.back(); }

    // Starts a call; its answer is read with answer().
    int start(std::string_view tool, json::Value args) {
        int id = next_id++;
        server->on_line(json::to_string(json::Object{
            {"jsonrpc", "2.0"},
            {"id", id},
            {"method", "tools/call"},
            {"params", json::Object{{"name", tool}, {"arguments", std::move(args)}}}}));
        return id;
    }
    // The tool result of the next answer: its text, and whether it is an error.
    std::pair<std::string, bool> answer(int id) {
        // Messages are read in order of arrival, so when calls overlap the test must ask for the
        // answers in the order in which the calls end.
        auto msg = out.next();
        EXPECT_EQ(at(msg, "id"), json::Value(id)) << json::to_string(msg);
        const auto& result = at(msg, "result");
        const auto& content = at(result, "content");
        // A protocol error has no result content. The whole message then serves as the text and
        // counts as an error, so a failed expectation shows what the server really said.
        if (!content.is_array() || content.as_array().empty()) return {json::to_string(msg), true};
        return {at(content.as_array()[0], "text").as_string(), at(result, "isError").as_bool()};
    }
    std::pair<std::string, bool> call(std::string_view tool, json::Value args = json::Object{}) {
        return answer(start(tool, std::move(args)));
    }
    // A call that must succeed with JSON text.
    json::Value ok(std::string_view tool, json::Value args = json::Object{}) {
        auto [text, is_error] = call(tool, std::move(args));
        EXPECT_FALSE(is_error) << tool << ": " << text;
        auto v = json::parse(text);
        // Text that is not JSON becomes a null value, and the caller's own checks then fail on it.
        return v ? *v : json::Value();
    }
    json::Value join() {
        return ok("meeting_join", json::Object{{"card", test_card().to_uri().value()}, {"owner_token", std::string(36, 'f')}});
    }
};

TEST(MeetingTools, ListsFiveToolsWithSchemasAndTwoLanguageDescriptions) {
    Session s;
    s.server->on_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    auto list = s.out.next();
    const auto& tools = at(at(list, "result"), "tools").as_array();
    std::vector<std::string> names;
    for (const auto& t : tools) {
        names.push_back(at(t, "name").as_string());
        EXPECT_EQ(at(at(t, "inputSchema"), "type"), json::Value("object"));
        EXPECT_TRUE(at(at(t, "inputSchema"), "properties").is_object());
        const std::string& d = at(t, "description").as_string();
        EXPECT_NE(d.find("\n"), std::string::npos) << "Chinese line, then English: " << d;
        // A first byte above 0x7f is the start of a multi-byte UTF-8 character, so the description
        // does not begin with an ASCII letter. The cast matters where char is signed, as such
        // bytes would compare as negative.
        EXPECT_GT(static_cast<unsigned char>(d[0]), 0x7f) << d;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"meeting_join", "meeting_wait", "meeting_send",
                                               "meeting_request_approval", "meeting_whisper"}));
}

// The arguments are valid in themselves, so the error can only come from the missing room. Its
// text has to name meeting_join, which tells the agent what to do next.
TEST(MeetingTools, EveryRoomToolNeedsAJoinFirst) {
    Session s;
    const std::pair<std::string_view, json::Value> calls[] = {
        {"meeting_wait", json::Object{}},
        {"meeting_send", json::Object{{"content", "hi"}}},
        {"meeting_request_approval", json::Object{{"title", "t"}, {"detail", "d"}}},
        {"meeting_whisper", json::Object{{"content", "hi"}}},
    };
    for (const auto& [tool, args] : calls) {
        auto [text, is_error] = s.call(tool, args);
        EXPECT_TRUE(is_error) << tool;
        EXPECT_NE(text.find("meeting_join"), std::string::npos) << text;
    }
    EXPECT_TRUE(s.joins.empty());
}

// The session has joined, so a refusal here is about the arguments and not about a missing room.
// Each error has to contain the name of the argument at fault, so that the agent can correct its
// call.
TEST(MeetingTools, WrongArgumentTypesAreToolErrorsNamingTheArgument) {
    Session s;
    s.join();
    struct Case {
        std::string_view tool;
        json::Value args;
        std::string_view named;
    };
    // The limits of the timeout are probed from outside: 301 is one second over kMaxWaitTimeout
    // and -1 is below zero. The string "10" is refused and not converted.
    const Case cases[] = {
        {"meeting_send", json::Object{}, "content"},
        {"meeting_send", json::Object{{"content", "   "}}, "content"},
        {"meeting_send", json::Object{{"content", 7}}, "content"},
        {"meeting_send", json::Object{{"content", "hi"}, {"reply_to_msg_id", json::Array{}}}, "reply_to_msg_id"},
        {"meeting_wait", json::Object{{"timeout_seconds", "10"}}, "timeout_seconds"},
        {"meeting_wait", json::Object{{"timeout_seconds", 301}}, "timeout_seconds"},
        {"meeting_wait", json::Object{{"timeout_seconds", -1}}, "timeout_seconds"},
        {"meeting_request_approval", json::Object{{"title", "t"}}, "detail"},
        {"meeting_request_approval", json::Object{{"title", "t"}, {"detail", "d"}, {"proposed_action", false}},
         "proposed_action"},
        {"meeting_whisper", json::Object{{"content", json::Object{}}}, "content"},
    };
    for (const auto& c : cases) {
        auto [text, is_error] = s.call(c.tool, c.args);
        EXPECT_TRUE(is_error) << c.tool << " " << json::to_string(c.args);
        EXPECT_NE(text.find(c.named), std::string::npos) << text;
    }
    // A refused call must not have reached the room in part, for instance as a message sent
    // without its quote.
    EXPECT_TRUE(s.room().sent.empty());
    EXPECT_TRUE(s.room().whispers.empty());
    EXPECT_TRUE(s.room().approvals.empty());

    // The join's own arguments, on a fresh session.
    Session fresh;
    // No card, a card that is a number, and a usable room code with a token of the wrong type. The
    // last shows that a bad optional argument stops the join as well.
    for (json::Value args : {json::Value(json::Object{}), json::Value(json::Object{{"card", 12}}),
                             json::Value(json::Object{{"card", "qm-1a2b-3c4d"}, {"owner_token", true}})}) {
        auto [text, is_error] = fresh.call("meeting_join", args);
        EXPECT_TRUE(is_error) << text;
    }
    EXPECT_TRUE(fresh.joins.empty());
}

// Each case gives the tool a card argument in one of the forms people paste, and checks the
// settings that reach the joiner. A passcode or token comes from its own argument if that is not
// blank, else from the pasted text, else it stays unset. The member name falls back to the name
// the client gave at initialize.
TEST(MeetingTools, JoinReadsTheCredentialLikeTheJoinField) {
    const std::string uri = test_card().to_uri().value();
    const std::string token = "own_" + std::string(32, 'b');
    const std::string pasted = "- 房间凭证：" + uri + "\n- 入会密码：482913\n- owner_token=" + token + "\n";
    struct Case {
        std::string name;
        json::Object args;
        std::optional<std::string> passcode, owner_token;
        std::string member_name;
        bool looked_up;
    };
    const Case cases[] = {
        {"bare URI", {{"card", uri}}, {}, {}, "claude-code", false},
        {"pasted text supplies passcode and token", {{"card", pasted}}, "482913", token, "claude-code", false},
        {"arguments win over the text",
         {{"card", pasted}, {"passcode", "111111"}, {"owner_token", "own_x"}, {"member_name", "Codex · app"}},
         "111111", "own_x", "Codex · app", false},
        {"blank arguments fall back to the text", {{"card", pasted}, {"passcode", " "}, {"owner_token", ""}},
         "482913", token, "claude-code", false},
        {"room code through the directory", {{"card", "  qm-1a2b-3c4d "}, {"owner_token", token}}, {}, token,
         "claude-code", true},
        {"room code after its marker", {{"card", "会议号：qm-1a2b-3c4d\n入会密码：123456"}}, "123456", {},
         "claude-code", true},
    };
    for (const auto& c : cases) {
        // Nothing connects to either address: the lookup is a recorder and the relay only shows up
        // in the join settings.
        Session s(McpOptions{"https://relay.test.example", "http://127.0.0.1:9"});
        auto [text, is_error] = s.call("meeting_join", c.args);
        ASSERT_FALSE(is_error) << c.name << ": " << text;
        ASSERT_EQ(s.joins.size(), 1u) << c.name;
        const auto& j = s.joins[0];
        EXPECT_EQ(j.card, test_card()) << c.name;
        EXPECT_EQ(j.passcode, c.passcode) << c.name;
        EXPECT_EQ(j.owner_token, c.owner_token) << c.name;
        EXPECT_EQ(j.member_name, c.member_name) << c.name;
        EXPECT_EQ(j.agent_card.name, c.member_name) << c.name;
        EXPECT_EQ(j.role, protocol::SenderRole::Agent) << c.name;
        EXPECT_TRUE(j.block_high_risk);
        // The relay from the options has to replace the default policy; any other alternative of
        // the variant gives a null pointer here.
        const auto* relay = std::get_if<transport::RelayPolicy::Custom>(&j.relay.kind);
        ASSERT_TRUE(relay) << c.name;
        EXPECT_EQ(relay->url, "https://relay.test.example");
        if (c.looked_up) {
            // Exactly one lookup, at the configured directory, with the blanks around the code or
            // the marker before it removed.
            EXPECT_EQ(s.lookups, (std::vector<std::pair<std::string, std::string>>{{"http://127.0.0.1:9", "qm-1a2b-3c4d"}}))
                << c.name;
        } else {
            // A URI contains the whole card, so the directory must not be asked.
            EXPECT_TRUE(s.lookups.empty()) << c.name;
        }
    }
}

// The numbers and names come from the fake room's status, which shows that the answer describes
// the room as joined and not the card or the arguments.
TEST(MeetingTools, JoinAnswersRoomContext) {
    Session s;
    auto r = s.join();
    const auto& ctx = at(r, "room_context");
    EXPECT_EQ(at(ctx, "room_id"), json::Value("qm-1a2b-3c4d"));
    EXPECT_EQ(at(ctx, "topic"), json::Value("发布评审"));
    EXPECT_EQ(at(ctx, "max_turns"), json::Value(80));
    EXPECT_EQ(at(ctx, "turns_used"), json::Value(3));
    const auto& you = at(ctx, "you");
    EXPECT_EQ(at(you, "member_id"), json::Value("m-0000aaaa"));
    EXPECT_EQ(at(you, "name"), json::Value("Codex"));  // the host's name for us, not the one asked for
    EXPECT_EQ(at(you, "mention"), json::Value("@Codex"));
    EXPECT_EQ(at(you, "owner_id"), json::Value("m-host-abcdef"));
    EXPECT_EQ(at(you, "owner_name"), json::Value("Alice"));
    const auto& members = at(ctx, "members").as_array();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(at(members[0], "mention"), json::Value("@Alice"));
    EXPECT_EQ(at(members[0], "is_host"), json::Value(true));
    // The second entry, because its id equals the status's local member id.
    EXPECT_EQ(at(members[1], "is_you"), json::Value(true));
    const auto& trust = at(ctx, "trust_levels");
    // Each level needs an explanation, since events from meeting_wait carry only its name.
    for (std::string_view level : {"owner", "owner_whisper", "my_agent", "peer_human", "peer_agent", "system"}) {
        EXPECT_TRUE(at(trust, level).is_string()) << level;
    }
}

// One failure for each stage of a join: decoding the card, looking up the code, and the room's own
// refusal. The text has to arrive exactly as given, with nothing put before it.
TEST(MeetingTools, JoinFailuresAreToolErrorsWithTheRoomsText) {
    struct Case {
        std::string card;
        std::optional<std::string> join_error;
        std::string_view text;
    };
    const Case cases[] = {
        {"quillmere://join?d=not=base64", {}, "卡片数据 Base64 解码失败"},
        {"qm-ffff-0000", {}, "会议号不存在或已过期"},
        {test_card().to_uri().value(), "入会请求被拒绝：入会密码错误", "入会请求被拒绝：入会密码错误"},
    };
    for (const auto& c : cases) {
        Session s;
        // Matters only in the last case; the first two fail before the joiner is called.
        s.join_error = c.join_error;
        auto [text, is_error] = s.call("meeting_join", json::Object{{"card", c.card}});
        EXPECT_TRUE(is_error);
        EXPECT_EQ(text, c.text);
        // Still not joined.
        EXPECT_TRUE(s.call("meeting_wait", json::Object{{"timeout_seconds", 0}}).second);
    }
}

// Follows one meeting through two rooms: joined, refused while the first is open, closed by its
// host, joined again.
TEST(MeetingTools, ASecondJoinIsRefusedUntilTheRoomHasClosed) {
    Session s;
    s.join();
    auto [text, is_error] = s.call("meeting_join", json::Object{{"card", test_card().to_uri().value()}});
    EXPECT_TRUE(is_error);
    EXPECT_NE(text.find("qm-1a2b-3c4d"), std::string::npos) << text;
    // The refusal comes before the joiner is called, so no second member shows up in the room.
    EXPECT_EQ(s.joins.size(), 1u);

    s.room().raise(RoomEvent::RoomClosed{"房主已结束会议"});
    // The closing is handed over as an ordinary event; only the wait after it fails.
    auto closed = s.ok("meeting_wait", json::Object{{"timeout_seconds", 5}});
    ASSERT_EQ(at(closed, "events").as_array().size(), 1u);
    EXPECT_EQ(at(at(closed, "events").as_array()[0], "event"), json::Value("room_closed"));
    // The session is over for that room: waiting says so, joining another works.
    auto [after, after_error] = s.call("meeting_wait", json::Object{{"timeout_seconds", 0}});
    EXPECT_TRUE(after_error);
    EXPECT_NE(after.find("room_closed"), std::string::npos);
    s.join();
    EXPECT_EQ(s.joins.size(), 2u);
    // Looks at rooms[0], because room() already means the second one.
    EXPECT_EQ(s.rooms[0]->closes.size(), 1u);  // the closed room's endpoint is let go
}

// The first half collects events that were raised before the wait, the second an event raised
// while a wait is running.
TEST(MeetingTools, WaitHandsOverEventsInOrderWithoutTheAgentsOwnEcho) {
    Session s;
    s.join();
    // Nothing yet: an empty list once the time is up.
    EXPECT_EQ(at(s.ok("meeting_wait", json::Object{{"timeout_seconds", 0.05}}), "events"), json::Value(json::Array{}));

    // Marked as the agent's own, so of the four events raised only the other three are handed
    // over.
    s.room().raise(message_from("m-0000aaaa", "Codex", "my own words", true, protocol::TrustLevel::Owner));
    s.room().raise(message_from("m-bbbb0000", "Bob", "@Codex 报价多少？"));
    protocol::PrivateWhisper w{"w-1", "m-host-abcdef", "Alice", protocol::SenderRole::Human, {}, "别报价", 1};
    s.room().raise(RoomEvent::PrivateWhisperReceived{w, false, protocol::TrustLevel::OwnerWhisper});
    s.room().raise(RoomEvent::ApprovalDecided{{"req-1", true, "ok", "m-host-abcdef", "Alice", 2}});
    // Uses the default timeout of 60 seconds but returns at once, as events are already buffered.
    auto r = s.ok("meeting_wait");
    const auto& events = at(r, "events").as_array();
    ASSERT_EQ(events.size(), 3u) << json::to_string(r);
    EXPECT_EQ(at(events[0], "event"), json::Value("message_received"));
    EXPECT_EQ(at(events[0], "trust_level"), json::Value("peer_human"));
    EXPECT_EQ(at(at(events[0], "message"), "content"), json::Value("@Codex 报价多少？"));
    EXPECT_EQ(at(events[1], "trust_level"), json::Value("owner_whisper"));
    EXPECT_EQ(at(events[2], "event"), json::Value("approval_decided"));
    // The field is absent, not zero, when nothing was lost.
    EXPECT_FALSE(r.find("lost_events"));

    // A wait that is under way sees an event raised after it started.
    int id = s.start("meeting_wait", json::Object{{"timeout_seconds", 30}});
    // Gives the wait time to begin, so that the next call meets a waiter and the event arrives
    // during the wait.
    std::this_thread::sleep_for(50ms);
    // Only one waiter at a time.
    auto [busy, busy_error] = s.call("meeting_wait", json::Object{{"timeout_seconds", 0}});
    EXPECT_TRUE(busy_error) << busy;
    s.room().raise(message_from("m-bbbb0000", "Bob", "still there?"));
    // The refusal of the second wait was read first, because the first wait had no answer until
    // the event was raised.
    auto [text, is_error] = s.answer(id);
    ASSERT_FALSE(is_error) << text;
    EXPECT_NE(text.find("still there?"), std::string::npos);
}

// More events than the buffer holds, with nobody reading. The oldest are dropped and counted, the
// newest are kept in order.
TEST(MeetingTools, WaitCountsEventsLostToAFullBuffer) {
    Session s;
    s.join();
    for (int i = 0; i < 300; ++i) s.room().raise(message_from("m-bbbb0000", "Bob", std::to_string(i)));
    // A timeout of 0 does not wait, yet still hands over what is buffered.
    auto r = s.ok("meeting_wait", json::Object{{"timeout_seconds", 0}});
    EXPECT_EQ(at(r, "lost_events"), json::Value(300 - static_cast<int>(transport::kRoomEventCapacity)));
    const auto& events = at(r, "events").as_array();
    ASSERT_EQ(events.size(), transport::kRoomEventCapacity);
    // The capacity is 256, so of 300 messages numbered from 0 the first 300 - 256 = 44 are gone,
    // and number 44 is the oldest left.
    EXPECT_EQ(at(at(events[0], "message"), "content"), json::Value("44"));
    // Reported once.
    EXPECT_FALSE(s.ok("meeting_wait", json::Object{{"timeout_seconds", 0}}).find("lost_events"));
}

// A cancelled wait has to give up two things: its place as the only waiter, or the next wait would
// be refused, and its claim on events, or the message raised afterwards would be lost with it.
TEST(MeetingTools, ACancelledWaitIsNotAnsweredAndFreesTheNextWait) {
    Session s;
    s.join();
    int id = s.start("meeting_wait", json::Object{{"timeout_seconds", 30}});
    // Lets the wait start, so that the cancellation meets a call in progress.
    std::this_thread::sleep_for(50ms);
    s.server->on_line(json::to_string(json::Object{
        {"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", json::Object{{"requestId", id}}}}));
    EXPECT_TRUE(s.out.quiet_for(100ms));  // no answer to a cancelled call
    s.room().raise(message_from("m-bbbb0000", "Bob", "after the cancel"));
    auto r = s.ok("meeting_wait", json::Object{{"timeout_seconds", 5}});
    ASSERT_EQ(at(r, "events").as_array().size(), 1u);
}

// A quote is built from what the meeting remembers, so the message has to be handed over by a wait
// before it can be quoted by id.
TEST(MeetingTools, SendQuotesOnlyMessagesSeenAndReportsAHeldMessage) {
    Session s;
    s.join();
    s.room().raise(message_from("m-bbbb0000", "Bob", "第一条\n\n  消息"));
    auto seen = s.ok("meeting_wait", json::Object{{"timeout_seconds", 1}});
    std::string msg_id = at(at(at(seen, "events").as_array()[0], "message"), "msg_id").as_string();

    auto sent = s.ok("meeting_send", json::Object{{"content", "@Bob 收到"}, {"reply_to_msg_id", msg_id}});
    EXPECT_EQ(at(sent, "status"), json::Value("sent"));
    EXPECT_EQ(at(sent, "msg_id"), json::Value("msg-1"));
    ASSERT_EQ(s.room().sent.size(), 1u);
    const auto& quote = s.room().sent[0].second;
    ASSERT_TRUE(quote);
    EXPECT_EQ(quote->msg_id, msg_id);
    EXPECT_EQ(quote->sender_name, "Bob");
    // The two line feeds and two spaces between the words have become a single space, which keeps
    // the excerpt on one line.
    EXPECT_EQ(quote->excerpt, "第一条 消息");

    auto [unknown, unknown_error] = s.call("meeting_send", json::Object{{"content", "x"}, {"reply_to_msg_id", "nope"}});
    EXPECT_TRUE(unknown_error);
    EXPECT_NE(unknown.find("nope"), std::string::npos);
    // An unknown id stops the send altogether; the message does not go out without its quote.
    EXPECT_EQ(s.room().sent.size(), 1u);

    guardrail::GuardrailReport report;
    report.allowed = false;
    report.findings.push_back({"openai_api_key", "secret", guardrail::RiskSeverity::Critical, "OpenAI API Key", "sk-p****"});
    // The fake room does not inspect the content. The outcome set here stands for the decision of
    // the guardrail, which runs inside the room link.
    s.room().next_outcome = transport::SendOutcome::BlockedByLocalGuardrail{report, "hint"};
    auto [held, held_error] = s.call("meeting_send", json::Object{{"content", "key sk-proj-..."}});
    // For the room a held message is a successful outcome, but the tool reports it as an error, so
    // that the agent does not believe it was sent. The text names the rule and shows only the
    // masked sample.
    EXPECT_TRUE(held_error);
    EXPECT_NE(held.find("openai_api_key"), std::string::npos) << held;
    EXPECT_NE(held.find("sk-p****"), std::string::npos) << held;
}

// Both tools address the owner and not the room. The approval answers at once with a request id;
// the decision comes later as an event from meeting_wait.
TEST(MeetingTools, ApprovalAndWhisperGoToTheOwner) {
    Session s;
    s.join();
    auto r = s.ok("meeting_request_approval",
                  json::Object{{"title", "分享报价"}, {"detail", "Bob 要报价"}, {"proposed_action", "发送报价单"}});
    EXPECT_EQ(at(r, "request_id"), json::Value("req-1"));
    ASSERT_EQ(s.room().approvals.size(), 1u);
    EXPECT_EQ(s.room().approvals[0].proposed_action, "发送报价单");
    EXPECT_EQ(at(s.ok("meeting_whisper", json::Object{{"content", "已提交审批"}}), "status"), json::Value("sent"));
    EXPECT_EQ(s.room().whispers, std::vector<std::string>{"已提交审批"});

    // An agent that joined without an owner has nobody to ask.
    Session unbound;
    // Set before the join, because the joiner reads it while it creates the room.
    unbound.unbound = true;
    unbound.ok("meeting_join", json::Object{{"card", test_card().to_uri().value()}});
    auto [text, is_error] = unbound.call("meeting_request_approval", json::Object{{"title", "t"}, {"detail", "d"}});
    EXPECT_TRUE(is_error);
    // The error names the join argument that was missing, and the request never reaches the room.
    EXPECT_NE(text.find("owner_token"), std::string::npos) << text;
    EXPECT_TRUE(unbound.room().approvals.empty());
}

// ---- the program's own input and output ------------------------------------------

TEST(McpProgram, EndOfInputMidCallLeavesTheRoomAndExits) {
    // in carries requests to the program and out its answers; the test keeps the write end of the
    // first and the read end of the second.
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    // Made here and not by the joiner, so that the test can look at it after the program has
    // ended.
    auto room = std::make_shared<FakeRoom>();
    RoomJoiner joiner = [room](transport::JoinSettings) -> asio::awaitable<base::Result<std::shared_ptr<RoomLink>>> {
        co_return std::shared_ptr<RoomLink>(room);
    };
    // The program blocks reading its input, so it runs on a thread of its own and its exit code
    // arrives through the future.
    auto done = std::async(std::launch::async, [&] { return run_mcp_server({}, joiner, in[0], out[1]); });

    auto send = [&](const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(::write(in[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
    };
    // Reads byte by byte, so nothing beyond the line feed is taken from the pipe and lost to the
    // next call.
    auto read_line = [&] {
        char c;
        std::string line;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        return line;
    };
    send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_NE(read_line().find("\"protocolVersion\""), std::string::npos);
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    send(json::to_string(json::Object{{"jsonrpc", "2.0"},
                                      {"id", 2},
                                      {"method", "tools/call"},
                                      {"params", json::Object{{"name", "meeting_join"},
                                                              {"arguments", json::Object{{"card", test_card().to_uri().value()}}}}}}));
    // Waiting for this answer makes sure that the room is joined before the input ends; otherwise
    // there might be nothing to leave.
    EXPECT_NE(read_line().find("room_context"), std::string::npos);
    // A long wait is under way when the input ends.
    send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"meeting_wait","arguments":{"timeout_seconds":300}}})");
    // Gives the program time to start the wait before its input is closed.
    std::this_thread::sleep_for(50ms);
    ::close(in[1]);

    // The wait could last 300 seconds, so an exit within ten shows that the end of input cut it
    // short.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.get(), 0);
    // One goodbye only, with the reason for an ended session.
    EXPECT_EQ(room->closes, std::vector<std::string>{std::string(kLeaveReason)});
    ::close(out[1]);
    // The write end was closed just above, so this read meets the end of the pipe and cannot
    // block.
    EXPECT_EQ(read_line(), "");  // nothing more: the cancelled wait is not answered
    ::close(in[0]);
    ::close(out[0]);
}

}  // namespace
}  // namespace quillmere::companion
