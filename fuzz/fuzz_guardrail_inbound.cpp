// The inbound guardrail scan on any text, with slow inputs reported.
#include <cstdint>
#include <string_view>

#include "fuzz/guardrail_fuzz.hpp"
#include "guardrail/guardrail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    quillmere::guardrail::LocalGuardrail g;
    quillmere::fuzz::scan_timed(text, [&](std::string_view t) { (void)g.scan_inbound(t); }, "scan_inbound");
    return 0;
}
