#pragma once
// Start-up steps shared by main and its tests.
#include <cstddef>
#include <functional>

#include "base/error.hpp"

namespace quillmere::desktop {

inline constexpr std::size_t kStartupStackSize = 8 * 1024 * 1024;
inline constexpr const char* kStartupThreadName = "qm-startup";

// Runs `work` on a named thread with an 8 MiB stack and waits for it. Fails
// only when that thread cannot be started.
base::Status run_on_startup_thread(const std::function<void()>& work);

// Exit status of a failed start, as with an aborting start-up.
inline constexpr int kStartupFailureStatus = 101;

}  // namespace quillmere::desktop
