#pragma once
// A stand-in for the HTTP service, for tests and local runs: HTTP or HTTPS
// (certificate of the test CA) on loopback, a port chosen by the OS, its own
// thread. It answers the room directory (register, look up, lock, delete),
// the accounts (register, login, me, profile), the version check and an
// installer download, records every request it receives, and can be told to
// misbehave.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace quillmere::testing {

struct RecordedRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // the request target exactly as sent, percent-encoding included
    // Header names in lower case, in the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of a header (name in lower case), if sent.
    std::optional<std::string> header(std::string_view name) const;
};

struct DirectoryEntry {
    base::json::Value card;
    bool locked = false;
};

struct FakeAccount {
    std::string id;
    std::string email;
    std::string display_name;
    std::string password;
};

// What GET /downloads/{name} answers.
struct FakeInstaller {
    std::uint64_t size = 4096;
    unsigned status = 200;
    // Sent in pieces of this many bytes with a pause after each; 0 sends all at once.
    std::size_t chunk = 0;
    std::chrono::milliseconds pause{0};
    // Announces `size` bytes but closes the connection after this many.
    std::optional<std::uint64_t> break_after;
};

struct FakeServiceOptions {
    std::uint16_t port = 0;  // 0: chosen by the OS
    bool tls = false;        // HTTPS with a server certificate of test_pki()
};

// The version reply until told otherwise: the running version, nothing newer.
inline constexpr std::string_view kDefaultVersionBody =
    R"({"latest_version":"0.6.1","min_supported_version":"0.1.0","release_notes":"","downloads":{}})";

class FakeService {
public:
    // Listens on 127.0.0.1.
    static base::Result<std::unique_ptr<FakeService>> start(FakeServiceOptions options = {});
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:{port}" or "https://...", no trailing slash.
    std::string base_url() const;

    std::vector<RecordedRequest> requests() const;
    void clear_requests();

    // ---- room directory state ----
    void put_room(std::string code, base::json::Value card, bool locked = false);
    std::optional<DirectoryEntry> room(const std::string& code) const;

    // ---- accounts ----
    // Adds an account (replacing one with the same e-mail) and returns a
    // token that is valid for it.
    std::string add_account(std::string email, std::string password, std::string display_name);
    std::optional<FakeAccount> account(const std::string& email) const;
    // Every token issued so far stops being valid (answers 401).
    void revoke_tokens();

    // ---- version and installer ----
    void set_version_body(std::string body);
    void set_installer(FakeInstaller installer);
    // The bytes an installer of `size` bytes holds.
    static std::string installer_bytes(std::uint64_t size);
    // GET `path` answers `status` with "location: {location}".
    void add_redirect(std::string path, std::string location, unsigned status = 302);

    // ---- misbehaviour ----
    // `method path` answers exactly this until reset().
    void set_reply(std::string method, std::string path, unsigned status, std::string body,
                   std::string content_type = "application/json");
    // Every request answers this status and a short plain-text body.
    void fail_with_status(unsigned status);
    // Look-ups that find a room answer status 200 and exactly this body.
    void answer_lookups_with(std::string raw_body);
    // Read and record requests but never answer them.
    void hang();
    // Back to normal answers: no canned replies, no failure mode.
    void reset();

    struct Impl;

private:
    explicit FakeService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::testing
