#pragma once
// The one small HTTP client on libcurl: the service's JSON requests (room
// directory, accounts, version) and the installer download. Each request gets
// its own client handle with its own total time limit and runs on a
// short-lived thread of its own, so awaiting it never blocks a worker of the
// runtime; the time limit bounds that thread's life. TLS is verified against
// the system's trust store.
#include <boost/asio.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quillmere::transport {

namespace asio = boost::asio;

// The largest body kept in memory by default: the service's JSON replies
// (accounts, version, room directory) are a few KiB.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;

struct HttpRequest {
    std::string method = "GET";  // GET, POST or DELETE
    std::string url;
    // Sent as given; nothing else is added beyond what the client always sends.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // Covers the whole exchange: connecting, sending and receiving.
    std::chrono::milliseconds timeout{5000};
    // Redirects followed; with 0 a redirect is answered as it came.
    unsigned max_redirects = 0;
    // Only https:// addresses, for the request and every redirect.
    bool https_only = false;
    // When set, the body goes here piece by piece instead of into
    // HttpResponse::body (called on the client's own thread). Returning false
    // ends the transfer as a body error.
    std::function<bool(std::string_view chunk)> body_sink;
    // Without a sink: a longer body ends the transfer as a body error.
    std::size_t max_body_bytes = kMaxReplyBytes;
};

struct HttpResponse {
    unsigned status = 0;
    std::string body;
    // The status arrived but the body could not be read whole.
    std::optional<base::Error> body_error;
};

struct HttpFailure {
    enum class Kind : std::uint8_t {
        ClientNotCreated,
        // Not sent (unusable URL or header), no connection, time-out or cancellation.
        NoReply,
    };
    Kind kind = Kind::NoReply;
    base::Error error;
};

using HttpResult = std::expected<HttpResponse, HttpFailure>;

// Performs one request. Cancelling the wait aborts the transfer.
asio::awaitable<HttpResult> http_send(HttpRequest request);

// A certificate authority (PEM file) trusted besides the system's store by
// every request from now on; empty trusts the system's store alone. For tests
// against a service with a self-signed certificate.
void set_extra_ca_file(std::string path);

// "404 Not Found": the code, a space and its standard reason phrase (the code
// alone when the code has none).
std::string status_text(unsigned status);
// The standard reason phrase of a status code, empty when it has none.
std::string_view reason_phrase(unsigned status);

// One URL path segment: every byte outside the unreserved set
// (A-Z a-z 0-9 - . _ ~) as %XX.
std::string encode_path_segment(std::string_view segment);

}  // namespace quillmere::transport
