#pragma once
// A stand-in for the HTTP service, for tests and local runs: plain HTTP on
// loopback, a port chosen by the OS, its own thread. It answers the room
// directory's requests (register, look up, lock, delete), records every
// request it receives, and can be told to misbehave.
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

class FakeService {
public:
    // Listens on 127.0.0.1 with an OS-chosen port (or the given one).
    static base::Result<std::unique_ptr<FakeService>> start(std::uint16_t port = 0);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:{port}", no trailing slash.
    std::string base_url() const;

    std::vector<RecordedRequest> requests() const;
    void clear_requests();

    // ---- room directory state ----
    void put_room(std::string code, base::json::Value card, bool locked = false);
    std::optional<DirectoryEntry> room(const std::string& code) const;

    // ---- misbehaviour, for every request from now on until reset() ----
    // Answer with this status and a short plain-text body.
    void fail_with_status(unsigned status);
    // Answer look-ups that find a room with status 200 and exactly this body.
    void answer_lookups_with(std::string raw_body);
    // Read and record requests but never answer them.
    void hang();
    void reset();

    struct Impl;

private:
    explicit FakeService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::testing
