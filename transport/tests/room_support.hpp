#pragma once
// Rooms on loopback for end-to-end tests: hosts and guests with their own
// endpoints in one process, short periods, and a reader of room events.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "p2p/endpoint.hpp"
#include "protocol/auth.hpp"
#include "transport/framing.hpp"
#include "transport/host_room.hpp"
#include "transport/room_handle.hpp"

// Tests name only the fields of a case that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace roomtest {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace base = quillmere::base;
namespace p2p = quillmere::p2p;
namespace protocol = quillmere::protocol;
using quillmere::transport::HostConfig;
using quillmere::transport::JoinSettings;
using quillmere::transport::RelayPolicy;
using quillmere::transport::RoomEvent;
using quillmere::transport::RoomHandle;
using quillmere::transport::RoomSettings;
using quillmere::transport::RoomStatus;
using quillmere::transport::SendOutcome;
using protocol::SenderRole;

inline RoomSettings fast_settings() {
    RoomSettings s;
    s.endpoint.connect_timeout = 4s;
    s.endpoint.handshake_timeout = 4s;
    s.endpoint.online_wait = 2s;
    s.endpoint.relay_online_wait = 2s;
    s.timings.heartbeat_period = 200ms;
    s.timings.watchdog_period = 50ms;
    s.timings.join_request_limit = 400ms;
    s.timings.stalled_member_limit = 400ms;
    s.timings.close_queue_limit = 200ms;
    return s;
}

inline HostConfig host_config(std::string host_name = "Hana") {
    HostConfig c;
    c.topic = "Design review";
    c.host_name = host_name;
    c.agent_card = {host_name, "quillmere-desktop", "Quillmere Desktop Co-Presence Host", {"a2a", "human-in-the-loop"}};
    c.relay_policy = RelayPolicy::disabled();
    c.lifetime_secs = 3600;
    c.max_turns = 1000;
    c.max_members = 16;
    return c;
}

// Keeps only the loopback entries of a card: tests talk to nothing else.
inline protocol::InviteCard loopback_only(protocol::InviteCard card) {
    std::erase_if(card.direct_addrs, [](const std::string& a) {
        return !a.starts_with("127.") && !a.starts_with("[::1]");
    });
    return card;
}

struct Joiner {
    std::string name = "Guest";
    std::optional<std::string> passcode;
    std::optional<std::string> owner_token;
    SenderRole role = SenderRole::Human;
    RelayPolicy relay = RelayPolicy::disabled();
};

inline JoinSettings join_settings(const protocol::InviteCard& card, Joiner j) {
    JoinSettings s;
    s.card = loopback_only(card);
    s.member_name = j.name;
    s.agent_card = {j.name, "quillmere-desktop", "Quillmere Desktop Co-Presence Guest", {"a2a"}};
    s.passcode = j.passcode;
    s.owner_token = j.owner_token;
    s.relay = j.relay;
    s.role = j.role;
    return s;
}

// Runs a task on the runtime and waits for it (results need no default value).
template <class T>
T run(asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        base::block_on(std::move(task));
    } else {
        auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
        return std::move(*base::block_on(wrapped(std::move(task))));
    }
}

inline RoomStatus status_of(const RoomHandle& h) { return run(h.status()); }

// A hosted room's own state, for tests that must reach into it.
inline quillmere::transport::HostRoom inner(const RoomHandle& h) { return std::get<RoomHandle::Host>(h.kind).room; }

// The host's address on [::1]: another source than the card's 127.0.0.1.
inline p2p::SocketAddr host_v6_loopback(const RoomHandle& h) {
    for (const auto& b : inner(h)->endpoint.bound_sockets()) {
        if (b.address().is_v6()) return p2p::SocketAddr(asio::ip::address_v6::loopback(), b.port());
    }
    throw std::runtime_error("the host has no IPv6 socket");
}

// Every room a test made is closed at its end, so that no task outlives it.
class RoomTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& r : rooms_) run(r.close("test over"));
        rooms_.clear();
    }
    RoomHandle host(HostConfig c = host_config(), RoomSettings s = fast_settings()) {
        auto h = run(RoomHandle::start_host(std::move(c), std::move(s)));
        if (!h) throw std::runtime_error("start_host: " + h.error().chain());
        rooms_.push_back(*h);
        return *h;
    }
    base::Result<RoomHandle> try_join(const protocol::InviteCard& card, Joiner j, RoomSettings s = fast_settings()) {
        auto g = run(RoomHandle::join_guest(join_settings(card, std::move(j)), std::move(s)));
        if (g) rooms_.push_back(*g);
        return g;
    }
    RoomHandle join(const RoomHandle& h, Joiner j, RoomSettings s = fast_settings()) {
        auto g = try_join(h.invite_card(), std::move(j), std::move(s));
        if (!g) throw std::runtime_error("join: " + g.error().chain());
        return *g;
    }
    std::vector<RoomHandle> rooms_;
};

// A receiver of one room's events, from the moment it was made.
class Events {
public:
    explicit Events(const RoomHandle& h) : rx_(h.subscribe_events()) {}

    // The next event of kind K that matches, skipping the others.
    template <class K>
    std::optional<K> next(std::function<bool(const K&)> pred = {}, std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto ev = receive_until(deadline);
            if (!ev) return std::nullopt;
            if (const K* k = ev->get_if<K>(); k && (!pred || pred(*k))) return *k;
        }
    }
    // The first n events of kind K.
    template <class K>
    std::vector<K> take(std::size_t n, std::chrono::milliseconds limit = 10s) {
        std::vector<K> out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < n) {
            auto ev = receive_until(deadline);
            if (!ev) break;
            if (const K* k = ev->get_if<K>()) out.push_back(*k);
        }
        return out;
    }
    // Whether no event of kind K comes within `quiet`.
    template <class K>
    bool none(std::chrono::milliseconds quiet) {
        return !next<K>({}, quiet);
    }

private:
    std::optional<RoomEvent> receive_until(std::chrono::steady_clock::time_point deadline) {
        using namespace asio::experimental::awaitable_operators;
        return run([](base::BroadcastReceiver<RoomEvent>* rx,
                      std::chrono::steady_clock::time_point until) -> asio::awaitable<std::optional<RoomEvent>> {
            for (;;) {
                asio::steady_timer timer(co_await asio::this_coro::executor, until);
                auto first = co_await (rx->receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
                if (first.index() == 1) co_return std::nullopt;
                auto& got = std::get<0>(first);
                if (got) co_return std::move(*got);
                if (got.error().kind == base::BroadcastError::Kind::Closed) co_return std::nullopt;
            }
        }(&rx_, deadline));
    }
    base::BroadcastReceiver<RoomEvent> rx_;
};

// A peer that speaks the room stream by hand, for what a well-behaved guest
// never sends.
struct RawPeer {
    p2p::Endpoint endpoint;
    p2p::Connection connection;
    std::optional<p2p::SendStream> send;
    std::optional<p2p::RecvStream> recv;

    RawPeer() = default;
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // Connects to the card's host at the given addresses (else its loopback
    // ones); the stream is there unless the host closed the connection first.
    static std::unique_ptr<RawPeer> open(const protocol::InviteCard& card, std::vector<p2p::SocketAddr> at = {}) {
        p2p::EndpointOptions o;
        o.connect_timeout = 4s;
        o.handshake_timeout = 4s;
        auto ep = run(p2p::Endpoint::bind(o));
        if (!ep) throw std::runtime_error("bind: " + ep.error().chain());
        p2p::EndpointAddr to;
        to.id = p2p::EndpointId::parse(card.host_endpoint_id).value();
        to.direct_addrs = std::move(at);
        if (to.direct_addrs.empty()) {
            for (auto& a : loopback_only(card).direct_addrs) {
                if (!a.starts_with("127.")) continue;
                auto colon = a.rfind(':');
                to.direct_addrs.emplace_back(asio::ip::make_address(a.substr(0, colon)),
                                             static_cast<std::uint16_t>(std::stoi(a.substr(colon + 1))));
            }
        }
        auto c = run(ep->connect(to, std::string(quillmere::transport::ROOM_ALPN)));
        if (!c) throw std::runtime_error("connect: " + c.error().chain());
        auto p = std::make_unique<RawPeer>();
        p->endpoint = *ep;
        p->connection = *c;
        if (auto bi = run(c->accept_bi())) {
            p->send.emplace(std::move(bi->first));
            p->recv.emplace(std::move(bi->second));
        }
        return p;
    }
    static std::unique_ptr<RawPeer> connect(const protocol::InviteCard& card) {
        auto p = open(card);
        if (!p->recv) throw std::runtime_error("accept_bi: the host opened no stream");
        return p;
    }
    // Connects and passes the admission as a member; the join decision's member id.
    static std::unique_ptr<RawPeer> join(const protocol::InviteCard& card, std::string name, SenderRole role,
                                         std::optional<std::string> owner_token, std::string* member_id = nullptr,
                                         std::string* issued_token = nullptr) {
        auto p = connect(card);
        auto challenge = p->read();
        if (!challenge || !challenge->is<protocol::Challenge>()) throw std::runtime_error("no challenge");
        protocol::JoinRequest req{std::move(name), role, {}, {}, {}};
        if (owner_token) {
            req.owner_token_proof_hex = quillmere::protocol::auth::compute_passcode_proof(
                *owner_token, card.room_id, card.host_endpoint_id, p->endpoint.id().to_string(),
                challenge->get_if<protocol::Challenge>()->nonce_hex);
        }
        if (!p->write(protocol::WireFrame(std::move(req)))) throw std::runtime_error("write join request");
        auto d = p->read();
        if (!d || !d->is<protocol::JoinDecision>() || !d->get_if<protocol::JoinDecision>()->accepted)
            throw std::runtime_error("not admitted");
        if (member_id) *member_id = *d->get_if<protocol::JoinDecision>()->member_id;
        if (issued_token) *issued_token = d->get_if<protocol::JoinDecision>()->issued_owner_token.value_or("");
        return p;
    }
    // The next frame of kind K, skipping others; nullopt once the stream ends.
    template <class K>
    std::optional<K> next() {
        for (;;) {
            auto f = read();
            if (!f) return std::nullopt;
            if (const K* k = f->get_if<K>()) return *k;
        }
    }
    // The next frame; nullopt at the end of the stream or on a failed read.
    std::optional<protocol::WireFrame> read() {
        auto r = run(quillmere::transport::read_frame(*recv));
        if (!r || !*r) return std::nullopt;
        return std::move((*r)->frame);
    }
    bool write(const protocol::WireFrame& f) {
        return run(quillmere::transport::write_frame(*send, f)).has_value();
    }
    bool write_bytes(std::vector<std::uint8_t> b) { return run(send->write_all(b)).has_value(); }
    ~RawPeer() { run(endpoint.close()); }
};

}  // namespace roomtest
