// The fake HTTP service as a program, for running the application against it
// by hand: prints its base URL and serves until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "testing/fake_service.hpp"

int main(int argc, char** argv) {
    unsigned long port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0' || port > 65535) {
                std::fprintf(stderr, "invalid port: %s\n", argv[i]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked before the service's thread starts, so only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto service = quillmere::testing::FakeService::start(static_cast<std::uint16_t>(port));
    if (!service) {
        std::fprintf(stderr, "%s\n", service.error().chain().c_str());
        return 1;
    }
    std::printf("%s\n", (*service)->base_url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
