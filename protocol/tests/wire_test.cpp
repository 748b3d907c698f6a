/*
 * Pins the protocol's JSON texts byte for byte, the wording of its reading errors, the debug text
 * of frames and the rules for picking @names out of a message. The table tests compare with fixed
 * strings, so a change to a field's order, a default or a message shows up here. Written frames
 * are read back and compared as well. Frames can be read from text or from a parsed tree, and the
 * frame reading test holds both ways to the same result. The tests share two small builders and no
 * mutable state.
 */
#include "protocol/wire.hpp"

#include <gtest/gtest.h>

#include "base/debug.hpp"
#include "webview/page_args.hpp"

using namespace quillmere::protocol;
namespace json = quillmere::base::json;
namespace webview = quillmere::webview;

namespace {

// is_host and listening are left at their defaults, false and true, and provider and capabilities
// stay empty. The expected texts built on this member spell those values out, so a changed default
// breaks them.
MemberInfo member() {
    MemberInfo m;
    m.member_id = "m-1";
    m.endpoint_id = "ep";
    m.name = "bob";
    m.role = SenderRole::Agent;
    m.agent_card.name = "a";
    m.agent_card.description = "b";
    m.owner_id = "m-host-1";
    return m;
}

// sender_role is left unset and comes out as "human". The reply, task and attachment fields stay
// empty and must not show up in the JSON, whereas mentions is written as [] even when empty.
ChatMessage chat() {
    ChatMessage c;
    c.seq = 3;
    c.msg_id = "id";
    c.sender_id = "m-1";
    c.sender_name = "bob";
    c.content = "hi \"x\"\t中\x1f";
    c.timestamp = -5;
    return c;
}

}  // namespace

// Expected keys stand in the order the writer emits them. The largest u64, 18446744073709551615,
// must keep its digits, which a detour through double would lose. An empty string is written as
// "", whereas the whisper's std::nullopt leaves its key out.
TEST(WireRecords, ExactJson) {
    struct Case {
        std::string got;
        const char* want;
    } cases[] = {
        {json::to_json(AgentCardSummary{"a", "", "b", {}}),
         R"({"name":"a","provider":"","description":"b","capabilities":[]})"},
        {json::to_json(member()),
         R"({"member_id":"m-1","endpoint_id":"ep","name":"bob","role":"agent","agent_card":{"name":"a","provider":"","description":"b","capabilities":[]},"is_host":false,"owner_id":"m-host-1","listening":true})"},
        {json::to_json(chat()),
         R"({"seq":3,"msg_id":"id","sender_id":"m-1","sender_name":"bob","sender_role":"human","content":"hi \"x\"\t中\u001f","mentions":[],"timestamp":-5})"},
        {json::to_json(AttachmentMeta{"f", 18446744073709551615ull, "h", "text/plain"}),
         R"({"filename":"f","size_bytes":18446744073709551615,"sha256":"h","mime_type":"text/plain"})"},
        {json::to_json(PrivateWhisper{"w", "s", "n", SenderRole::System, std::nullopt, "c", 1}),
         R"({"msg_id":"w","sender_id":"s","sender_name":"n","sender_role":"system","content":"c","timestamp":1})"},
        {json::to_json(ApprovalRequest{"r", "q", "n", "t", "d", "", 2}),
         R"({"request_id":"r","requester_id":"q","requester_name":"n","title":"t","detail":"d","proposed_action":"","timestamp":2})"},
        {json::to_json(ApprovalDecision{"r", true, "", "o", "on", 3}),
         R"({"request_id":"r","approved":true,"owner_note":"","decided_by_id":"o","decided_by_name":"on","timestamp":3})"},
        {std::string(to_string(TrustLevel::OwnerWhisper)), "owner_whisper"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    // chat() leaves these fields empty, so the table above doesn't show them. Filling them and
    // comparing whole records catches a field that is written but not read back. The attachment
    // has no MIME type, which covers an absent optional inside a list element.
    auto full = chat();
    full.reply_to = QuotedMessage{7, "m1", "bob", "hi"};
    full.a2a_task_id = "t";
    full.attachments.push_back({"f", 1, "h", std::nullopt});
    full.mentions = {"x"};
    auto back = json::from_json<ChatMessage>(json::to_json(full));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, full);
}

// A record reads from an object or from an array in field order. The six-element row stops before
// owner_id and listening, which then take their defaults, and gives the agent card as the
// one-element array ["x"]. An enum reads from its exact lower-case name, or from a map with that
// name as its single key and null as the value. null is accepted for owner_id but refused for
// listening.
TEST(WireRecords, ReadingRules) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: reads
    } cases[] = {
        {R"({"member_id":"m","endpoint_id":"e","name":"n","role":"human","agent_card":{"name":"x"},"is_host":true,"owner_id":null})", nullptr},
        {R"(["m","e","n","human",["x"],false])", nullptr},
        {R"({"member_id":"m","endpoint_id":"e","name":"n","role":"Human","agent_card":{"name":"x"},"is_host":true})",
         "unknown variant `Human`, expected one of `human`, `agent`, `system`"},
        {R"({"member_id":"m","endpoint_id":"e","name":"n","role":{"agent":null},"agent_card":{"name":"x"},"is_host":true})", nullptr},
        {R"({"member_id":"m","endpoint_id":"e","name":"n","role":{"agent":null,"human":null},"agent_card":{"name":"x"},"is_host":true})",
         "invalid value: map, expected map with a single key"},
        {R"({"member_id":"m","endpoint_id":"e","name":"n","role":1,"agent_card":{"name":"x"},"is_host":true})",
         "invalid type: integer `1`, expected string or map"},
        {R"({"member_id":"m","endpoint_id":"e","name":"n","role":"human","agent_card":{"name":"x"},"is_host":true,"listening":null})",
         "invalid type: null, expected a boolean"},
        {R"({"member_id":"m","endpoint_id":"e","name":"n","role":"human","agent_card":"x","is_host":true})",
         "invalid type: string \"x\", expected struct AgentCardSummary"},
    };
    for (const auto& c : cases) {
        auto r = json::from_json<MemberInfo>(c.text);
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message(), c.error);
        } else {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message();
            // The accepted rows leave listening out and either omit owner_id or give null, so
            // these two checks hold for each of them. A new accepted row must do the same.
            EXPECT_TRUE(r->listening);
            EXPECT_FALSE(r->owner_id);
        }
    }
    auto q = json::from_json<QuotedMessage>(R"([7,"m1","bob","hi"])");
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, (QuotedMessage{7, "m1", "bob", "hi"}));
    EXPECT_EQ(json::from_json<QuotedMessage>(R"([7,"m1","bob"])").error().message(),
              "invalid length 3, expected struct QuotedMessage with 4 elements");
    // x is not a field of ChatMessage, so it may repeat with different kinds of value; seq may
    // not. The error names the duplicate although msg_id is missing too, so a repeat is reported
    // before an absent field.
    auto dup = json::from_json<ChatMessage>(R"({"seq":1,"x":{"a":[1]},"x":2,"seq":2})");
    EXPECT_EQ(dup.error().message(), "duplicate field `seq`");
    // The keys come in reverse order and go out in the writer's fixed order. mentions is absent
    // from the input yet written back as [], and seq holds the largest u64, which must survive
    // both ways.
    auto m = json::from_json<ChatMessage>(
        R"({"timestamp":-1,"content":"c","sender_role":"agent","sender_name":"n","sender_id":"s","msg_id":"i","seq":18446744073709551615})");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(json::to_json(*m),
              R"({"seq":18446744073709551615,"msg_id":"i","sender_id":"s","sender_name":"n","sender_role":"agent","content":"c","mentions":[],"timestamp":-1})");
}

// Command arguments arrive as a map: keys visited in byte order, last duplicate wins.
TEST(WireRecords, PageArgumentReading) {
    // Absent fields are reported in declared order, not in key order: the row with just excerpt
    // and sender_name lacks both seq and msg_id, and seq is named. Arrays are checked for length
    // at both ends: 3 elements are reported against the needed 4, and 5 as "expected fewer
    // elements".
    struct Case {
        const char* text;
        const char* error;
    } quoted[] = {
        {R"({"sender_name":"b","excerpt":"e","msg_id":"m","seq":1,"seq":2})", nullptr},
        {R"({"excerpt":"e","sender_name":"b"})", "missing field `seq`"},
        {R"({"seq":1,"excerpt":"e"})", "missing field `msg_id`"},
        {R"([1,"m","b"])", "invalid length 3, expected struct QuotedMessage with 4 elements"},
        {R"([1,"m","b","e","x"])", "invalid length 5, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct QuotedMessage"},
        {R"({"seq":"1","msg_id":"m","sender_name":"b","excerpt":"e"})", "invalid type: string \"1\", expected u64"},
        {R"({"seq":1,"msg_id":2,"sender_name":"b","excerpt":"e"})", "invalid type: integer `2`, expected a string"},
        {R"({"seq":-1,"msg_id":"m","sender_name":"b","excerpt":"e"})", "invalid value: integer `-1`, expected u64"},
    };
    for (const auto& c : quoted) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v);
        auto r = webview::from_page_value<QuotedMessage>(*v);
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            // The accepted row holds seq twice, 1 and then 2, so a 2 shows that the later one won.
            // Another accepted row would have to end up with seq 2 as well.
            EXPECT_EQ(r->seq, 2u);
        }
    }
    // The role is read as an optional, yet the errors are those of SenderRole itself. {} has no
    // key at all and gets the same message as a map with too many keys.
    Case roles[] = {
        {R"("agent")", nullptr},
        {R"({"agent":null})", nullptr},
        {R"("Agent")", "unknown variant `Agent`, expected one of `human`, `agent`, `system`"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"(true)", "invalid type: boolean `true`, expected string or map"},
    };
    for (const auto& c : roles) {
        auto r = webview::from_page_value<std::optional<SenderRole>>(*json::parse(c.text));
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, SenderRole::Agent);
        }
    }
    // The star unwraps the result and leaves the optional for EXPECT_FALSE: a default-constructed
    // Value must read successfully as no role.
    EXPECT_FALSE(*webview::from_page_value<std::optional<SenderRole>>(json::Value()));
}

// sender_role_override is written as null when empty, while reply_to, a2a_task_id and the
// attachments are left out. Frames that carry a record, such as DeliverMessage and DecideApproval,
// spread its fields beside "type"; MemberEvent instead nests its member under a key of its own.
TEST(WireFrames, WrittenForms) {
    // Nothing but the reason is set, so the expected text for this frame also pins the defaults of
    // its other fields.
    JoinDecision refused;
    refused.reason = "no";
    struct Case {
        WireFrame frame;
        const char* want;
    } cases[] = {
        {Challenge{"n", "qm-1", "t", true, 8, 1, 99},
         R"({"type":"challenge","nonce_hex":"n","room_id":"qm-1","topic":"t","require_passcode":true,"max_members":8,"current_members":1,"expires_at":99})"},
        {JoinRequest{"bob", SenderRole::Human, {"c", "", "", {"a2a"}}, std::nullopt, std::nullopt},
         R"({"type":"join_request","member_name":"bob","role":"human","agent_card":{"name":"c","provider":"","description":"","capabilities":["a2a"]}})"},
        {refused,
         R"({"type":"join_decision","accepted":false,"reason":"no","members":[],"room_locked":false,"turns_used":0,"max_turns":0})"},
        {SendMessage{"i", "c", std::nullopt, std::nullopt, std::nullopt, {}},
         R"({"type":"send_message","msg_id":"i","content":"c","sender_role_override":null})"},
        {SendMessage{"i", "c", SenderRole::Agent, QuotedMessage{1, "m", "b", "e"}, "t", {}},
         R"({"type":"send_message","msg_id":"i","content":"c","sender_role_override":"agent","reply_to":{"seq":1,"msg_id":"m","sender_name":"b","excerpt":"e"},"a2a_task_id":"t"})"},
        {DeliverMessage{chat()},
         R"({"type":"deliver_message","seq":3,"msg_id":"id","sender_id":"m-1","sender_name":"bob","sender_role":"human","content":"hi \"x\"\t中\u001f","mentions":[],"timestamp":-5})"},
        {SendPrivateWhisper{"w", std::nullopt, "c"}, R"({"type":"send_private_whisper","msg_id":"w","content":"c"})"},
        {DecideApproval{{"r", false, "n", "o", "on", 1}},
         R"({"type":"decide_approval","request_id":"r","approved":false,"owner_note":"n","decided_by_id":"o","decided_by_name":"on","timestamp":1})"},
        {MemberEvent{MemberEventKind::Kicked, member(), 2, true},
         R"({"type":"member_event","kind":"kicked","member":{"member_id":"m-1","endpoint_id":"ep","name":"bob","role":"agent","agent_card":{"name":"a","provider":"","description":"b","capabilities":[]},"is_host":false,"owner_id":"m-host-1","listening":true},"members_count":2,"room_locked":true})"},
        {RoomLockChanged{true}, R"({"type":"room_lock_changed","locked":true})"},
        {UpdatePresence{false}, R"({"type":"update_presence","listening":false})"},
        {MemberPresenceChanged{"m", true}, R"({"type":"member_presence_changed","member_id":"m","listening":true})"},
        {RenameMember{"m", "n"}, R"({"type":"rename_member","target_member_id":"m","new_name":"n"})"},
        {MemberRenamed{"m", "a", "b"}, R"({"type":"member_renamed","member_id":"m","old_name":"a","new_name":"b"})"},
        {KickMember{"m", "r"}, R"({"type":"kick_member","target_member_id":"m","reason":"r"})"},
        {LeaveRoom{"bye"}, R"({"type":"leave_room","reason":"bye"})"},
        {RoomClosed{"end"}, R"({"type":"room_closed","reason":"end"})"},
        {Ping{-5}, R"({"type":"ping","ts":-5})"},
        {Pong{1735689600123}, R"({"type":"pong","ts":1735689600123})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.frame.to_json(), c.want);
        // Reads the fixed text, not the output just produced, so a mistake made alike in writer
        // and reader can't cancel out.
        auto back = WireFrame::deserialize(c.want);
        ASSERT_TRUE(back) << c.want << ": " << back.error().message();
        EXPECT_EQ(*back, c.frame) << c.want;
    }
    RequestApproval ra{{"r", "q", "n", "t", "d", "act", 5}};
    DeliverPrivateWhisper dw{{"w", "s", "n", SenderRole::Human, "t", "c", 1}};
    for (const WireFrame& f : {WireFrame(ra), WireFrame(dw)}) {
        auto back = WireFrame::deserialize(f.to_json());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, f);
        // Offset 1 is right behind the opening brace. The one-pass reader in wire.cpp counts on
        // the tag coming first; otherwise the object has to be gone through twice.
        EXPECT_EQ(f.to_json().find("\"type\":"), 1u);
    }
}

// Lengths of array frames are counted without the tag: ["ping"] has length 0 and ["ping",5,6]
// length 2. Columns count from 1, so in the row with a second object, 22 characters of frame and a
// space put the stray brace at column 24. Accepted rows are all spelled to mean Ping{5}, since the
// loop compares them with that one value.
TEST(WireFrames, ReadingRules) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: reads
    } cases[] = {
        {R"({"ts":5,"type":"ping"})", nullptr},
        {R"( ["ping", 5] )", nullptr},
        {"{\"type\":\"ping\",\"ts\":5}\n\t ", nullptr},
        {R"({"type":"ping","extra":{"a":[1,2]},"extra":3,"ts":5})", nullptr},
        {R"({"type":"ping","ts":5,"type":"ping"})", "duplicate field `type`"},
        {R"({"ts":5})", "missing field `type`"},
        {R"([])", "missing field `type`"},
        {R"({"type":"Ping","ts":5})", nullptr},
        {R"({"type":7,"ts":5})", "invalid type: integer `7`, expected variant identifier"},
        {R"({"type":"ping","ts":5,"ts":6})", "duplicate field `ts`"},
        {R"(["ping"])", "invalid length 0, expected struct variant WireFrame::Ping with 1 element"},
        {R"(["ping",5,6])", "invalid length 2, expected fewer elements in array"},
        {R"({"type":"ping","ts":5} {})", "trailing characters at line 1 column 24"},
        {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum WireFrame"},
        {R"({"type":"challenge","nonce_hex":"n","room_id":"r","topic":"t","require_passcode":true,"max_members":65536,"current_members":1,"expires_at":1})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"type":"challenge","nonce_hex":"n","room_id":"r","topic":"t","require_passcode":true,"max_members":-1,"current_members":1,"expires_at":1})",
         "invalid value: integer `-1`, expected u16"},
        {R"({"type":"challenge","nonce_hex":"n","room_id":"r","topic":"t","require_passcode":true,"max_members":8.0,"current_members":1,"expires_at":1})",
         "invalid type: floating point `8.0`, expected u16"},
        {R"({"type":"join_decision","accepted":true,"room_locked":false,"turns_used":4294967296,"max_turns":1})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"join_request","member_name":"n","agent_card":{"name":"x"}})", "missing field `role`"},
        {R"({"type":"send_message","msg_id":"i","content":"c","attachments":null})",
         "invalid type: null, expected a sequence"},
        // A number too large for a double fails where it is read; an undeclared
        // key's is skipped like any other value (there is no tree to compare).
        {R"({"type":"ping","ts":1e400})", "number out of range at line 1 column 26"},
        {R"({"type":"ping","ts":5,"x":1e400})", nullptr},
        {R"({"x":[-1e309,{"y":123456789e301}],"type":"ping","ts":5})", nullptr},
        {R"({"type":"ping","ts":1e-400})", "invalid type: floating point `0.0`, expected i64"},
        // Malformed text tells its first fault, even after a field that was wrong.
        {R"({"type":"ping","ts":"5","x":[1,]})", "expected value at line 1 column 32"},
        {"{\"type\":\"ping\",\"ts\":\"5\",\"x\":\"\xe4\xb8\"}", "invalid unicode code point at line 1 column 30"},
        {R"({"ts":5,"type":"pong","type":"ping","x":{)", "EOF while parsing a value at line 1 column 41"},
        // Undeclared keys are skipped unread, whatever they hold; declared ones
        // of another kind are undeclared here.
        {R"({"type":"ping","ts":5,"members":[0,{"a":"\u00e9\ud83d\ude00"}],"content":7,"content":8})", nullptr},
        {R"(["ping",5,{"x":[1,2,"]"]}])", "invalid length 2, expected fewer elements in array"},
        {R"({"type":"join_request","member_name":"n","role":{"agent":null,"x":1},"agent_card":["a"]})",
         "invalid value: map, expected map with a single key"},
        {R"({"type":"join_request","member_name":"n","role":{"agent":1},"agent_card":["a"]})",
         "invalid type: integer `1`, expected unit variant"},
        {R"({"type":"join_request","member_name":"n","role":{"Agent":null},"agent_card":["a"]})",
         "unknown variant `Agent`, expected one of `human`, `agent`, `system`"},
        {R"({"type":"join_request","member_name":"n","role":"agent","agent_card":["a",null]})",
         "invalid type: null, expected a string"},
        {R"({"type":"join_request","member_name":"n","role":"agent","agent_card":["a","","",[],5]})",
         "invalid length 5, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto r = WireFrame::deserialize(c.text);
        // The tree reader (page arguments, tests) and the text reader agree.
        if (auto tree = json::parse(c.text)) {
            // Malformed text yields no tree, so its rows are checked through the text reader
            // alone.
            auto t = WireFrame::from_value(*tree);
            // Success must agree before contents are compared, because the next lines dereference
            // r or take its error according to t, not to r.
            ASSERT_EQ(t.has_value(), r.has_value()) << c.text;
            if (t) EXPECT_EQ(*t, *r) << c.text;
            else EXPECT_EQ(t.error().message(), r.error().message()) << c.text;
        }
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message(), c.error) << c.text;
        } else if (std::string_view(c.text).find("Ping") != std::string_view::npos) {
            // This row has a null error but must fail: tags are case-sensitive. Its message goes
            // on to list more tags, so just the start is compared.
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().message().starts_with("unknown variant `Ping`, expected one of `challenge`, "));
        } else {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message();
            EXPECT_EQ(*r, WireFrame(Ping{5}));
        }
    }
    // null counts as absent for both optional fields here, unlike attachments, where the table
    // above expects an error.
    auto sm = WireFrame::deserialize(R"({"type":"send_message","msg_id":"i","content":"c","sender_role_override":null,"reply_to":null})");
    ASSERT_TRUE(sm);
    EXPECT_EQ(*sm, WireFrame(SendMessage{"i", "c", std::nullopt, std::nullopt, std::nullopt, {}}));
    // After the tag stand msg_id and content, and the array may stop there because the remaining
    // fields can be left out. The result must equal the frame read from the object.
    auto arr = WireFrame::deserialize(R"(["send_message","i","c"])");
    ASSERT_TRUE(arr) << arr.error().message();
    EXPECT_EQ(*arr, *sm);
    // The digits alone, 9223372036854775808, are one more than INT64_MAX, so the sign has to be
    // taken into account before the range is checked.
    auto neg = WireFrame::deserialize(R"({"type":"pong","ts":-9223372036854775808})");
    ASSERT_TRUE(neg);
    EXPECT_EQ(neg->get_if<Pong>()->ts, INT64_MIN);
    // Nesting: the frame itself is level 1; a 128th level fails.
    auto nest = [](int extra) {
        return R"({"type":"ping","ts":1,"x":)" + std::string(extra, '[') + std::string(extra, ']') + "}";
    };
    // x is not a field of Ping, so its brackets are skipped, yet they count towards the depth: 126
    // plus the frame make 127 levels and pass, 127 plus the frame make 128 and fail.
    EXPECT_TRUE(WireFrame::deserialize(nest(126)));
    EXPECT_TRUE(WireFrame::deserialize(nest(127)).error().message().starts_with("recursion limit exceeded"));
    // The byte 0xff cannot occur in UTF-8, so the text is refused although its JSON structure is
    // complete.
    EXPECT_FALSE(WireFrame::deserialize("{\"type\":\"leave_room\",\"reason\":\"\xff\"}"));
}

// A kind with fields of its own prints them after its name; a kind that carries a record prints
// the whole record, name included, in parentheses.
TEST(WireFrames, DebugText) {
    EXPECT_EQ(WireFrame(Ping{5}).debug_string(), "Ping { ts: 5 }");
    EXPECT_EQ(WireFrame(DecideApproval{{"r", true, "", "o", "n", 1}}).debug_string(),
              "DecideApproval(ApprovalDecision { request_id: \"r\", approved: true, owner_note: \"\", decided_by_id: "
              "\"o\", decided_by_name: \"n\", timestamp: 1 })");
    EXPECT_EQ(quillmere::base::debug_string(QuotedMessage{1, "m", "b", "e"}),
              "QuotedMessage { seq: 1, msg_id: \"m\", sender_name: \"b\", excerpt: \"e\" }");
    MemberInfo m = member();
    // Debug text uses the enumerator's name, Agent, where the JSON has "agent".
    EXPECT_NE(quillmere::base::debug_string(m).find("role: Agent"), std::string::npos);
}

// A name runs from the @ to white space or a closing mark. Opening brackets, 、 and a further @ do
// not end it, so "@bob(x)" yields "bob(x" and "a@b@c" yields "b@c". U+00A0 and U+3000 end a name,
// U+200B and 0x1c do not, and the full-width @ (U+FF20) starts none. Repeats are dropped by exact
// spelling, so "Bob" and "bob" both stay.
TEST(Mentions, Table) {
    using V = std::vector<std::string>;
    struct Case {
        std::string text;
        V want;
    } cases[] = {
        {"", {}},
        {"hello", {}},
        {"@", {}},
        {"hi @", {}},
        {"@bob hi @alice", {"bob", "alice"}},
        {"@alice @bob @alice", {"alice", "bob"}},
        {"@Bob @bob", {"Bob", "bob"}},
        {"@@bob", {"@bob"}},
        {"@a@b", {"a@b"}},
        {"a@b@c", {"b@c"}},
        {"ab@cd!", {"cd"}},
        {"@a，@b", {"a", "b"}},
        {"@助手。你好", {"助手"}},
        {"@助手、主持人", {"助手、主持人"}},
        {"@bob!", {"bob"}},
        {"@bob?", {"bob"}},
        {"@bob:", {"bob"}},
        {"@bob;", {"bob"}},
        {"@bob,", {"bob"}},
        {"@bob.", {"bob"}},
        {"(@bob)", {"bob"}},
        {"@bob(x)", {"bob(x"}},
        {"@助手（工程师）", {"助手（工程师"}},
        {"@ bob", {}},
        {"@, bob", {}},
        {"@。", {}},
        {"@bob\tx", {"bob"}},
        {"@bob\nx", {"bob"}},
        {"@bob\u00a0x", {"bob"}},
        {"@bob\u3000x", {"bob"}},
        {"@bob\u200bx", {"bob\u200bx"}},
        {"@bob\x1cx", {"bob\x1cx"}},
        {"@bob！@x？@y：@z；@w。", {"bob", "x", "y", "z", "w"}},
        {"hello @bob", {"bob"}},
        {"\uff20bob", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_mentions(c.text), c.want) << c.text;
}

TEST(Mentions, ManyDistinctNamesKeepOrderAndDeduplication) {
    // 20,000 distinct names, each mentioned twice, in two orders: the result is
    // the first pass's order exactly (its time bound is a benchmark's).
    std::string text;
    std::vector<std::string> want;
    for (int i = 0; i < 20000; ++i) {
        // n1 is a prefix of n10 and n19999, so the names come out right only if each one runs up
        // to its terminator.
        want.push_back("n" + std::to_string(i));
        text += "@" + want.back() + " ";
    }
    // The second pass runs backwards and ends its names with a comma instead of a space. If a
    // later mention moved a name, the order would no longer match want.
    for (int i = 19999; i >= 0; --i) text += "@n" + std::to_string(i) + ",";
    EXPECT_EQ(extract_mentions(text), want);
}

TEST(WireFrames, ReadCostBoundedByText) {
    // An undeclared key holding [0,0,…] is skipped, however long; a declared
    // list of empty texts, which would keep eleven times its text, is refused
    // before it is built (peak memory: bench/protocol/hostile_bench).
    auto join_request = [](std::string_view key, std::string_view element, int n) {
        // agent_card fills the declared fields; `key` is one more.
        std::string f = R"({"type":"join_request","member_name":"n","role":"human","agent_card":{"name":"a",)"
                        R"("provider":"p","description":"d","capabilities":["c"]},")";
        f += key;
        f += R"(":[)";
        // n elements with a comma and one without give n + 1, so 200000 makes a list of 200001.
        for (int i = 0; i < n; ++i) {
            f += element;
            f += ',';
        }
        f += element;
        f += "]}";
        return f;
    };
    auto zeros = WireFrame::deserialize(join_request("junk", "0", 200000));
    ASSERT_TRUE(zeros) << zeros.error().message();
    std::string empties = R"({"type":"join_request","member_name":"n","role":"human","agent_card":{"name":"a",)"
                          R"("provider":"p","description":"d","capabilities":[)";
    // The agent card is filled as before, but the long list now stands under capabilities, a
    // declared field: 30001 empty strings, about three characters of text apiece.
    for (int i = 0; i < 30000; ++i) empties += R"("",)";
    empties += R"(""]}})";
    auto r = WireFrame::deserialize(empties);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("value too large to read")) << r.error().message();
}
