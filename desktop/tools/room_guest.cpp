// qm-room-guest: joins a room by its invite card, or by its room code through
// the directory at QUILLMERE_API_BASE_URL, as a guest, for the
// application's end-to-end test. Prints one line per step and per room event
// ("event {json}") on standard output, sends one message once it is in, and
// ends on the room's "room_closed" event (status 0) or after a time limit
// (status 1). ROLE "agent" joins as an agent of nobody's, as a tool that was
// handed the invitation would.
//
//   qm-room-guest INVITE_URI|ROOM_CODE PASSCODE NAME MESSAGE [SECONDS [ROLE]]
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/runtime.hpp"
#include "protocol/card.hpp"
#include "transport/directory.hpp"
#include "transport/room_handle.hpp"

namespace {

using namespace quillmere;
namespace asio = boost::asio;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

asio::awaitable<int> run(std::string uri, std::string passcode, std::string name, std::string message,
                         protocol::SenderRole role) {
    transport::JoinSettings join;
    if (uri.starts_with("quillmere://")) {
        auto parsed = protocol::InviteCard::parse_from_text(uri);
        if (!parsed) {
            say("error " + parsed.error().message());
            co_return 1;
        }
        join.card = parsed->card;
    } else {
        const char* env = std::getenv("QUILLMERE_API_BASE_URL");
        std::string base = env ? env : "";
        auto card = co_await transport::fetch_invite_card_by_code(std::move(base), uri);
        if (!card) {
            say("error " + card.error().message());
            co_return 1;
        }
        join.card = std::move(*card);
    }
    join.member_name = name;
    join.agent_card = {name, "quillmere-desktop", "Quillmere Desktop Co-Presence Guest", {"a2a", "human-in-the-loop"}};
    if (!passcode.empty()) join.passcode = passcode;
    join.relay = transport::RelayPolicy::disabled();
    join.role = role;
    transport::RoomSettings settings;
    auto room = co_await transport::RoomHandle::join_guest(std::move(join), settings);
    if (!room) {
        say("error " + room.error().message());
        co_return 1;
    }
    auto events = room->subscribe_events();
    say("joined " + room->invite_card().room_id);
    std::optional<protocol::SenderRole> as = role;
    std::optional<protocol::QuotedMessage> no_quote;
    auto sent = co_await room->send_message(message, std::move(as), std::move(no_quote), false, false);
    say(sent ? "sent" : "error " + sent.error().message());
    while (true) {
        auto e = co_await events.receive();
        if (!e) {
            if (e.error().kind == base::BroadcastError::Kind::Lagged) continue;
            co_return 1;
        }
        say("event " + e->to_json());
        if (e->get_if<transport::RoomEvent::RoomClosed>()) co_return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s INVITE_URI PASSCODE NAME MESSAGE [SECONDS [ROLE]]\n", argv[0]);
        return 2;
    }
    const long seconds = argc > 5 ? std::strtol(argv[5], nullptr, 10) : 60;
    const auto role = argc > 6 && std::string_view(argv[6]) == "agent" ? protocol::SenderRole::Agent
                                                                        : protocol::SenderRole::Human;
    using namespace asio::experimental::awaitable_operators;
    auto bounded = [role](std::string u, std::string p, std::string n, std::string m,
                          long s) -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(s));
        auto r = co_await (run(std::move(u), std::move(p), std::move(n), std::move(m), role) ||
                           t.async_wait(asio::use_awaitable));
        if (r.index() == 0) co_return std::get<0>(r);
        say("timeout");
        co_return 1;
    };
    const int rc = base::block_on(bounded(argv[1], argv[2], argv[3], argv[4], seconds));
    std::fflush(stdout);
    std::_Exit(rc);
}
