#include "base/runtime.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere::base {
namespace {

struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> workers;

    Runtime() {
        unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
        workers.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            workers.emplace_back([this] { io.run(); });
        }
        // The runtime lives for the whole process; the threads are detached so
        // that exit does not wait for tasks that are still parked on timers.
        for (auto& t : workers) t.detach();
    }
};

Runtime& instance() {
    // Leaked on purpose: detached workers may still touch it during exit.
    static Runtime* rt = new Runtime();
    return *rt;
}

}  // namespace

asio::io_context& runtime() { return instance().io; }
asio::any_io_executor runtime_executor() { return instance().io.get_executor(); }
unsigned runtime_threads() { return static_cast<unsigned>(instance().workers.size()); }

}  // namespace quillmere::base
