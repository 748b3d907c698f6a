#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

#include "desktop/startup.hpp"

using namespace quillmere::desktop;

TEST(StartupThread, RunsNamedWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    std::string name;
    bool other_thread = false;
    const pthread_t caller = pthread_self();
    auto r = run_on_startup_thread([&] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
        other_thread = !pthread_equal(caller, pthread_self());
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(stack, kStartupStackSize);
    EXPECT_EQ(name, kStartupThreadName);
    EXPECT_TRUE(other_thread);
}
