#pragma once
// Failures are values: an Error carries the text a user sees (its outermost
// message) and, for logs, the chain of lower errors that caused it.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere::base {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // The outermost message alone: what the page shows.
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept { return message_.c_str(); }
    const Error* cause() const noexcept { return cause_.get(); }
    // Message and every cause, "outer: inner: innermost", for logs only.
    std::string chain() const;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
// Wraps a lower error with a context text; the context becomes the visible message.
inline std::unexpected<Error> fail(std::string message, Error cause) {
    return std::unexpected(Error(std::move(message), std::move(cause)));
}

// Adds a context text to a failed result, keeping its error as the cause.
template <class T>
Result<T> with_context(Result<T> r, std::string_view context) {
    if (r) return r;
    return std::unexpected(Error(std::string(context), std::move(r.error())));
}

}  // namespace quillmere::base
