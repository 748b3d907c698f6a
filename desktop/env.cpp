#include <cstdlib>

#include "desktop/commands/dispatcher.hpp"

namespace quillmere::desktop {

CommandEnv process_command_env() {
    CommandEnv env;
    env.settings = settings();
    discovery::Context machine = discovery::Context::from_process();
    env.home = machine.home.value_or(std::filesystem::path("."));
    env.open = xdg_open;
    env.machine = [] { return discovery::Context::from_process(); };
    env.room_settings.endpoint.standard_relay_urls = {env.settings.relay_url};
    env.room_settings.endpoint.relay_ca_file = env.settings.test_ca_file;
    return env;
}

}  // namespace quillmere::desktop
