#pragma once
// A relay server address: an http:// (plain WebSocket) or https:// (WebSocket
// over TLS) URL.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillmere::p2p {

struct RelayUrl {
    std::string text;    // as given
    bool tls = false;    // https
    std::string host;    // without brackets for IPv6
    std::uint16_t port = 0;
    std::string target;  // path and query, at least "/"

    static base::Result<RelayUrl> parse(std::string_view text);
    // Scheme, host, port and target: two texts that name the same relay compare equal.
    std::string key() const;
};

}  // namespace quillmere::p2p
