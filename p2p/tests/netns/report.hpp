// How a peer program inside a namespace reports to the test that runs it:
// one "key value" line on stdout each, read by the sandbox's process reader.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace quillmere::p2p::netns {

inline void say(std::string_view key, std::string_view value) {
    fmt::print("{} {}\n", key, value);
    std::fflush(stdout);
}

[[noreturn]] inline void die(std::string_view why) {
    say("error", why);
    std::_Exit(1);
}

}  // namespace quillmere::p2p::netns
