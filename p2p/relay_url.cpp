#include "p2p/relay_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace quillmere::p2p {

base::Result<RelayUrl> RelayUrl::parse(std::string_view text) {
    // A fragment is allowed: it is never sent, so it names no other relay.
    auto u = boost::urls::parse_uri(text);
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
    // Hosts are taken as written: a percent-encoded one ("r.example%00.evil")
    // would be checked as one name and looked up as another.
    const auto host = u->encoded_host();
    if (std::string_view(host.data(), host.size()).find('%') != std::string_view::npos)
        return base::fail("invalid relay URL: bad host");
    if (u->host_type() == boost::urls::host_type::ipv6) {
        r.host = u->host_ipv6_address().to_string();
    } else {
        r.host = std::string(u->encoded_host());
        std::transform(r.host.begin(), r.host.end(), r.host.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    // The parser takes an authority followed by something other than a path
    // ("10.0.0.1.nip.io" as host 10.0.0.1 and path ".nip.io"): what follows
    // the authority must start a path, a query or a fragment.
    {
        const std::size_t after = u->scheme().size() + 3 + u->encoded_authority().size();
        if (text.substr(u->scheme().size(), 3) != "://" || after > text.size())
            return base::fail("invalid relay URL: no host");
        if (after < text.size() && text[after] != '/' && text[after] != '?' && text[after] != '#')
            return base::fail("invalid relay URL: bad host");
    }
    if (u->has_port()) {
        // Its own port number wraps past 65535 (73378 reads as 7842).
        const std::string_view digits = u->port();
        unsigned value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || value == 0 || value > 65535)
            return base::fail("invalid relay URL: bad port");
        r.port = static_cast<std::uint16_t>(value);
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
