#include "base/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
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
};

struct Runtime {
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<unsigned> next{0};

    Runtime() {
        unsigned n = std::clamp(usable_cores(), 2u, max_threads);
        for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
        // The runtime lives for the whole process; the threads are detached so
        // that exit does not wait for tasks that are still parked on timers.
        for (unsigned i = 0; i < n; ++i) {
            std::thread([w = workers[i].get(), i] {
                this_thread_index = static_cast<int>(i);
                // Named, so that top, perf and gdb tell the runtime threads apart.
                std::string name = "qm-runtime-" + std::to_string(i);
                pthread_setname_np(pthread_self(), name.c_str());
                w->io.run();
            }).detach();
        }
    }

    Worker& here() {
        if (this_thread_index >= 0) return *workers[static_cast<unsigned>(this_thread_index)];
        return *workers[next.fetch_add(1, std::memory_order_relaxed) % workers.size()];
    }
};

Runtime& instance() {
    // Leaked on purpose: detached threads may still touch it during exit.
    static Runtime* rt = new Runtime();
    return *rt;
}

}  // namespace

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
