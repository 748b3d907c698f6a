#include "desktop/settings.hpp"

#include <cstdlib>

namespace quillmere::desktop {

namespace {

std::string pick(const EnvLookup& env, const char* name, const char* fallback) {
    const char* v = env ? env(name) : nullptr;
    return v && *v ? std::string(v) : std::string(fallback);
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
