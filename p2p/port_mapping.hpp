#pragma once
// A UDP port mapping on the local router, asked for with NAT-PMP and UPnP IGD.
// Everything runs on a worker thread of its own: the router protocols are
// blocking calls with their own time limits, and nothing else waits for them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/udp.hpp>

namespace quillmere::p2p {

enum class MappingProtocol { natpmp, upnp };

struct PortMapping {
    boost::asio::ip::udp::endpoint external;
    MappingProtocol protocol = MappingProtocol::natpmp;
};

struct PortMappingOptions {
    bool natpmp = true;
    bool upnp = true;
    // Lease asked for; renewed when half of the granted lease has passed.
    std::chrono::seconds lifetime{3600};
    // Bound on waiting for the router's answers in one attempt.
    std::chrono::milliseconds attempt_timeout{1500};
    // Pause after an attempt where no protocol gave a mapping.
    std::chrono::seconds retry_after{60};
};

// False when QUILLMERE_PORT_MAPPING is "0", "off" or "false": the test
// harness sets it so that tests never talk to the machine's own router.
bool port_mapping_enabled_by_default();

class PortMapper {
public:
    // Starts asking for a mapping of local UDP port `port` at once.
    static std::shared_ptr<PortMapper> start(std::uint16_t port, PortMappingOptions options = {});
    // Stops without waiting; the worker still removes the mapping.
    ~PortMapper();
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    // The mapping the router granted, while it holds.
    std::optional<PortMapping> current() const;
    // How many times the router granted it so far (first grant and renewals).
    std::uint64_t grants() const;
    // Asks the worker to remove the mapping and end; returns at once.
    void stop();
    // True once the worker has ended (the mapping, if any, removed).
    bool stopped() const;

    struct State;

private:
    explicit PortMapper(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace quillmere::p2p
