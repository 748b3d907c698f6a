// Starting a hosted room, its accept loop, heartbeat and watchdog.
#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/clock.hpp"
#include "protocol/auth.hpp"
#include "transport/directory.hpp"
#include "transport/host_room.hpp"
#include "transport/room_texts.hpp"

namespace quillmere::transport {

namespace {

// Twenty pauses of 25 ms bound the wait for a direct address to about half a second.
constexpr int kAddressRounds = 20;
constexpr std::chrono::milliseconds kAddressRoundPause{25};

std::string socket_text(const p2p::SocketAddr& a) {
    return a.address().is_v6() ? fmt::format("[{}]:{}", a.address().to_string(), a.port())
                               : fmt::format("{}:{}", a.address().to_string(), a.port());
}

// The endpoint's address once it knows a direct one, or after the last round.
asio::awaitable<p2p::LocalAddr> wait_for_direct_address(const p2p::Endpoint& endpoint) {
    // Asks once before any pause, so an address already known costs no wait. After the last round
    // the result may still hold no direct address, and the start goes on with it.
    p2p::LocalAddr addr = endpoint.addr();
    for (int round = 0; round < kAddressRounds && addr.direct_addrs.empty(); ++round) {
        co_await sleep_for(kAddressRoundPause);
        addr = endpoint.addr();
    }
    co_return addr;
}

std::vector<std::string> card_direct_addrs(const p2p::LocalAddr& addr, const std::vector<p2p::SocketAddr>& bound) {
    std::vector<std::string> out;
    for (const auto& a : addr.direct_addrs) out.push_back(socket_text(a));
    for (const auto& b : bound) {
        if (!b.address().is_v4()) continue;
        auto loopback = fmt::format("127.0.0.1:{}", b.port());
        if (std::find(out.begin(), out.end(), loopback) == out.end()) out.push_back(std::move(loopback));
    }
    return out;
}

// Owns the admission slot by value, so a failed handshake or a refused source gives it back when
// the coroutine ends.
asio::awaitable<void> serve_connection(HostRoom room, p2p::Incoming incoming, AdmissionSlot slot) {
    auto connection = co_await incoming.handshake();
    if (!connection) {
        spdlog::debug(fmt::runtime(texts::kLogHandshakeFailed), connection.error().message());
        co_return;
    }
    // One place cannot take every admission: beyond its share it is turned
    // away before anything is sent.
    if (!slot.claim_source(connection->source())) {
        spdlog::debug(fmt::runtime(texts::kLogSourceBusy), connection->source());
        co_await connection->close(0, "too many admissions under way");
        co_return;
    }
    // The slot moves on with the connection; from here the admission decides when it is given
    // back.
    auto served = co_await handle_host_peer(room, std::move(*connection), std::move(slot));
    if (!served) spdlog::debug(fmt::runtime(texts::kLogPeerClosed), served.error().message());
}

}  // namespace

// The channel serves as a counter of taken places: its capacity is the total, and each queued char
// stands for one admission under way.
AdmissionSlots::AdmissionSlots(std::size_t total, std::size_t per_source) : per_source_(per_source) {
    auto [tx, rx] = base::bounded_channel<char>(total);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
}

// Sending suspends while the channel is full, which is the wait for a free place.
asio::awaitable<void> AdmissionSlots::acquire() { (void)co_await tx_.send(0); }

// Takes out any one char, since they are all alike. It does not wait, so a destructor can call it.
void AdmissionSlots::release() { (void)rx_.try_receive(); }

bool AdmissionSlots::claim(const std::string& source) {
    std::lock_guard lock(mu_);
    // A new source starts at zero. With a share of 2, the first two claims succeed and the third
    // is refused until one is given back.
    auto& n = from_[source];
    if (n >= per_source_) return false;
    ++n;
    return true;
}

void AdmissionSlots::unclaim(const std::string& source) {
    std::lock_guard lock(mu_);
    auto it = from_.find(source);
    // An unknown source is ignored, and an entry that falls to zero is erased, so the map holds no
    // sources that are done.
    if (it != from_.end() && --it->second == 0) from_.erase(it);
}

bool AdmissionSlot::claim_source(std::string source) {
    // The source is remembered only after the claim succeeds, so release cannot give back a share
    // that was not taken.
    if (!room_->admissions.claim(source)) return false;
    source_ = std::move(source);
    return true;
}

void AdmissionSlot::release() {
    // Emptying the pointer first makes a second call do nothing, as does a slot that was moved
    // from. The local copy keeps the room alive until both the share and the place are returned.
    auto room = std::exchange(room_, nullptr);
    if (!room) return;
    if (source_) room->admissions.unclaim(*std::exchange(source_, std::nullopt));
    room->admissions.release();
}

// Binds the endpoint, fills in the card, builds the room around it and only then starts the tasks.
// A failed bind is the error returned from here; a failed registration only leaves a warning.
asio::awaitable<base::Result<RoomHandle>> RoomHandle::start_host(HostConfig config, RoomSettings settings) {
    std::vector<std::string> protocols{std::string(ROOM_ALPN)};
    auto endpoint = co_await bind_endpoint(std::move(protocols), config.relay_policy, settings.endpoint);
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));

    const p2p::LocalAddr addr = co_await wait_for_direct_address(*endpoint);
    protocol::InviteCard card;
    card.version = 1;
    card.room_id = generate_room_id();
    card.topic = config.topic;
    card.host_name = config.host_name;
    card.host_endpoint_id = endpoint->id().to_string();
    card.direct_addrs = card_direct_addrs(addr, endpoint->bound_sockets());
    // The default policy offers the first relay the endpoint knows, if any, and a custom one
    // offers its configured address; otherwise the card names no relay.
    if (std::holds_alternative<RelayPolicy::Default>(config.relay_policy.kind)) {
        if (!addr.relay_urls.empty()) card.relay_url = addr.relay_urls.front();
    } else if (auto* custom = std::get_if<RelayPolicy::Custom>(&config.relay_policy.kind)) {
        card.relay_url = custom->url;
    }
    card.signaling_url = config.signaling_url;
    const std::int64_t now = base::unix_seconds();
    card.expires_at = now + static_cast<std::int64_t>(config.lifetime_secs);
    std::optional<std::string> passcode;
    // A configured passcode counts only when one is required; if required but not given, one is
    // generated.
    if (config.require_passcode) passcode = config.passcode ? *config.passcode : protocol::auth::generate_passcode();
    card.require_passcode = passcode.has_value();
    // The host is itself in the member list, so 2 is the smallest size that admits a guest: 0 and
    // 1 both become 2. A turn limit of 0 likewise becomes 1.
    card.max_members = std::max<std::uint16_t>(config.max_members, 2);
    card.max_turns = std::max<std::uint32_t>(config.max_turns, 1);

    // The room keeps its card as a constant, so every field of the card has to be set by now.
    auto room = std::make_shared<HostRoomInner>(card, *endpoint, std::move(settings));
    room->owner_token = generate_owner_token();
    room->host_member.member_id = generate_host_member_id();
    room->host_member.endpoint_id = card.host_endpoint_id;
    room->host_member.name = config.host_name;
    room->host_member.role = config.host_role;
    room->host_member.agent_card = config.agent_card;
    room->host_member.is_host = true;
    room->host_member.listening = true;
    room->passcode = std::move(passcode);
    room->signaling_url = config.signaling_url;
    room->expires_at = card.expires_at;
    room->last_activity.store(std::max<std::int64_t>(now, 0));
    room->guardrail.block_high_risk = config.block_high_risk;
    room->allow_relay.store(!config.relay_policy.is_disabled());
    room->idle_timeout_secs = config.idle_timeout_secs;
    {
        auto owners = co_await room->owners.write();
        owners->emplace_back(room->host_id(), room->owner_token);
    }
    {
        auto members = co_await room->members.write();
        members->push_back(room->host_member);
    }

    // Awaited before the tasks are spawned, because room_code_registered is a plain bool that must
    // not change once they run.
    if (config.signaling_url) {
        auto registered =
            co_await register_room_with_signaling(*config.signaling_url, card, config.auth_token, room->stats);
        if (!registered) spdlog::warn(kRegisterFailedWarning);
        room->room_code_registered = registered.has_value();
    }

    // Each task holds its own share of the room, so the room outlives the handle for as long as
    // one of them runs.
    spawn_detached(run_host_accept_loop(room));
    spawn_detached(run_host_heartbeat(room));
    spawn_detached(run_host_watchdog(room));
    co_return RoomHandle{Host{std::move(room)}};
}

asio::awaitable<void> run_host_accept_loop(HostRoom room) {
    for (;;) {
        // While every admission slot is taken, further connections wait in
        // the endpoint's own accept queue.
        co_await room->admissions.acquire();
        // Wraps the place just acquired at once, so that returning from the loop gives it back
        // too.
        AdmissionSlot slot(room);
        auto incoming = co_await room->endpoint.accept();
        // The room may close while accept is waiting, so the flag is checked after it and not
        // before.
        if (!incoming || room->closed.load()) co_return;
        // Runs on its own, so a slow handshake holds up only its own place and not the loop.
        spawn_detached(serve_connection(room, std::move(*incoming), std::move(slot)));
    }
}

asio::awaitable<void> run_host_heartbeat(HostRoom room) {
    for (;;) {
        if (room->closed.load()) co_return;
        auto peers = co_await snapshot_peers(room);
        if (!peers.empty()) {
            // One guest per tick: the first the map lists; a full queue misses it.
            const protocol::WireFrame ping = protocol::Ping{base::unix_millis()};
            // The time is in milliseconds; the guest's pong brings it back to the read loop, which
            // works out the room's latency from it.
            if (auto out = encode_out(ping)) (void)peers.front().queue.try_send(std::move(out));
        }
        // Lets go of the queues and connections before the pause, so a member that leaves
        // meanwhile is not kept alive until the next tick.
        peers.clear();
        co_await sleep_for(room->settings.timings.heartbeat_period);
    }
}

asio::awaitable<void> run_host_watchdog(HostRoom room) {
    for (;;) {
        if (room->closed.load()) co_return;
        const std::int64_t now = base::unix_seconds();
        // Expiry is checked before idleness, so a room that meets both closes as expired.
        if (now >= room->expires_at) {
            co_await close_host_room(room, std::string(texts::kCloseExpired));
            co_return;
        }
        const std::uint64_t idle = room->idle_timeout_secs;
        // Zero turns the idle limit off. With a limit of 600 and the last activity at 1000, the
        // first check at 1600 or later finds the room idle.
        if (idle != 0 && now - room->last_activity.load() >= static_cast<std::int64_t>(idle)) {
            std::size_t count = 0;
            {
                auto members = co_await room->members.read();
                // The count includes the host, so 2 means at least one guest is present. It is
                // copied out so that the lock is free before the room is closed.
                count = members->size();
            }
            // A room that no guest has joined stays open until its expiry.
            if (count >= 2) {
                co_await close_host_room(room, std::string(texts::kCloseIdle));
                co_return;
            }
        }
        // The limits are looked at once per period, so a close can come up to about one period
        // late.
        co_await sleep_for(room->settings.timings.watchdog_period);
    }
}

}  // namespace quillmere::transport
