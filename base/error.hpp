#pragma once
// Failures are values: an Error carries the text a user sees (its outermost
// message), a kind that code may branch on, and, for logs, the chain of lower
// errors that caused it. Code tells errors apart by kind, never by their text.
#include <cassert>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere::base {

// Only the few distinctions some caller acts on; everything else is Other.
enum class ErrorKind : std::uint8_t {
    Other,
    TimedOut,      // a bounded wait ran out
    InvalidInput,  // outside input of a form that is refused
    TooLarge,      // outside input over a size limit
    NotFound,      // what was asked for does not exist
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}
    // Context around a lower error keeps its kind: what happened is unchanged.
    Error(std::string message, Error cause)
        : message_(std::move(message)),
          cause_(std::make_shared<const Error>(std::move(cause))),
          kind_(cause_->kind()) {}

    // The outermost message alone: what the page shows.
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept { return message_.c_str(); }
    ErrorKind kind() const noexcept { return kind_; }
    bool is(ErrorKind k) const noexcept { return kind_ == k; }
    const Error* cause() const noexcept { return cause_.get(); }
    // Message and every cause, "outer: inner: innermost", for logs only.
    std::string chain() const;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    ErrorKind kind_ = ErrorKind::Other;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected(Error(kind, std::move(message)));
}
// Wraps a lower error with a context text; the context becomes the visible message.
inline std::unexpected<Error> fail(std::string message, Error cause) {
    return std::unexpected(Error(std::move(message), std::move(cause)));
}

// The error of a failed result with a context text added: the context becomes
// the visible message, the error its cause. Converts to any result type:
//   if (!frame) co_return base::with_context(std::move(frame), "deserialize wire frame");
template <class T>
std::unexpected<Error> with_context(Result<T>&& failed, std::string_view context) {
    assert(!failed.has_value());
    return std::unexpected(Error(std::string(context), std::move(failed).error()));
}

}  // namespace quillmere::base
