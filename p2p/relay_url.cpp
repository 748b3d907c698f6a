#include "p2p/relay_url.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace quillmere::p2p {

base::Result<RelayUrl> RelayUrl::parse(std::string_view text) {
    auto u = boost::urls::parse_absolute_uri(text);
    if (!u) return base::fail(fmt::format("invalid relay URL: {}", u.error().message()));
    RelayUrl r;
    r.text = std::string(text);
    std::string scheme(u->scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme == "https" || scheme == "wss") {
        r.tls = true;
    } else if (scheme != "http" && scheme != "ws") {
        return base::fail(fmt::format("invalid relay URL: unsupported scheme \"{}\"", scheme));
    }
    if (!u->has_authority() || u->encoded_host().empty()) return base::fail("invalid relay URL: no host");
    if (u->has_userinfo()) return base::fail("invalid relay URL: user information is not allowed");
    if (u->host_type() == boost::urls::host_type::ipv6) {
        r.host = u->host_ipv6_address().to_string();
    } else {
        r.host = std::string(u->encoded_host());
        std::transform(r.host.begin(), r.host.end(), r.host.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    if (u->has_port()) {
        if (u->port().empty() || u->port_number() == 0) return base::fail("invalid relay URL: bad port");
        r.port = u->port_number();
    } else {
        r.port = r.tls ? 443 : 80;
    }
    r.target = std::string(u->encoded_path());
    if (r.target.empty()) r.target = "/";
    if (u->has_query()) r.target += "?" + std::string(u->encoded_query());
    return r;
}

std::string RelayUrl::key() const {
    return fmt::format("{}://[{}]:{}{}", tls ? "https" : "http", host, port, target);
}

}  // namespace quillmere::p2p
