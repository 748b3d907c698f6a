#pragma once
// Binding a room's peer-to-peer endpoint, and switching its relay fallback on
// and off while the room runs. Every room, hosted or joined, owns exactly one
// endpoint with a fresh key pair.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "p2p/endpoint.hpp"
#include "transport/host_config.hpp"

namespace quillmere::transport {

namespace asio = boost::asio;

// The one protocol of the room stream.
inline constexpr std::string_view ROOM_ALPN = "quillmere/a2a/1";

// The QUIC port recorded with a relay added at run time. Our relays speak
// over WebSocket (HTTP/HTTPS); the endpoint keeps the port for address
// discovery, which it does not run yet, so nothing connects to it.
inline constexpr std::uint16_t kRelayQuicPort = 7842;

inline constexpr std::string_view kInvalidCustomRelayUrl = "无效的自定义中继 URL: {}";
inline constexpr std::string_view kBindFailed = "绑定 P2P QUIC 端点失败";
inline constexpr std::string_view kNoRelayConfigured = "未配置可用的加密中继节点地址";
inline constexpr std::string_view kInvalidRelayUrl = "无效的加密中继 URL: {}";

// How a room's endpoint is configured beyond its relay policy. The defaults
// are the product's; tests shorten the waits.
struct EndpointSettings {
    // The relays of the standard configuration (`RelayPolicy::Default`): the
    // deployment's relay setting, filled in by the application.
    std::vector<std::string> standard_relay_urls;
    // After a bind with relays: how long to wait for the endpoint to come online.
    std::chrono::milliseconds online_wait{3000};
    // After switching relay fallback on.
    std::chrono::milliseconds relay_online_wait{2000};
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds handshake_timeout{10000};
    std::chrono::milliseconds idle_timeout{30000};
    // Extra trusted CA file (PEM) for https relays, beside the system store.
    std::string relay_ca_file;
};

// Binds a new endpoint accepting `protocols` (empty: it accepts nothing) with
// the relays the policy names, then waits boundedly for it to come online
// (not at all for `Disabled`); the outcome of that wait is ignored.
// Errors: kInvalidCustomRelayUrl (nothing bound), kBindFailed.
asio::awaitable<base::Result<p2p::Endpoint>> bind_endpoint(std::vector<std::string> protocols, RelayPolicy relay,
                                                           EndpointSettings settings = {});

// The relay switch of a live room, on the room's endpoint, the relay URL of
// its card and its flag (which must outlive the call). Switching on fails with kNoRelayConfigured or
// kInvalidRelayUrl and then changes nothing; switching off never fails.
asio::awaitable<base::Status> switch_relay(p2p::Endpoint endpoint, std::optional<std::string> card_relay_url,
                                           std::atomic<bool>& allow_relay, bool allow,
                                           std::optional<std::string> preferred_relay_url,
                                           std::chrono::milliseconds online_wait);

// What switching relay fallback off removes, in this order: the relays the
// endpoint lists, then the card's, then the preferred (built-in) one; each
// relay once, a text that does not parse as a relay URL left out.
std::vector<std::string> relays_to_drop(std::vector<std::string> endpoint_relay_urls,
                                        const std::optional<std::string>& card_relay_url,
                                        const std::optional<std::string>& preferred_relay_url);

}  // namespace quillmere::transport
