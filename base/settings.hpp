#pragma once
// The settings of this build, read alike by both of its programs: the desktop
// application and the companion `quillmere` that agents run. Each has a
// built-in default and an environment variable of the same name that
// overrides it, so tests and self-hosters point both at their own service and
// relay. An override is trimmed and must pass check_address; one that does
// not keeps the default and is reported.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quillmere::base {

enum class AddressKind : std::uint8_t {
    Service,  // http:// or https://
    Relay,    // also ws:// or wss://, the relay's WebSocket form
};

// An address as a setting or a command-line option may hold it: trimmed, an
// absolute URL with a host (and a port from 1 to 65535 when one is written),
// no user information, and https:// (a relay also wss://); the plain forms
// only on a loopback host (127.0.0.0/8, ::1, localhost), since everything
// else would cross the network in the clear. The trimmed text, or why not.
Result<std::string> check_address(std::string_view text, AddressKind kind);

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

using EnvLookup = std::function<const char*(const char*)>;

// Defaults with overrides from `env`; an unset or blank value keeps the default.
Settings load_settings(const EnvLookup& env);

// load_settings of this process's environment, read on first use. Each
// program logs the problems itself.
const Settings& process_settings();

}  // namespace quillmere::base
