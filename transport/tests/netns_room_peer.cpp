// One member of the cross-namespace room test, run inside a namespace:
//   room_netns_peer host  <limit-s> <relay-url>
//   room_netns_peer guest <limit-s> <invite-uri>
// The host prints its invite card, answers the first chat message it hears
// and ends the room once the guest has left. The guest joins with the card
// (through the card's relay when no direct path answers), says hello, waits
// for the answer and leaves. Each reports "key value" lines on stdout and
// exits 0 on success; a watchdog ends it after <limit-s> seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "p2p/tests/netns/report.hpp"
#include "transport/room_handle.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace base = quillmere::base;
namespace protocol = quillmere::protocol;
using namespace quillmere::transport;

using quillmere::p2p::netns::die;
using quillmere::p2p::netns::say;

// The next message from someone else.
asio::awaitable<base::Result<protocol::ChatMessage>> next_message(base::BroadcastReceiver<RoomEvent>& events) {
    for (;;) {
        auto ev = co_await events.receive();
        if (!ev) co_return base::fail("event stream ended");
        if (const auto* m = ev->get_if<RoomEvent::MessageReceived>(); m && !m->is_from_self) co_return m->message;
        if (const auto* c = ev->get_if<RoomEvent::RoomClosed>()) co_return base::fail("room closed: " + c->reason);
    }
}

asio::awaitable<base::Status> send(const RoomHandle& room, std::string text) {
    auto sent = co_await room.send_message(std::move(text), std::nullopt, std::nullopt, false, false);
    if (!sent) co_return std::unexpected(sent.error());
    if (!sent->get_if<SendOutcome::Sent>()) co_return base::fail("held back by the guardrail");
    co_return base::Status{};
}

int run_host(std::string relay_url) {
    HostConfig c;
    c.topic = "netns";
    c.host_name = "Hana";
    c.relay_policy = RelayPolicy::custom(std::move(relay_url));
    c.lifetime_secs = 600;
    c.max_turns = 100;
    c.max_members = 4;
    auto room = base::block_on(RoomHandle::start_host(std::move(c)));
    if (!room) die("start: " + room.error().chain());
    auto events = room->subscribe_events();
    auto uri = room->invite_card().to_uri();
    if (!uri) die("card: " + uri.error().chain());
    say("card", *uri);

    auto st = base::block_on([](RoomHandle r, base::BroadcastReceiver<RoomEvent> ev) -> asio::awaitable<base::Status> {
        auto heard = co_await next_message(ev);
        if (!heard) co_return std::unexpected(heard.error());
        say("heard", heard->content);
        if (auto s = co_await send(r, "hello from the host"); !s) co_return s;
        for (;;) {
            auto e = co_await ev.receive();
            if (!e) co_return base::fail("event stream ended");
            const auto* m = e->get_if<RoomEvent::MemberChanged>();
            if (m && m->kind == protocol::MemberEventKind::Left) {
                say("left", m->member.name);
                co_return base::Status{};
            }
        }
    }(*room, std::move(events)));
    base::block_on(room->close("done"));
    if (!st) die(st.error().chain());
    say("done", "1");
    return 0;
}

int run_guest(const std::string& invite) {
    auto parsed = protocol::InviteCard::parse_from_text(invite);
    if (!parsed) die("card: " + parsed.error().chain());
    JoinSettings j;
    j.card = parsed->card;
    j.member_name = "Gus";
    j.relay = RelayPolicy::standard();  // the card's relay
    auto room = base::block_on(RoomHandle::join_guest(std::move(j)));
    if (!room) die("join: " + room.error().chain());
    auto events = room->subscribe_events();
    say("joined", "1");
    auto st = base::block_on([](RoomHandle r, base::BroadcastReceiver<RoomEvent> ev) -> asio::awaitable<base::Status> {
        if (auto s = co_await send(r, "hello from the guest"); !s) co_return s;
        auto heard = co_await next_message(ev);
        if (!heard) co_return std::unexpected(heard.error());
        say("heard", heard->content);
        co_return base::Status{};
    }(*room, std::move(events)));
    base::block_on(room->close("bye"));
    if (!st) die(st.error().chain());
    say("done", "1");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: room_netns_peer host <limit-s> <relay-url> | guest <limit-s> <invite-uri>\n");
        return 2;
    }
    const std::string role = argv[1];
    const int limit = std::atoi(argv[2]);
    std::thread([limit] {
        std::this_thread::sleep_for(std::chrono::seconds(limit));
        die("time limit reached");
    }).detach();
    if (role == "host") return run_host(argv[3]);
    if (role == "guest") return run_guest(argv[3]);
    std::fprintf(stderr, "bad arguments\n");
    return 2;
}
