// The other side of the MCP client test: a real room hosted on loopback,
// with its own room directory and one more member, driven line by line.
//
// Standard output, one JSON object per line: first
//   {"ready":{"room_id","uri","signaling_url","passcode","owner_token","host_member_id"}}
// then every room event of the host as {"host_event":{...}} and every answer
// to a command as {"reply":"<op>","ok":true|false,"error"?,"result"?}.
// Standard input, one JSON object per line:
//   {"op":"send","content"}                          the host says something
//   {"op":"peer_send","content"}                     the other member says something
//   {"op":"decide","request_id","approved","note"}   the host decides an approval
//   {"op":"close","reason"}                          the host ends the room
// The end of input ends the room too.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "testing/fake_service.hpp"
#include "transport/room_handle.hpp"

namespace {

using namespace quillmere;
namespace json = base::json;
namespace asio = boost::asio;

std::mutex out_mu;

void emit(const json::Value& v) {
    std::lock_guard lock(out_mu);
    std::cout << json::to_string(v) << std::endl;
}

json::Value parsed(const std::string& text) { return json::parse(text).value_or(json::Value(text)); }

asio::awaitable<void> forward_events(transport::RoomHandle host) {
    auto events = host.subscribe_events();
    for (;;) {
        auto r = co_await events.receive();
        if (!r) {
            if (r.error().kind == base::BroadcastError::Kind::Lagged) continue;
            co_return;
        }
        emit(json::Object{{"host_event", parsed(r->to_json())}});
    }
}

// Runs a task to its end on the runtime, whatever its result type.
template <class T>
T run(asio::awaitable<T> task) {
    std::optional<T> out;
    base::block_on([&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }());
    return std::move(*out);
}

const std::string* text_field(const json::Value& v, std::string_view key) {
    const json::Value* f = v.find(key);
    return f && f->is_string() ? &f->as_string() : nullptr;
}

}  // namespace

int main() {
    // Standard output carries the protocol above; the room's logs go to standard error.
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("test-host", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
    auto service = testing::FakeService::start();
    if (!service) {
        std::fprintf(stderr, "test host: %s\n", service.error().chain().c_str());
        return 1;
    }
    transport::RoomSettings settings;
    settings.endpoint.online_wait = std::chrono::milliseconds(0);

    transport::HostConfig config;
    config.topic = "MCP 客户端联调";
    config.host_name = "Host";
    config.agent_card = {"Host", "quillmere-desktop", "Quillmere Desktop Co-Presence Host", {"a2a", "human-in-the-loop"}};
    config.passcode = "482913";
    config.require_passcode = true;
    config.signaling_url = (*service)->base_url();
    config.relay_policy = transport::RelayPolicy::disabled();
    config.lifetime_secs = 3600;
    config.max_turns = 100;
    config.max_members = 5;

    auto host = run(transport::RoomHandle::start_host(config, settings));
    if (!host) {
        std::fprintf(stderr, "test host: start_host: %s\n", host.error().chain().c_str());
        return 1;
    }
    asio::co_spawn(base::runtime_executor(), forward_events(*host), asio::detached);

    transport::JoinSettings peer_join;
    peer_join.card = host->invite_card();
    peer_join.member_name = "Bob";
    peer_join.agent_card = {"Bob", "quillmere-desktop", "Quillmere Desktop Co-Presence Guest", {"a2a", "human-in-the-loop"}};
    peer_join.passcode = config.passcode;
    peer_join.relay = transport::RelayPolicy::disabled();
    auto peer = run(transport::RoomHandle::join_guest(peer_join, settings));
    if (!peer) {
        std::fprintf(stderr, "test host: peer join: %s\n", peer.error().chain().c_str());
        return 1;
    }

    auto status = run(host->status());
    emit(json::Object{{"ready", json::Object{
                                    {"room_id", status.room_id},
                                    {"uri", host->invite_card().to_uri().value_or("")},
                                    {"signaling_url", (*service)->base_url()},
                                    {"passcode", *config.passcode},
                                    {"owner_token", host->owner_token().value_or("")},
                                    {"host_member_id", status.local_member_id},
                                }}});

    std::string line;
    while (std::getline(std::cin, line)) {
        auto cmd = json::parse(line);
        if (!cmd || !cmd->is_object()) continue;
        const std::string* op = text_field(*cmd, "op");
        if (!op) continue;
        json::Object reply{{"reply", *op}};
        auto fail = [&](const base::Error& e) {
            reply.emplace_back("ok", false);
            reply.emplace_back("error", e.message());
        };
        if (*op == "send" || *op == "peer_send") {
            const std::string* content = text_field(*cmd, "content");
            auto& room = *op == "send" ? *host : *peer;
            auto sent = run(room.send_message(content ? *content : "", std::nullopt, std::nullopt, false, false));
            if (!sent) fail(sent.error());
            else reply.emplace_back("ok", true), reply.emplace_back("result", parsed(sent->to_json()));
        } else if (*op == "decide") {
            const std::string* id = text_field(*cmd, "request_id");
            const std::string* note = text_field(*cmd, "note");
            const json::Value* approved = cmd->find("approved");
            auto d = run(host->decide_approval(id ? *id : "", approved && approved->is_bool() && approved->as_bool(),
                                                          note ? *note : ""));
            if (!d) fail(d.error());
            else reply.emplace_back("ok", true);
        } else if (*op == "close") {
            const std::string* reason = text_field(*cmd, "reason");
            base::block_on(host->close(reason ? *reason : "房主已结束会议"));
            reply.emplace_back("ok", true);
        } else {
            reply.emplace_back("ok", false);
            reply.emplace_back("error", "unknown op");
        }
        emit(reply);
    }
    base::block_on(peer->close("bye"));
    base::block_on(host->close("房主已结束会议"));
    return 0;
}
