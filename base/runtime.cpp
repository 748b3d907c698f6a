#include "base/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::base {
namespace {

// A thread per core is enough to spread endpoints and relay sessions; beyond
// a few, more threads only add wake-ups between them.
constexpr unsigned max_threads = 8;

thread_local int this_thread_index = -1;

// The cores this process may run on (taskset, cgroup cpusets), not every core
// of the machine: threads beyond them only take turns on the same cores.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::thread::hardware_concurrency();
}

struct Worker {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
    bool ended = false;  // under Runtime::mutex
};

struct Runtime {
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<unsigned> next{0};
    std::mutex mutex;
    std::condition_variable thread_ended;

    Runtime() {
        unsigned n = std::clamp(usable_cores(), 2u, max_threads);
        for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
        for (unsigned i = 0; i < n; ++i) {
            workers[i]->thread = std::thread([this, w = workers[i].get(), i] {
                this_thread_index = static_cast<int>(i);
                // Named, so that top, perf and gdb tell the runtime threads apart.
                std::string name = "qm-runtime-" + std::to_string(i);
                pthread_setname_np(pthread_self(), name.c_str());
                w->io.run();
                std::lock_guard lock(mutex);
                w->ended = true;
                thread_ended.notify_all();
            });
        }
    }

    bool stop(std::chrono::milliseconds limit) {
        // Tasks parked on timers would keep run() going: stop() ends it after
        // the handler under way.
        for (auto& w : workers) {
            w->guard.reset();
            w->io.stop();
        }
        std::unique_lock lock(mutex);
        const bool all = thread_ended.wait_for(lock, limit, [&] {
            return std::all_of(workers.begin(), workers.end(), [](auto& w) { return w->ended; });
        });
        for (auto& w : workers) {
            if (!w->thread.joinable()) continue;
            if (w->ended) {
                w->thread.join();
            } else {
                w->thread.detach();
            }
        }
        return all;
    }

    Worker& here() {
        if (this_thread_index >= 0) return *workers[static_cast<unsigned>(this_thread_index)];
        return *workers[next.fetch_add(1, std::memory_order_relaxed) % workers.size()];
    }
};

// Set once the runtime exists, so that stopping it never creates it.
std::atomic<Runtime*> created{nullptr};

Runtime& instance() {
    // Leaked on purpose: tasks that never ran keep pointing into it, and a
    // thread that outlived stop_runtime may still use it.
    static Runtime* rt = [] {
        auto* r = new Runtime();
        created.store(r, std::memory_order_release);
        return r;
    }();
    return *rt;
}

}  // namespace

bool stop_runtime(std::chrono::milliseconds limit) {
    // A runtime thread cannot wait for itself to end.
    if (this_thread_index >= 0) return false;
    auto* rt = created.load(std::memory_order_acquire);
    return !rt || rt->stop(limit);
}

void stop_runtime_for_exit(int status, std::chrono::milliseconds limit) {
    if (stop_runtime(limit)) return;
    std::fflush(nullptr);
    std::_Exit(status);
}

asio::io_context& runtime() { return instance().workers.front()->io; }

asio::any_io_executor runtime_executor() { return instance().here().io.get_executor(); }

asio::io_context::executor_type runtime_executor(unsigned index) {
    auto& rt = instance();
    return rt.workers[index % rt.workers.size()]->io.get_executor();
}

asio::io_context& runtime_context_here() { return instance().here().io; }

unsigned runtime_threads() { return static_cast<unsigned>(instance().workers.size()); }

int runtime_thread_index() { return this_thread_index; }

}  // namespace quillmere::base
