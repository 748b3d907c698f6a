#pragma once
// Built-in settings of this build. Each has a default and an environment
// variable of the same name that overrides it, so tests and self-hosters can
// point the application at their own service and relay. An override is
// trimmed and must be an https:// address (plain http:// only on a loopback
// address); one that is not keeps the default and is reported.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::desktop {

struct Settings {
    std::string api_base_url;  // QUILLMERE_API_BASE_URL: HTTP service, no trailing "/"
    std::string relay_url;     // QUILLMERE_RELAY_URL: relay rooms use unless relaying is off
    std::string website_url;   // QUILLMERE_WEBSITE_URL: web site the prompt texts link to, no trailing "/"
    std::string download_url;  // QUILLMERE_DOWNLOAD_URL: download page, when the service names no installer
    // QUILLMERE_TEST_CA_FILE: for tests only, a PEM file of a certificate
    // authority trusted besides the system's; empty when unset.
    std::string test_ca_file;
    // One line per override that was refused.
    std::vector<std::string> problems;
};

inline constexpr const char* kDefaultApiBaseUrl = "https://api.quillmere.example";
inline constexpr const char* kDefaultRelayUrl = "https://relay.quillmere.example";
inline constexpr const char* kDefaultWebsiteUrl = "https://quillmere.example";
inline constexpr const char* kDefaultDownloadUrl = "https://quillmere.example/download";

// The installer of this platform as the version reply names it: where its
// address stands in the reply, and the file it is saved as ("{}": the version).
struct InstallerPlatform {
    std::string_view json_pointer;
    std::string_view file_name;
    std::string_view suffix;  // only addresses ending with it are downloaded
};

#if defined(__aarch64__)
inline constexpr InstallerPlatform kInstaller{"/downloads/linux_aarch64", "Quillmere_{}_arm64.deb", ".deb"};
#else
inline constexpr InstallerPlatform kInstaller{"/downloads/linux_x86_64", "Quillmere_{}_amd64.deb", ".deb"};
#endif

using EnvLookup = std::function<const char*(const char*)>;

// Defaults with overrides from `env`; an unset or blank value keeps the default.
Settings load_settings(const EnvLookup& env);

// Whether `url` may serve as an address setting: https://, or http:// on a
// loopback host (127.0.0.0/8, ::1, localhost).
bool is_allowed_service_url(std::string_view url);

// The process's settings, read from the environment on first use; refused
// overrides are logged then.
const Settings& settings();

}  // namespace quillmere::desktop
