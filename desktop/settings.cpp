#include "desktop/settings.hpp"

#include <cstdlib>
#include <string_view>

namespace quillmere::desktop {

namespace {

// A value pasted into a shell profile often brings a space or a line end
// along; it would otherwise become part of the host or path.
std::string_view trimmed(std::string_view v) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    const auto first = v.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    return v.substr(first, v.find_last_not_of(ws) - first + 1);
}

std::string pick(const EnvLookup& env, const char* name, const char* fallback) {
    const char* raw = env ? env(name) : nullptr;
    const std::string_view v = raw ? trimmed(raw) : std::string_view();
    return v.empty() ? std::string(fallback) : std::string(v);
}

std::string without_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

Settings load_settings(const EnvLookup& env) {
    Settings s;
    s.api_base_url = without_trailing_slashes(pick(env, "QUILLMERE_API_BASE_URL", kDefaultApiBaseUrl));
    s.relay_url = pick(env, "QUILLMERE_RELAY_URL", kDefaultRelayUrl);
    s.website_url = pick(env, "QUILLMERE_WEBSITE_URL", kDefaultWebsiteUrl);
    s.download_url = pick(env, "QUILLMERE_DOWNLOAD_URL", kDefaultDownloadUrl);
    return s;
}

const Settings& settings() {
    static const Settings s = load_settings([](const char* name) { return std::getenv(name); });
    return s;
}

}  // namespace quillmere::desktop
