/*
 * Keeps one UDP port mapping alive on the local router from a detached worker thread. Each round
 * of State::run makes up to two passes, one per protocol, publishes the resulting mapping or its
 * absence, and sleeps until the next round is due or stop() wakes it. The PortMapper handle and
 * the worker share one State: port and options are written before the thread starts and only read
 * afterwards, while stop, current and grants are touched under the mutex. After a stop the worker
 * gives back what it holds, clears current and sets done last.
 */
#include "p2p/port_mapping.hpp"

#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>

namespace quillmere::p2p {
namespace {

using Clock = std::chrono::steady_clock;
using udp = boost::asio::ip::udp;
namespace ip = boost::asio::ip;

constexpr const char* mapping_description = "quillmere";
// UPnP error: the router keeps only leases without an end.
constexpr int upnp_only_permanent = 725;
// UPnP error: the external port is already mapped for another client.
constexpr int upnp_conflict = 718;
// A permanent lease is still re-checked now and then.
constexpr std::chrono::seconds permanent_check{1800};

struct Grant {
    PortMapping mapping;
    std::chrono::seconds lifetime{0};  // 0: permanent
};

// Time poll() may block: the nearer of the deadline and libnatpmp's next resend, capped at one
// second. With 400 ms to the deadline and 250 ms to the resend it gives 250. The floor of 0
// matters once either moment has passed, since a negative timeout would make poll() wait forever.
int millis_left(Clock::time_point deadline, const timeval& retry) {
    long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    long long retry_ms = static_cast<long long>(retry.tv_sec) * 1000 + retry.tv_usec / 1000;
    return static_cast<int>(std::clamp<long long>(std::min(left, retry_ms), 0, 1000));
}

// NAT-PMP: one request to the default gateway, resent on libnatpmp's
// schedule until an answer or the deadline.
class NatPmp {
public:
    // open_ is set only on success, so the destructor closes only a handle that was initialised.
    bool open() { return initnatpmp(&n_, 0, 0) >= 0 && (open_ = true); }
    ~NatPmp() {
        if (open_) closenatpmp(&n_);
    }

    std::optional<Grant> map(std::uint16_t port, std::uint16_t suggested, std::chrono::seconds lifetime,
                             std::chrono::milliseconds timeout) {
        // One deadline covers both exchanges: if the address takes 900 of 1500 ms, the mapping
        // request has 600 left.
        auto deadline = Clock::now() + timeout;
        natpmpresp_t r{};
        // The public address is asked for separately because a mapping response carries only the
        // port.
        if (sendpublicaddressrequest(&n_) < 0 || !answer(r, deadline) || r.type != NATPMP_RESPTYPE_PUBLICADDRESS)
            return std::nullopt;
        // libnatpmp leaves this address in network order, while address_v4 takes a host-order
        // integer.
        ip::address_v4 public_ip(ntohl(r.pnu.publicaddress.addr.s_addr));
        if (public_ip.is_unspecified()) return std::nullopt;
        if (sendnewportmappingrequest(&n_, NATPMP_PROTOCOL_UDP, port, suggested,
                                      static_cast<std::uint32_t>(lifetime.count())) < 0)
            return std::nullopt;
        // A lifetime of zero must not get through: in a Grant it would read as a permanent lease.
        if (!answer(r, deadline) || r.type != NATPMP_RESPTYPE_UDPPORTMAPPING || r.pnu.newportmapping.privateport != port ||
            r.pnu.newportmapping.mappedpublicport == 0 || r.pnu.newportmapping.lifetime == 0)
            return std::nullopt;
        Grant g;
        g.mapping.external = udp::endpoint(public_ip, r.pnu.newportmapping.mappedpublicport);
        g.mapping.protocol = MappingProtocol::natpmp;
        g.lifetime = std::chrono::seconds(r.pnu.newportmapping.lifetime);
        return g;
    }

    void remove(std::uint16_t port, std::chrono::milliseconds timeout) {
        natpmpresp_t r{};
        // Lifetime 0 deletes the mapping of this private port.
        if (sendnewportmappingrequest(&n_, NATPMP_PROTOCOL_UDP, port, 0, 0) >= 0) answer(r, Clock::now() + timeout);
    }

private:
    // Waits for any response; the caller checks its type. The result of poll() is not needed:
    // after a timeout the read still has to run, because that call also resends a request whose
    // time has come. The deadline is tested after the read, so even an expired one gets a last
    // look at the socket.
    bool answer(natpmpresp_t& r, Clock::time_point deadline) {
        for (;;) {
            timeval tv{};
            if (getnatpmprequesttimeout(&n_, &tv) < 0) return false;
            pollfd p{n_.s, POLLIN, 0};
            poll(&p, 1, millis_left(deadline, tv));
            int rv = readnatpmpresponseorretry(&n_, &r);
            if (rv >= 0) return true;
            if (rv != NATPMP_TRYAGAIN || Clock::now() >= deadline) return false;
        }
    }

    natpmp_t n_{};
    bool open_ = false;
};

// UPnP IGD: found once by SSDP, then asked over its control URL.
class Upnp {
public:
    ~Upnp() { forget(); }

    // A router found earlier is reused without a new search until forget() drops it.
    bool discover(std::chrono::milliseconds timeout) {
        if (found_) return true;
        int err = 0;
        UPNPDev* devs = upnpDiscover(static_cast<int>(timeout.count()), nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &err);
        if (!devs) return false;
        int r = UPNP_GetValidIGD(devs, &urls_, &data_, lan_, sizeof lan_);
        freeUPNPDevlist(devs);
        if (r == 0) return false;
        // Set before the connected check, because forget() frees the URLs only while found_ is
        // true.
        found_ = true;
        // Only a router that says it is connected can forward anything.
        if (r != 1) {
            forget();
            return false;
        }
        return true;
    }

    std::optional<Grant> map(std::uint16_t port, std::uint16_t ext_port, std::chrono::seconds lifetime) {
        char ext_ip[40] = {};
        if (UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ext_ip) != UPNPCOMMAND_SUCCESS) {
            // The router no longer answers at this URL, so the next discover() searches again.
            forget();
            return std::nullopt;
        }
        boost::system::error_code ec;
        auto public_ip = ip::make_address_v4(ext_ip, ec);
        if (ec || public_ip.is_unspecified()) return std::nullopt;
        auto in = std::to_string(port);
        auto ext = std::to_string(ext_port ? ext_port : port);
        auto lease = std::to_string(lifetime.count());
        int r = add(ext, in, lease);
        // The replaced lease stays in effect below: a conflict after this retry also asks for a
        // permanent mapping, and the Grant then reports lifetime 0.
        if (r == upnp_only_permanent) {
            lease = "0";
            r = add(ext, in, lease);
        }
        if (r == upnp_conflict) {
            // Someone else holds that external port: let the router pick one.
            char reserved[8] = {};
            r = UPNP_AddAnyPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(), lan_,
                                       mapping_description, "UDP", nullptr, lease.c_str(), reserved);
            // The router may have picked another port. If 4433 was taken and it reserved 50001,
            // the Grant must carry 50001.
            if (r == UPNPCOMMAND_SUCCESS) ext = reserved;
        }
        if (r != UPNPCOMMAND_SUCCESS) return std::nullopt;
        unsigned long p = std::strtoul(ext.c_str(), nullptr, 10);
        // Checked before narrowing to 16 bits, where 65536 would become 0. Text that is no number
        // also parses as 0.
        if (p == 0 || p > 65535) return std::nullopt;
        Grant g;
        g.mapping.external = udp::endpoint(public_ip, static_cast<unsigned short>(p));
        g.mapping.protocol = MappingProtocol::upnp;
        // This is the lease asked for, not one read back from the router.
        g.lifetime = std::chrono::seconds(std::strtol(lease.c_str(), nullptr, 10));
        return g;
    }

    // UPnP identifies a mapping by its external port, unlike NAT-PMP, which goes by the private
    // one. After forget() there is no control URL left to ask.
    void remove(std::uint16_t ext_port) {
        if (!found_) return;
        UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, std::to_string(ext_port).c_str(), "UDP",
                               nullptr);
    }

    void forget() {
        if (found_) FreeUPNPUrls(&urls_);
        found_ = false;
    }

private:
    // Returns the raw UPnP code so that map() can tell the lease and conflict errors apart.
    int add(const std::string& ext, const std::string& in, const std::string& lease) {
        return UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(), lan_,
                                   mapping_description, "UDP", nullptr, lease.c_str());
    }

    bool found_ = false;
    UPNPUrls urls_{};
    IGDdatas data_{};
    char lan_[64] = {};
};

}  // namespace

struct PortMapper::State {
    std::uint16_t port = 0;
    PortMappingOptions options;
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::optional<PortMapping> current;
    std::uint64_t grants = 0;
    std::atomic<bool> done{false};

    // Sleeps until `until` or stop(); true when asked to stop.
    bool sleep(Clock::time_point until) {
        std::unique_lock lock(mutex);
        // The predicate is tested before blocking, so a stop() that came earlier ends the sleep at
        // once, and a spurious wake-up does not.
        return wake.wait_until(lock, until, [&] { return stop; });
    }

    bool stopping() {
        std::lock_guard lock(mutex);
        return stop;
    }

    void set(std::optional<PortMapping> m) {
        std::lock_guard lock(mutex);
        // Counts renewals too, even when the mapping is unchanged; an empty result leaves the
        // count alone.
        if (m) ++grants;
        current = std::move(m);
    }

    void run() {
        Upnp upnp;
        std::optional<Grant> held;
        while (!stopping()) {
            // The protocol that granted the mapping is asked first for its renewal.
            std::optional<Grant> g;
            bool upnp_first = held && held->mapping.protocol == MappingProtocol::upnp;
            // Asking for the port already held lets a renewal keep the external endpoint.
            std::uint16_t suggested = held ? held->mapping.external.port() : port;
            for (int pass = 0; pass < 2 && !g && !stopping(); ++pass) {
                // With a UPnP mapping held, pass 0 tries UPnP and pass 1 NAT-PMP; otherwise the
                // order is reversed. A disabled protocol just uses up its pass.
                bool try_upnp = (pass == 0) == upnp_first;
                if (try_upnp && options.upnp) {
                    if (upnp.discover(options.attempt_timeout)) g = upnp.map(port, suggested, options.lifetime);
                } else if (!try_upnp && options.natpmp) {
                    NatPmp n;
                    if (n.open()) g = n.map(port, suggested, options.lifetime, options.attempt_timeout);
                }
            }
            if (held && (!g || g->mapping.protocol != held->mapping.protocol ||
                         g->mapping.external != held->mapping.external))
                release(upnp, *held);
            held = g;
            set(g ? std::optional(g->mapping) : std::nullopt);
            // A 3600 s lease is renewed after 1800 s. A 1 s lease halves to 0 in whole seconds,
            // and the floor of one second keeps the loop from spinning.
            auto wait = !g                               ? std::chrono::seconds(options.retry_after)
                        : g->lifetime.count() == 0       ? permanent_check
                                                         : std::max<std::chrono::seconds>(g->lifetime / 2, std::chrono::seconds(1));
            if (sleep(Clock::now() + wait)) break;
        }
        if (held) release(upnp, *held);
        set(std::nullopt);
        // Set last, so whoever sees stopped() return true finds the removal already attempted and
        // current() empty.
        done = true;
    }

    void release(Upnp& upnp, const Grant& g) {
        if (g.mapping.protocol == MappingProtocol::upnp) {
            upnp.remove(g.mapping.external.port());
        } else {
            NatPmp n;
            if (n.open()) n.remove(port, options.attempt_timeout);
        }
    }
};

bool port_mapping_enabled_by_default() {
    const char* v = std::getenv("QUILLMERE_PORT_MAPPING");
    if (!v) return true;
    std::string_view s(v);
    // The match is exact and case-sensitive: "OFF" leaves mapping enabled.
    return !(s == "0" || s == "off" || s == "false");
}

std::shared_ptr<PortMapper> PortMapper::start(std::uint16_t port, PortMappingOptions options) {
    auto state = std::make_shared<State>();
    state->port = port;
    state->options = options;
    // The worker holds its own share: it outlives the mapper to remove the mapping.
    std::thread([state] { state->run(); }).detach();
    // The constructor is private, which rules out make_shared here.
    return std::shared_ptr<PortMapper>(new PortMapper(state));
}

PortMapper::~PortMapper() { stop(); }

std::optional<PortMapping> PortMapper::current() const {
    std::lock_guard lock(state_->mutex);
    return state_->current;
}

std::uint64_t PortMapper::grants() const {
    std::lock_guard lock(state_->mutex);
    return state_->grants;
}

void PortMapper::stop() {
    {
        // Changing the flag under the mutex keeps the worker from missing the wake-up between
        // testing it and going to sleep. A router call already under way still runs to its own
        // time limit.
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->wake.notify_all();
}

bool PortMapper::stopped() const { return state_->done; }

}  // namespace quillmere::p2p
