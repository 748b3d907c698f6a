// Linked into every test and benchmark program: run by hand or by CTest, it
// never asks the machine's router for a port mapping (NAT-PMP, UPnP IGD)
// unless its environment sets QUILLMERE_PORT_MAPPING. Set before main, so
// before any endpoint is bound, and inherited by the programs it starts.
#include <cstdlib>

namespace {
[[maybe_unused]] const bool port_mapping_off = ::setenv("QUILLMERE_PORT_MAPPING", "off", 0) == 0;
}  // namespace
