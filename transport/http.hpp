#pragma once
// A small HTTP client on libcurl for the service's few JSON requests. Each
// request gets its own client handle with its own total time limit and runs
// on a short-lived thread of its own, so awaiting it never blocks a worker of
// the runtime; the time limit bounds that thread's life.
#include <boost/asio.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quillmere::transport {

namespace asio = boost::asio;

struct HttpRequest {
    std::string method = "GET";  // GET, POST or DELETE
    std::string url;
    // Sent as given; nothing else is added beyond what the client always sends.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // Covers the whole exchange: connecting, sending and receiving.
    std::chrono::milliseconds timeout{5000};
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
        NoReply,  // unusable URL, no connection, time-out or cancellation
    };
    Kind kind = Kind::NoReply;
    base::Error error;
};

using HttpResult = std::expected<HttpResponse, HttpFailure>;

// Performs one request. Cancelling the wait aborts the transfer.
asio::awaitable<HttpResult> http_send(HttpRequest request);

// "404 Not Found": the code, a space and its standard reason phrase (the code
// alone when the code has none).
std::string status_text(unsigned status);
// The standard reason phrase of a status code, empty when it has none.
std::string_view reason_phrase(unsigned status);

// One URL path segment: every byte outside the unreserved set
// (A-Z a-z 0-9 - . _ ~) as %XX.
std::string encode_path_segment(std::string_view segment);

}  // namespace quillmere::transport
