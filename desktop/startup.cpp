/*
 * Runs a function on a new pthread with a set stack size and joins it before returning. The
 * function travels as a heap copy behind a void pointer: the new thread deletes it after the call,
 * or the caller does when no thread was created.
 */
#include "desktop/startup.hpp"

#include <pthread.h>

#include <cstring>
#include <string>

namespace quillmere::desktop {

base::Status run_on_startup_thread(const std::function<void()>& work) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return base::fail(std::strerror(rc));
    if (int rc = pthread_attr_setstacksize(&attr, kStartupStackSize); rc != 0) {
        pthread_attr_destroy(&attr);
        return base::fail(std::strerror(rc));
    }
    pthread_t thread;
    auto* task = new std::function<void()>(work);
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            pthread_setname_np(pthread_self(), kStartupThreadName);
            auto* fn = static_cast<std::function<void()>*>(p);
            (*fn)();
            delete fn;
            return nullptr;
        },
        task);
    pthread_attr_destroy(&attr);
    // The pthread calls return their error number and do not set errno, hence strerror(rc).
    if (rc != 0) {
        delete task;
        return base::fail(std::strerror(rc));
    }
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace quillmere::desktop
