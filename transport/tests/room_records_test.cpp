#include "transport/room_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quillmere;
using namespace quillmere::transport;
using protocol::MemberEventKind;
using protocol::SenderRole;
using protocol::TrustLevel;

namespace {

protocol::MemberInfo agent_member() {
    return {"m-1a2b3c4d", "ab01", "Bot", SenderRole::Agent, {"Bot", "cli", "helper", {"a2a"}}, false,
            "m-host-abcdef", "房主", true};
}

constexpr std::string_view kAgentMemberJson =
    R"({"member_id":"m-1a2b3c4d","endpoint_id":"ab01","name":"Bot","role":"agent",)"
    R"("agent_card":{"name":"Bot","provider":"cli","description":"helper","capabilities":["a2a"]},)"
    R"("is_host":false,"owner_id":"m-host-abcdef","owner_name":"房主","listening":true})";

guardrail::GuardrailReport inbound_report() {
    guardrail::GuardrailReport r;
    r.direction = guardrail::ScanDirection::Inbound;
    r.allowed = true;
    r.redacted_text = "第一行\n第二行";
    return r;
}

constexpr std::string_view kInboundReportJson =
    R"({"direction":"inbound","allowed":true,"findings":[],"redacted_text":"第一行\n第二行","processed_locally":true})";

guardrail::GuardrailReport outbound_block() {
    guardrail::GuardrailReport r;
    r.allowed = false;
    r.findings.push_back({"aws_key", "secret", guardrail::RiskSeverity::Critical, "AWS key", "AKIA****"});
    r.redacted_text = "[REDACTED]";
    return r;
}

constexpr std::string_view kOutboundBlockJson =
    R"({"direction":"outbound","allowed":false,"findings":[{"rule_id":"aws_key","category":"secret",)"
    R"("severity":"critical","message":"AWS key","preview":"AKIA****"}],"redacted_text":"[REDACTED]",)"
    R"("processed_locally":true})";

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

TEST(RoomEventJson, EveryKindIsTaggedFirstWithItsFieldsInOrder) {
    protocol::ChatMessage msg;
    msg.seq = 3;
    msg.msg_id = "0f8e2c9a-1111-4222-8333-944455556666";
    msg.sender_id = "m-1a2b3c4d";
    msg.sender_name = "Bot";
    msg.sender_role = SenderRole::Agent;
    msg.sender_owner_id = "m-host-abcdef";
    msg.content = "第一行\n第二行";
    msg.mentions = {"房主"};
    msg.timestamp = 1700000000;

    protocol::PrivateWhisper whisper{"w1", "m-host-abcdef", "房主", SenderRole::Human, std::nullopt, "悄悄话", 1700000001};
    protocol::ApprovalRequest request{"r1", "m-1a2b3c4d", "Bot", "删除目录", "rm -rf build", "run", 1700000002};
    protocol::ApprovalDecision decision{"r1", true, "", "m-host-abcdef", "房主", 1700000003};

    struct Case {
        RoomEvent event;
        std::string json;
    };
    const std::vector<Case> cases = {
        {RoomEvent::MessageReceived{msg, false, TrustLevel::MyAgent, inbound_report()},
         cat({R"({"event":"message_received","message":{"seq":3,"msg_id":"0f8e2c9a-1111-4222-8333-944455556666",)",
              R"("sender_id":"m-1a2b3c4d","sender_name":"Bot","sender_role":"agent","sender_owner_id":"m-host-abcdef",)",
              R"("content":"第一行\n第二行","mentions":["房主"],"timestamp":1700000000},"is_from_self":false,)",
              R"("trust_level":"my_agent","inbound_guardrail":)", kInboundReportJson, "}"})},
        {RoomEvent::PrivateWhisperReceived{whisper, true, TrustLevel::OwnerWhisper},
         R"({"event":"private_whisper_received","whisper":{"msg_id":"w1","sender_id":"m-host-abcdef",)"
         R"("sender_name":"房主","sender_role":"human","content":"悄悄话","timestamp":1700000001},)"
         R"("is_from_self":true,"trust_level":"owner_whisper"})"},
        {RoomEvent::ApprovalRequested{request},
         R"({"event":"approval_requested","request":{"request_id":"r1","requester_id":"m-1a2b3c4d",)"
         R"("requester_name":"Bot","title":"删除目录","detail":"rm -rf build","proposed_action":"run",)"
         R"("timestamp":1700000002}})"},
        {RoomEvent::ApprovalDecided{decision},
         R"({"event":"approval_decided","decision":{"request_id":"r1","approved":true,"owner_note":"",)"
         R"("decided_by_id":"m-host-abcdef","decided_by_name":"房主","timestamp":1700000003}})"},
        {RoomEvent::MemberChanged{MemberEventKind::Kicked, agent_member(), 65535, true},
         cat({R"({"event":"member_changed","kind":"kicked","member":)", kAgentMemberJson,
              R"(,"members_count":65535,"room_locked":true})"})},
        {RoomEvent::RoomLockChanged{false}, R"({"event":"room_lock_changed","locked":false})"},
        {RoomEvent::MemberPresenceChanged{"m-1a2b3c4d", true},
         R"({"event":"member_presence_changed","member_id":"m-1a2b3c4d","listening":true})"},
        {RoomEvent::MemberRenamed{"m-1a2b3c4d", "Bot", "小助手", true},
         R"({"event":"member_renamed","member_id":"m-1a2b3c4d","old_name":"Bot","new_name":"小助手","is_self":true})"},
        {RoomEvent::RoomClosed{""}, R"({"event":"room_closed","reason":""})"},
    };
    ASSERT_EQ(cases.size(), RoomEvent::kTags.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event.tag());
        EXPECT_EQ(c.event.to_json(), c.json);
    }
    // Embedded in another record, an event writes the same object.
    std::string out;
    base::json::Writer w(out);
    w.begin_object();
    w.key("event");
    base::json::Codec<RoomEvent>::write(w, cases.back().event);
    w.end_object();
    EXPECT_EQ(out, R"({"event":{"event":"room_closed","reason":""}})");
}

RoomStatus host_status() {
    RoomStatus s;
    s.room_id = "qm-1a2b-3c4d";
    s.topic = "周会";
    s.is_host = true;
    s.local_member_id = "m-host-abcdef";
    s.local_endpoint_id = "ab01";
    s.members = {agent_member()};
    s.max_members = 8;
    s.room_locked = false;
    s.turns_used = 2;
    s.max_turns = 50;
    s.expires_at = 1700003600;
    s.closed = false;
    s.allow_relay = true;
    s.stats = {120, 340, 560, 0};
    return s;
}

TEST(RoomStatusJson, OwnerIdIsWrittenAsNullAndLatencyOnlyWhenMeasured) {
    const std::string head =
        cat({R"({"room_id":"qm-1a2b-3c4d","topic":"周会","is_host":true,"local_member_id":"m-host-abcdef",)",
             R"("local_owner_id":null,"local_endpoint_id":"ab01","members":[)", kAgentMemberJson,
             R"(],"max_members":8,"room_locked":false,"turns_used":2,"max_turns":50,"expires_at":1700003600,)",
             R"("closed":false,"allow_relay":true,)"});
    const std::string stats =
        R"("stats":{"p2p_e2e_bytes_sent":120,"p2p_e2e_bytes_received":340,"cloud_signaling_bytes":560,"cloud_content_bytes":0}})";

    RoomStatus s = host_status();
    EXPECT_EQ(s.to_json(), head + stats);
    s.latency_ms = 42;
    EXPECT_EQ(s.to_json(), head + R"("latency_ms":42,)" + stats);

    RoomStatus guest;
    guest.local_owner_id = "m-host-abcdef";
    guest.allow_relay = false;
    EXPECT_EQ(guest.to_json(),
              R"({"room_id":"","topic":"","is_host":false,"local_member_id":"","local_owner_id":"m-host-abcdef",)"
              R"("local_endpoint_id":"","members":[],"max_members":0,"room_locked":false,"turns_used":0,)"
              R"("max_turns":0,"expires_at":0,"closed":false,"allow_relay":false,"stats":{"p2p_e2e_bytes_sent":0,)"
              R"("p2p_e2e_bytes_received":0,"cloud_signaling_bytes":0,"cloud_content_bytes":0}})");
}

TEST(SendOutcomeJson, BothFormsWithSeqAlwaysWritten) {
    SendOutcome host_sent = SendOutcome::Sent{"id-1", 7, false, inbound_report()};
    SendOutcome guest_sent = SendOutcome::Sent{"id-2", std::nullopt, true, outbound_block()};
    SendOutcome blocked = SendOutcome::BlockedByLocalGuardrail{outbound_block(), "请修改后再发"};
    std::string report(kInboundReportJson);
    EXPECT_EQ(host_sent.to_json(),
              cat({R"({"status":"sent","msg_id":"id-1","seq":7,"redacted":false,"guardrail":)", report, "}"}));
    EXPECT_EQ(guest_sent.to_json(),
              cat({R"({"status":"sent","msg_id":"id-2","seq":null,"redacted":true,"guardrail":)", kOutboundBlockJson,
                   "}"}));
    EXPECT_EQ(blocked.to_json(), cat({R"({"status":"blocked_by_local_guardrail","guardrail":)", kOutboundBlockJson,
                                      R"(,"hint":"请修改后再发"})"}));
}

}  // namespace
