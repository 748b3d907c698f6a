/*
 * Turns a relay policy and settings into a bound endpoint, and later adds or removes relays on
 * that endpoint while the room runs. Relay URLs are parsed before anything is bound or changed, so
 * a bad one leaves no trace. Waits for the endpoint to come online are bounded and their results
 * dropped. Switching off collects its work through relays_to_drop and then clears the room's
 * shared flag.
 */
#include "transport/endpoint_binding.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "p2p/relay_url.hpp"

namespace quillmere::transport {

asio::awaitable<base::Result<p2p::Endpoint>> bind_endpoint(std::vector<std::string> protocols, RelayPolicy relay,
                                                           EndpointSettings settings) {
    p2p::EndpointOptions options;
    options.alpns = std::move(protocols);
    options.connect_timeout = settings.connect_timeout;
    options.handshake_timeout = settings.handshake_timeout;
    options.idle_timeout = settings.idle_timeout;
    options.relay_ca_file = settings.relay_ca_file;
    if (std::holds_alternative<RelayPolicy::Default>(relay.kind)) {
        options.relay_urls = settings.standard_relay_urls;
    } else if (auto* custom = std::get_if<RelayPolicy::Custom>(&relay.kind)) {
        auto url = p2p::RelayUrl::parse(custom->url);
        // Parsing serves as a check only; the endpoint is given the text as it was written.
        if (!url) co_return base::fail(fmt::format(fmt::runtime(kInvalidCustomRelayUrl), custom->url), url.error());
        options.relay_urls = {custom->url};
    }
    // Disabled: an empty relay list, so that one can still be added later.
    auto endpoint = co_await p2p::Endpoint::bind(std::move(options));
    if (!endpoint) co_return base::fail(std::string(kBindFailed), std::move(endpoint.error()));
    if (!relay.is_disabled()) (void)co_await endpoint->online(settings.online_wait);
    co_return std::move(*endpoint);
}

asio::awaitable<base::Status> switch_relay(p2p::Endpoint endpoint, std::optional<std::string> card_relay_url,
                                           std::atomic<bool>& allow_relay, bool allow,
                                           std::optional<std::string> preferred_relay_url,
                                           std::chrono::milliseconds online_wait) {
    if (allow) {
        // The preferred relay wins over the card's, which is used only when no preferred one is
        // given.
        const auto& chosen = preferred_relay_url ? preferred_relay_url : card_relay_url;
        if (!chosen) co_return base::fail(std::string(kNoRelayConfigured));
        auto url = p2p::RelayUrl::parse(*chosen);
        if (!url) co_return base::fail(fmt::format(fmt::runtime(kInvalidRelayUrl), *chosen), url.error());
        if (!endpoint.is_closed()) (void)co_await endpoint.add_relay(*chosen, kRelayQuicPort);
        (void)co_await endpoint.online(online_wait);
        // Set last, after the relay was added and the wait is over, whatever the wait brought.
        allow_relay.store(true);
        co_return base::Status{};
    }

    // The list is a finished copy, so removing relays does not disturb the loop. Closing is
    // checked on each round because the endpoint may close while a removal is awaited.
    for (const auto& text : relays_to_drop(endpoint.addr().relay_urls, card_relay_url, preferred_relay_url)) {
        if (!endpoint.is_closed()) co_await endpoint.remove_relay(text);
    }
    allow_relay.store(false);
    co_return base::Status{};
}

std::vector<std::string> relays_to_drop(std::vector<std::string> endpoint_relay_urls,
                                        const std::optional<std::string>& card_relay_url,
                                        const std::optional<std::string>& preferred_relay_url) {
    std::vector<std::string> candidates = std::move(endpoint_relay_urls);
    if (card_relay_url) candidates.push_back(*card_relay_url);
    if (preferred_relay_url) candidates.push_back(*preferred_relay_url);
    std::vector<std::string> keys, out;
    // Duplicates are found by the parsed URL's key, not by the text, and the first spelling is
    // kept. With endpoint relays A and B, card relay A and preferred relay C, the result is A, B,
    // C.
    for (auto& text : candidates) {
        auto url = p2p::RelayUrl::parse(text);
        if (!url) continue;
        auto key = url->key();
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(std::move(key));
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace quillmere::transport
