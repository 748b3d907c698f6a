#pragma once
// Built-in settings of this build. Each has a default and an environment
// variable of the same name that overrides it, so tests and self-hosters can
// point the application at their own service and relay.
#include <functional>
#include <string>

namespace quillmere::desktop {

struct Settings {
    std::string api_base_url;  // QUILLMERE_API_BASE_URL: HTTP service, no trailing "/"
    std::string relay_url;     // QUILLMERE_RELAY_URL: relay rooms use unless relaying is off
    std::string website_url;   // QUILLMERE_WEBSITE_URL: web site the settings link to
    std::string download_url;  // QUILLMERE_DOWNLOAD_URL: download page
};

inline constexpr const char* kDefaultApiBaseUrl = "https://api.quillmere.example";
inline constexpr const char* kDefaultRelayUrl = "https://relay.quillmere.example";
inline constexpr const char* kDefaultWebsiteUrl = "https://quillmere.example";
inline constexpr const char* kDefaultDownloadUrl = "https://quillmere.example/download";

using EnvLookup = std::function<const char*(const char*)>;

// Defaults with overrides from `env`; an empty value keeps the default.
Settings load_settings(const EnvLookup& env);

// The process's settings, read from the environment on first use.
const Settings& settings();

}  // namespace quillmere::desktop
