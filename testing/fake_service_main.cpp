// The fake HTTP service as a program, for running the application against it
// by hand: prints its base URL and serves until interrupted.
//   --port N          listen on this port instead of one the OS picks
//   --tls FILE        serve HTTPS; the test CA's certificate is written to FILE
//   --version-body S  answer the version check with status 200 and body S
//   --fail-status N   answer every request with status N
//   --lookup-body S   answer look-ups of a known room with status 200 and body S
//   --hang            read requests but never answer them
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "testing/fake_service.hpp"
#include "testing/test_ca.hpp"

namespace {

std::optional<unsigned long> number(const char* text, unsigned long max) {
    char* end = nullptr;
    unsigned long n = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || n > max) return std::nullopt;
    return n;
}

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s [--port N] [--tls CA_FILE] [--version-body TEXT] "
                 "[--fail-status N | --lookup-body TEXT | --hang]\n",
                 self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long port = 0;
    std::optional<unsigned long> fail_status;
    std::optional<std::string> lookup_body;
    std::optional<std::string> ca_out;
    std::optional<std::string> version_body;
    bool hang = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--port" && has_value) {
            auto n = number(argv[++i], 65535);
            if (!n) return usage(argv[0]);
            port = *n;
        } else if (a == "--tls" && has_value) {
            ca_out = argv[++i];
        } else if (a == "--version-body" && has_value) {
            version_body = argv[++i];
        } else if (a == "--fail-status" && has_value) {
            fail_status = number(argv[++i], 999);
            if (!fail_status || *fail_status < 100) return usage(argv[0]);
        } else if (a == "--lookup-body" && has_value) {
            lookup_body = argv[++i];
        } else if (a == "--hang") {
            hang = true;
        } else {
            return usage(argv[0]);
        }
    }
    if (int(fail_status.has_value()) + int(lookup_body.has_value()) + int(hang) > 1) return usage(argv[0]);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked before the service's thread starts, so only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (ca_out) {
        std::ofstream out(*ca_out);
        out << quillmere::testing::test_pki().ca_cert_pem;
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", ca_out->c_str());
            return 1;
        }
    }
    auto service = quillmere::testing::FakeService::start({static_cast<std::uint16_t>(port), ca_out.has_value()});
    if (!service) {
        std::fprintf(stderr, "%s\n", service.error().chain().c_str());
        return 1;
    }
    if (fail_status) (*service)->fail_with_status(static_cast<unsigned>(*fail_status));
    if (lookup_body) (*service)->answer_lookups_with(*lookup_body);
    if (version_body) (*service)->set_version_body(*version_body);
    if (hang) (*service)->hang();
    std::printf("%s\n", (*service)->base_url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
