#pragma once
// The application's settings: those of base/settings.hpp, which the
// companion reads alike, and the installer of this platform.
#include <string>
#include <string_view>

#include "base/settings.hpp"

namespace quillmere::desktop {

using base::EnvLookup;
using base::kDefaultApiBaseUrl;
using base::kDefaultDownloadUrl;
using base::kDefaultRelayUrl;
using base::kDefaultWebsiteUrl;
using base::load_settings;
using base::Settings;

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

// The process's settings (base::process_settings); refused overrides are
// logged on first use.
const Settings& settings();

}  // namespace quillmere::desktop
