#pragma once
// In-memory byte pipes with the stream-half surface of the peer-to-peer
// endpoint (read_exact, write_all, finish), for testing code that is generic
// over streams. Writes never wait; reads wait until enough bytes came, the
// writer finished, or the pipe was broken.
#include <boost/asio.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace quillmere::testing {

namespace asio = boost::asio;

namespace detail {
struct PipeState;
}

class PipeWriter;

class PipeReader {
public:
    // Exactly n bytes; nullopt when the writer finished before n bytes came
    // (the partial bytes are dropped); an error once the pipe is broken.
    asio::awaitable<base::Result<std::optional<base::Bytes>>> read_exact(std::size_t n);

private:
    friend std::pair<PipeWriter, PipeReader> byte_pipe();
    std::shared_ptr<detail::PipeState> st_;
};

class PipeWriter {
public:
    asio::awaitable<base::Status> write_all(std::span<const std::uint8_t> data);
    asio::awaitable<base::Status> finish();
    // From now on writes fail and reads that the buffer cannot satisfy fail,
    // both with this error.
    void break_pipe(base::Error why);
    // Every byte written so far, read or not.
    base::Bytes written() const;

private:
    friend std::pair<PipeWriter, PipeReader> byte_pipe();
    std::shared_ptr<detail::PipeState> st_;
};

std::pair<PipeWriter, PipeReader> byte_pipe();

// One side of a bidirectional in-memory stream.
struct DuplexEnd {
    PipeWriter send;
    PipeReader recv;
};
std::pair<DuplexEnd, DuplexEnd> duplex_pipe();

}  // namespace quillmere::testing
