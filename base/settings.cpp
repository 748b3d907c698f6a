/*
 * Builds the settings from a table: load_settings walks kEntries, trims each variable's text,
 * passes addresses through check_address and stores the override or the fallback through a member
 * pointer. A refused override adds a line to problems and does not stop the load. process_settings
 * does this once and shares the result.
 */
#include "base/settings.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "base/unicode.hpp"

namespace quillmere::base {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // std::tolower needs a value in unsigned char range; a plain char can be negative for bytes
    // above 0x7F.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool is_loopback_host(const boost::urls::url_view& u) {
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
            return u.host_ipv4_address().to_bytes()[0] == 127;
        case boost::urls::host_type::ipv6:
            return u.host_ipv6_address().is_loopback();
        default:
            // Names are compared as text and never resolved, so another name that points to
            // loopback is refused for plain schemes.
            return lower(u.encoded_host()) == "localhost";
    }
}

std::string without_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

enum class Kind : std::uint8_t { Service, Relay, File };

struct Entry {
    const char* env;
    std::string Settings::*member;
    const char* fallback;
    Kind kind;
    bool strip_slashes;
};

constexpr Entry kEntries[] = {
    {"QUILLMERE_API_BASE_URL", &Settings::api_base_url, kDefaultApiBaseUrl, Kind::Service, true},
    {"QUILLMERE_RELAY_URL", &Settings::relay_url, kDefaultRelayUrl, Kind::Relay, false},
    {"QUILLMERE_WEBSITE_URL", &Settings::website_url, kDefaultWebsiteUrl, Kind::Service, true},
    {"QUILLMERE_DOWNLOAD_URL", &Settings::download_url, kDefaultDownloadUrl, Kind::Service, false},
    {"QUILLMERE_TEST_CA_FILE", &Settings::test_ca_file, "", Kind::File, false},
};

}  // namespace

Result<std::string> check_address(std::string_view text, AddressKind kind) {
    const std::string_view t = trim_white_space(text);
    auto u = boost::urls::parse_absolute_uri(t);
    if (!u) return fail(fmt::format("invalid URL \"{}\"", t));
    const std::string scheme = lower(u->scheme());
    const bool relay = kind == AddressKind::Relay;
    const bool plain = scheme == "http" || (relay && scheme == "ws");
    if (!plain && scheme != "https" && !(relay && scheme == "wss"))
        return fail(fmt::format("unsupported scheme \"{}\" (use https://)", scheme));
    if (!u->has_authority() || u->encoded_host().empty()) return fail(fmt::format("no host in \"{}\"", t));
    if (u->has_userinfo()) return fail("user information is not allowed in the URL");
    // The parser ends a host at the first character that cannot continue it,
    // so "http://127.0.0.1.example" reads as host 127.0.0.1 with the path
    // ".example": the authority must be followed by a path, query or fragment.
    const std::size_t after = u->scheme().size() + 3 + u->encoded_authority().size();
    if (after < t.size() && t[after] != '/' && t[after] != '?' && t[after] != '#')
        return fail(fmt::format("bad host in \"{}\"", t));
    if (u->has_port()) {
        const std::string_view digits = u->port();
        unsigned port = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // from_chars stops at the first non-digit, hence the check on end; 70000 parses but is out
        // of range, and a bare ":" leaves digits empty.
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535)
            return fail(fmt::format("bad port in \"{}\"", t));
    }
    if (plain && !is_loopback_host(*u))
        return fail(fmt::format("plain {}:// is only allowed for a loopback address: \"{}\"", scheme, t));
    return std::string(t);
}

Settings load_settings(const EnvLookup& env) {
    Settings s;
    for (const Entry& e : kEntries) {
        std::string value = e.fallback;
        // An empty env function leaves every setting at its fallback.
        const char* raw = env ? env(e.env) : nullptr;
        std::string given(trim_white_space(raw ? raw : ""));
        // Stripping comes before the emptiness test, so a value of "/" counts as blank and keeps
        // the fallback without a problem line.
        if (e.strip_slashes) given = without_trailing_slashes(std::move(given));
        if (!given.empty()) {
            // A file path skips the address check and is taken as given, trimmed.
            const bool ok = e.kind == Kind::File ||
                            check_address(given, e.kind == Kind::Relay ? AddressKind::Relay : AddressKind::Service);
            if (ok) {
                value = std::move(given);
            } else {
                // The value itself may be anything; name the variable only.
                s.problems.push_back(fmt::format("{} is not an https:// address (or a plain one on loopback); "
                                                 "the built-in value is used",
                                                 e.env));
            }
        }
        s.*(e.member) = std::move(value);
    }
    return s;
}

const Settings& process_settings() {
    // Initialised once even when threads race here; later changes to the environment are not seen.
    static const Settings s = load_settings([](const char* name) { return std::getenv(name); });
    return s;
}

}  // namespace quillmere::base
