#pragma once
// Moving a relayed connection to a direct path. Both sides send their
// candidates over the connection's control stream and probe each other's in
// two phases (see hole_punch.hpp); the dialling side then lets QUIC validate
// the path its peer's probe came from and migrates there. The relay stays the
// fallback: when the direct path stops answering, the dialling side moves
// back, and the accepting side follows the packets as QUIC does.
#include <optional>

#include "p2p/core.hpp"
#include "p2p/hole_punch.hpp"

namespace quillmere::p2p::detail {

class DirectPath {
public:
    explicit DirectPath(ConnCore& conn);
    ~DirectPath();
    DirectPath(const DirectPath&) = delete;
    DirectPath& operator=(const DirectPath&) = delete;

    // Once the connection is established, outside QUIC callbacks.
    void start();
    // The connection closed: no more probes, the tag is forgotten.
    void stop();
    // Bytes of the peer's control stream, in order.
    void on_control(std::span<const std::uint8_t> bytes);
    // A probe carrying our tag came from `from`.
    void on_probe(const SocketAddr& from);
    // Every packet of the connection; `direct` when it came over UDP.
    void on_packet(bool direct);
    // From the QUIC stack's callback: only noted, acted on at the next tick.
    void on_validation(const ngtcp2_path& path, bool ok);

    const punch::Tag& tag() const { return tag_; }

private:
    void tick();
    void arm(Clock::time_point at);
    void try_migrate();
    void fall_back();
    void send_probes(Clock::time_point now);

    ConnCore& conn_;
    punch::Tag tag_{};
    bool started_ = false;
    bool stopped_ = false;  // malformed control data: no more punching
    base::Bytes rx_;
    std::optional<punch::Hello> peer_;
    std::optional<punch::ProbeSchedule> schedule_;
    bool peer_opened_ = false;
    bool sent_opened_ = false;

    // Dialling side only.
    std::vector<SocketAddr> answered_;  // where the peer's probes came from, in order
    std::vector<SocketAddr> failed_;
    std::optional<SocketAddr> validating_;
    std::optional<std::pair<SocketAddr, bool>> validated_;  // result waiting for the tick
    bool moved_ = false;
    bool fell_back_ = false;
    int migrate_tries_ = 0;
    Clock::time_point last_direct_rx_{};
    std::optional<Clock::time_point> ptos_since_;

    asio::steady_timer timer_;
    Clock::time_point armed_ = Clock::time_point::max();
};

}  // namespace quillmere::p2p::detail
