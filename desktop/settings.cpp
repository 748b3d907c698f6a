#include "desktop/settings.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string_view>

#include "base/unicode.hpp"
#include "p2p/relay_url.hpp"

namespace quillmere::desktop {

namespace {

std::string without_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

bool is_loopback_host(const boost::urls::url_view& u) {
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
            return u.host_ipv4_address().to_bytes()[0] == 127;
        case boost::urls::host_type::ipv6:
            return u.host_ipv6_address().is_loopback();
        default: {
            std::string host = u.host();
            for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return host == "localhost";
        }
    }
}

enum class Kind { Service, Relay, File };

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

bool acceptable(Kind kind, const std::string& value) {
    switch (kind) {
        case Kind::Service:
            return is_allowed_service_url(value);
        case Kind::Relay: {
            auto r = p2p::RelayUrl::parse(value);
            return r && (r->tls || is_allowed_service_url(value));
        }
        case Kind::File:
            return !value.empty();
    }
    return false;
}

}  // namespace

bool is_allowed_service_url(std::string_view url) {
    auto u = boost::urls::parse_absolute_uri(url);
    if (!u || !u->has_authority() || u->encoded_host().empty() || u->has_userinfo()) return false;
    if (u->scheme_id() == boost::urls::scheme::https) return true;
    return u->scheme_id() == boost::urls::scheme::http && is_loopback_host(*u);
}

Settings load_settings(const EnvLookup& env) {
    Settings s;
    for (const Entry& e : kEntries) {
        std::string value = e.fallback;
        const char* raw = env ? env(e.env) : nullptr;
        std::string given(base::trim_white_space(raw ? raw : ""));
        if (e.strip_slashes) given = without_trailing_slashes(std::move(given));
        if (!given.empty()) {
            if (acceptable(e.kind, given)) {
                value = std::move(given);
            } else {
                // The value itself may be anything; name the variable only.
                s.problems.push_back(fmt::format("{} is not an https:// address (or http:// on loopback); "
                                                 "the built-in value is used",
                                                 e.env));
            }
        }
        s.*(e.member) = std::move(value);
    }
    return s;
}

const Settings& settings() {
    static const Settings s = [] {
        Settings loaded = load_settings([](const char* name) { return std::getenv(name); });
        for (const auto& p : loaded.problems) spdlog::warn("{}", p);
        return loaded;
    }();
    return s;
}

}  // namespace quillmere::desktop
