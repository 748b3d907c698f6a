/*
 * Pins how a filter text becomes a log level, when colours are on, and that a process can install
 * its logger once.
 */
#include <gtest/gtest.h>

#include "desktop/logger.hpp"

using namespace quillmere::desktop;
using L = spdlog::level::level_enum;

TEST(LogFilter, LevelFromVariable) {
    // A part naming quillmere beats a bare level in either order, and a part for another name has
    // no effect here. One malformed part spoils the whole filter: "debug,bogus" gives info, not
    // debug.
    const std::pair<const char*, L> cases[] = {
        {"info", L::info},
        {"debug", L::debug},
        {"warn", L::warn},
        {"error", L::err},
        {"off", L::off},
        {" trace ", L::trace},
        {"quillmere=debug", L::debug},
        {"warn,quillmere=trace", L::trace},
        {"quillmere=trace,warn", L::trace},
        {"other=debug", L::info},
        {"other=debug,error", L::err},
        // Not a filter: the fallback applies.
        {"", L::info},
        {"loud", L::info},
        {"quillmere=", L::info},
        {"=debug", L::info},
        {"debug,,info", L::info},
        {"debug,bogus", L::info},
    };
    for (auto [filter, level] : cases) EXPECT_EQ(log_level_from(filter), level) << '"' << filter << '"';
    EXPECT_EQ(log_level_from(nullptr), L::info);
}

TEST(LogFilter, NoColorNeedsAValue) {
    EXPECT_TRUE(colours_enabled(nullptr));
    EXPECT_TRUE(colours_enabled(""));
    EXPECT_FALSE(colours_enabled("1"));
    // The value itself is not interpreted: "0" turns colours off just as "1" does.
    EXPECT_FALSE(colours_enabled("0"));
}

TEST(LogFilter, SecondInstallFails) {
    // The logger belongs to the process, so this must be its first install there.
    ASSERT_TRUE(install_logger().has_value());
    auto again = install_logger();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "a process-wide logger is already installed");
}
