// Stream framing: any byte stream yields frames, a clean end or one error,
// and never reads past what the stream holds.
#include <boost/asio.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "transport/framing.hpp"

namespace asio = boost::asio;
namespace base = quillmere::base;

namespace {

// The fuzzer's bytes as a stream; split at `cut` to show short reads.
struct BytesStream {
    std::span<const std::uint8_t> rest;
    asio::awaitable<base::Result<std::optional<base::Bytes>>> read_exact(std::size_t n) {
        if (rest.empty()) co_return std::optional<base::Bytes>{};
        if (rest.size() < n) {
            rest = {};
            co_return base::fail("stream ended early");
        }
        base::Bytes out(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
        rest = rest.subspan(n);
        co_return std::optional<base::Bytes>(std::move(out));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            BytesStream s{std::span(data, size)};
            std::uint64_t taken = 0;
            for (;;) {
                auto r = co_await quillmere::transport::read_frame(s);
                if (!r || !*r) break;
                taken += (*r)->wire_size;
                if (taken > size) std::abort();
            }
        },
        asio::detached);
    io.run();
    return 0;
}
