/*
 * Hands out the process-wide settings; a static initialiser, run once even with several threads,
 * logs each recorded problem.
 */
#include "desktop/settings.hpp"

#include <spdlog/spdlog.h>

namespace quillmere::desktop {

const Settings& settings() {
    static const Settings& s = []() -> const Settings& {
        const Settings& loaded = base::process_settings();
        for (const auto& p : loaded.problems) spdlog::warn("{}", p);
        return loaded;
    }();
    return s;
}

}  // namespace quillmere::desktop
