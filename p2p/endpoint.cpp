// The endpoint: UDP sockets, packet demultiplexing, relays, and the public
// handles, whose calls run on the endpoint's thread.
#include "p2p/endpoint.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "p2p/core.hpp"
#include "p2p/direct_path.hpp"

namespace quillmere::p2p {
namespace detail {

namespace {
// 8 MiB, asked for in each direction on each of the two sockets.
constexpr int socket_buffer = 8 << 20;
// Counted in datagrams, not in reads, so a coalesced read can overshoot it: at 250, a read holding
// 64 datagrams ends the batch at 314.
constexpr std::size_t read_batch = 256;
// Handshakes from one source at once, and of those with an unproven address.
constexpr std::size_t pending_per_source = 8;
// Lower than pending_per_source, so a single address meets the Retry first: its fifth unproven
// handshake is answered with one, and with proven addresses it can go on up to eight.
constexpr std::size_t unvalidated_per_source = 4;
// Unproven handshakes in all before every new one must prove its address.
constexpr std::size_t retry_above_unvalidated = 16;
// A client has ten seconds to come back with its token. An Initial carrying an older one is
// dropped, not answered with a second Retry.
constexpr ngtcp2_duration retry_token_lifetime = 10 * NGTCP2_SECONDS;
// Established incoming connections: from one peer, and in all.
constexpr std::size_t connections_per_peer = 8;
// Checked by admit_established for accepted connections only; connections this endpoint dials are
// not counted.
constexpr std::size_t max_incoming_connections = 1024;

// Looks up without inserting, so asking about a source that has nothing pending leaves no entry
// behind.
std::size_t count_of(const std::map<std::string, std::size_t, std::less<>>& m, std::string_view key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
}

// Erasing at zero keeps the map as small as the set of sources that have something pending now. A
// key that is not there is ignored.
void release_count(std::map<std::string, std::size_t, std::less<>>& m, const std::string& key) {
    auto it = m.find(key);
    if (it != m.end() && --it->second == 0) m.erase(it);
}
}  // namespace

// Shared by the Endpoint and by the ConnHandle of each connection, which the streams hold in turn.
// The endpoint therefore closes when the last of them is gone, not when the Endpoint object is: a
// stream still in use keeps the sockets open.
struct EndpointHandle {
    std::shared_ptr<EndpointCore> core;
    std::shared_ptr<PortMapper> mapper;  // stops (and unmaps) with the handle
    ~EndpointHandle() {
        // The destructor may run on any thread, while close() belongs on the endpoint's. The copy
        // keeps the core alive until the posted call has run, after this handle is gone.
        auto c = core;
        asio::post(c->ex, [c] { c->close(); });
    }
};

// What a Connection, an Incoming and their streams share. The strings and the ID are copies,
// filled on the endpoint's thread by connect() or handshake() before the Connection is handed out,
// so its getters need no hop. For a dialled connection `source` stays empty.
struct ConnHandle {
    std::shared_ptr<EndpointHandle> ep;
    std::shared_ptr<ConnCore> core;
    EndpointId remote_id;
    std::string alpn;
    std::string source;
    // Both halves point to the same stream and hold the handle, so the connection is not released
    // while either half lives, even if the Connection itself was dropped.
    static std::pair<SendStream, RecvStream> halves(const std::shared_ptr<ConnHandle>& h,
                                                    const std::shared_ptr<StreamCore>& s) {
        std::pair<SendStream, RecvStream> out;
        out.first.conn_ = h;
        out.first.stream_ = s;
        out.second.conn_ = h;
        out.second.stream_ = s;
        return out;
    }
    ~ConnHandle() {
        // As with the endpoint's handle: the release runs on the endpoint's thread, and the copy
        // keeps the connection there until then.
        auto c = core;
        asio::post(ep->core->ex, [c] { c->release(); });
    }
};

EndpointCore::EndpointCore(asio::io_context& io, EndpointOptions opts, std::shared_ptr<Identity> id)
    : ex(io.get_executor()), options(std::move(opts)), identity(std::move(id)) {
    // A fresh secret for each endpoint: a Retry token made by another one does not verify here.
    fill_random(retry_secret_);
}

// One socket per IP family, each on a port of the kernel's choosing, so the two ports usually
// differ. One family is enough; the call fails only when neither could be bound, and then reports
// the IPv4 error.
base::Status EndpointCore::open_sockets() {
    using asio::ip::udp;
    auto open = [&](std::optional<udp::socket>& sock, const udp::endpoint& at, bool v6) -> base::Status {
        boost::system::error_code ec;
        sock.emplace(ex);
        sock->open(at.protocol(), ec);
        // Keeps IPv4 traffic off the IPv6 socket. Otherwise IPv4 peers could show up there under
        // mapped addresses, and the choice of socket by address family would no longer hold.
        if (!ec && v6) sock->set_option(asio::ip::v6_only(true), ec);
        if (!ec) sock->bind(at, ec);
        if (!ec) sock->non_blocking(true, ec);
        if (ec) {
            // An empty optional is how the rest of the class sees that a family is missing, so a
            // half-opened socket must not stay behind.
            sock.reset();
            return base::fail(ec.message());
        }
        // Large buffers absorb bursts; the kernel may clamp them.
        sock->set_option(asio::socket_base::receive_buffer_size(socket_buffer), ec);
        // The result goes into `ec` but is not looked at: from here on no failure makes the socket
        // unusable, only slower.
        sock->set_option(asio::socket_base::send_buffer_size(socket_buffer), ec);
        int on = 1, off = 0;
        int fd = sock->native_handle();
        (v6 ? gro6_ : gro4_) = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
        // Segment sizes go per message; this only asks whether the kernel knows the option.
        (v6 ? tx6_ : tx4_).gso = ::setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &off, sizeof off) == 0;
        // Asked for after bind, since the port was given as 0 and only now has its real value.
        auto local = sock->local_endpoint(ec);
        bound.push_back(local);
        auto& sa = v6 ? local6_ : local4_;
        auto& len = v6 ? local6_len_ : local4_len_;
        // Kept as a raw sockaddr in a member because the ngtcp2 path of each incoming packet
        // points at it.
        std::memcpy(&sa, local.data(), local.size());
        len = static_cast<socklen_t>(local.size());
        return {};
    };
    auto v4 = open(sock4_, udp::endpoint(asio::ip::address_v4::any(), 0), false);
    auto v6 = open(sock6_, udp::endpoint(asio::ip::address_v6::any(), 0), true);
    if (!v4 && !v6) return base::fail("no UDP socket could be bound", v4.error());
    return {};
}

// A view into the members, valid as long as the endpoint core lives.
std::span<const std::uint8_t> EndpointCore::local_sockaddr(bool v6) const {
    const auto& sa = v6 ? local6_ : local4_;
    return {reinterpret_cast<const std::uint8_t*>(&sa), v6 ? local6_len_ : local4_len_};
}

// Uses shared_from_this, so the core must already be owned by a shared_ptr. Call it after
// open_sockets, on the endpoint's thread.
void EndpointCore::start() {
    auto self = shared_from_this();
    if (sock4_) read_loop(self, false);
    if (sock6_) read_loop(self, true);
}

// Waits until the socket is readable, drains it with non-blocking reads and then arms itself
// again. The handler holds `self`, so the core lives as long as a wait is pending; close() ends
// the chain by closing the socket, which aborts the wait.
void EndpointCore::read_loop(std::shared_ptr<EndpointCore> self, bool v6) {
    auto& socket = v6 ? *self->sock6_ : *self->sock4_;
    socket.async_wait(asio::ip::udp::socket::wait_read, [self, v6](boost::system::error_code ec) {
        auto& sock = v6 ? *self->sock6_ : *self->sock4_;
        if (self->is_closed() || ec == asio::error::operation_aborted || !sock.is_open()) return;
        const bool gro = v6 ? self->gro6_ : self->gro4_;
        ngtcp2_path path{};
        // The local half of the path points into the core, the remote half below into `from` on
        // this stack. The path, like the data in rxbuf_, therefore holds only for the length of
        // the on_datagram call.
        path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(v6 ? &self->local6_ : &self->local4_);
        path.local.addrlen = v6 ? self->local6_len_ : self->local4_len_;
        // Packets that come in while this batch is answered are read before
        // going back to the reactor.
        for (int pass = 0; pass < 4; ++pass) {
            std::size_t got = 0;
            while (got < read_batch) {
                SocketAddr from;
                iovec iov{self->rxbuf_.data(), self->rxbuf_.size()};
                alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(int))> ctrl{};
                msghdr mh{};
                mh.msg_name = from.data();
                mh.msg_namelen = static_cast<socklen_t>(from.capacity());
                mh.msg_iov = &iov;
                mh.msg_iovlen = 1;
                if (gro) {
                    mh.msg_control = ctrl.data();
                    mh.msg_controllen = ctrl.size();
                }
                ssize_t r = ::recvmsg(sock.native_handle(), &mh, 0);
                // An empty socket ends the pass with EAGAIN. Other errors end it as well; if the
                // socket is still readable, the next wait returns at once.
                if (r < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                // recvmsg wrote the address behind the endpoint object's back, so its length has
                // to be set to what the kernel filled in.
                from.resize(mh.msg_namelen);
                auto n = static_cast<std::size_t>(r);
                // A coalesced read holds datagrams of `seg` bytes, the last one shorter or equal.
                std::size_t seg = n;
                // Without the control message `seg` stays n and the read is one datagram. With it,
                // a read of 3000 bytes and a segment size of 1200 is split into 1200, 1200 and
                // 600.
                if (gro) {
                    for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
                        if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
                            int size = 0;
                            std::memcpy(&size, CMSG_DATA(cm), sizeof size);
                            if (size > 0) seg = static_cast<std::size_t>(size);
                        }
                    }
                }
                path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(from.data());
                path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
                Route route;
                route.udp = from;
                for (std::size_t off = 0; off < n; off += seg) {
                    self->on_datagram(path, route, {self->rxbuf_.data() + off, std::min(seg, n - off)});
                    // Handling a packet can end in close(), which also closes the sockets, so the
                    // rest of the read is dropped.
                    if (self->is_closed()) return;
                    ++got;
                }
                // An empty datagram never enters the loop above. It still has to count, or a
                // stream of them would keep the batch from ending.
                if (n == 0) ++got;
            }
            // Connections are flushed once per batch and not per packet, so a connection that got
            // fifty packets in it sends its answers in one go.
            self->flush_touched();
            // Nothing was read in this pass, so the socket is drained. Otherwise up to four passes
            // run before other work on the thread gets its turn.
            if (got == 0) break;
        }
        read_loop(self, v6);
    });
}

// Sorts one datagram, from UDP or from a relay. A probe goes to the connection whose tag it
// carries, a packet with a known connection ID to that connection, and an Initial that starts a
// new connection passes the admission limits first. Everything else is dropped without an answer.
// The connection only takes the packet in here; its output waits for flush_touched.
void EndpointCore::on_datagram(const ngtcp2_path& path, const Route& route, std::span<const std::uint8_t> data) {
    if (is_closed() || data.empty()) return;
    ++datagrams.in;
    // A probe is known by its whole form, not by its first byte alone: a peer
    // that greases the QUIC bit sends short-header packets that start with 0
    // once in 32 (the rest of that byte is masked), and they are QUIC.
    if (auto tag = punch::parse_probe(data)) {
        // What matters about a probe is the UDP address it came from, and a relayed one has none.
        if (route.relayed) return;
        auto it = by_tag_.find(*tag);
        if (it == by_tag_.end()) return;
        // The map holds weak references, so the connection may be gone although its tag is still
        // listed.
        if (auto c = it->second.lock(); c && c->direct_path()) {
            ++datagrams.handed;
            c->direct_path()->on_probe(route.udp);
        }
        return;
    }
    ngtcp2_version_cid vc{};
    // Short-header packets do not carry the length of their connection ID, so our own fixed length
    // is passed in. A packet whose version the library does not know fails here too and is
    // dropped; no Version Negotiation goes out.
    if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), cid_len) != 0) return;
    std::string_view key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    std::shared_ptr<ConnCore> c;
    if (auto it = by_cid_.find(key); it != by_cid_.end()) c = it->second.lock();
    if (!c) {
        ngtcp2_pkt_hd hd{};
        // Passes only packets that can open a connection. A late packet for a connection that is
        // already gone ends here.
        if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
        // Strangers get a bounded number of handshakes at once, and one
        // source a few of them.
        if (pending_incoming_ >= options.max_pending_incoming) return;
        // The peer's ID for relayed packets, the bare IP address for direct ones. The port is left
        // out, so a host cannot get a new allowance by changing ports, and hosts behind one NAT
        // share theirs.
        std::string source = route.relayed ? route.relay_peer.to_string() : route.udp.address().to_string();
        if (count_of(pending_from_, source) >= pending_per_source) return;
        // The relay proved who sent a relayed packet; a UDP source address is
        // proven by a Retry round trip, asked for once unproven handshakes
        // pile up (a flood of Initials from forged or silent addresses).
        bool validated = route.relayed;
        // Filled from the Retry token with the connection ID of the client's very first Initial.
        // QUIC has the server repeat that ID in its transport parameters after a Retry, so it is
        // passed to start_server in that case alone.
        ngtcp2_cid odcid{};
        if (!route.relayed) {
            // A token of another kind is treated like no token: the handshake counts as unproven
            // and may be asked for a Retry.
            if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
                if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret_.data(),
                                                     retry_secret_.size(), hd.version, path.remote.addr,
                                                     path.remote.addrlen, &hd.dcid, retry_token_lifetime,
                                                     now_ts()) != 0)
                    return;
                validated = true;
            } else if (unvalidated_ >= retry_above_unvalidated ||
                       count_of(unvalidated_from_, source) >= unvalidated_per_source) {
                send_retry(hd, path, route.udp);
                return;
            }
        }
        c = std::make_shared<ConnCore>(shared_from_this(), true);
        // A failed start returns before any counter is raised, so there is nothing to undo.
        if (!c->start_server(route, hd, path, validated && !route.relayed ? &odcid : nullptr)) return;
        conns_.insert(c);
        // The marks record what was counted and under which key, because pending_done has to take
        // back exactly that. Raising a counter without its mark, or the reverse, would make the
        // limits drift.
        c->marks.counted_pending = true;
        c->marks.validated = validated;
        c->marks.source = std::move(source);
        ++pending_incoming_;
        ++pending_from_[c->marks.source];
        if (!validated) {
            ++unvalidated_;
            ++unvalidated_from_[c->marks.source];
        }
        // With no ALPN configured, the connection is not queued for accept().
        if (!options.alpns.empty()) {
            c->marks.queued_incoming = true;
            incoming_.push_back(c);
            incoming_ready_.notify();
        }
    }
    ++datagrams.handed;
    c->on_packet(path, data);
    // The mark keeps a connection in touched_ at most once, however many packets it gets before
    // the next flush.
    if (!c->marks.touched) {
        c->marks.touched = true;
        touched_.push_back(c);
    }
}

// Keeps no state for the client: all that is needed later is in the token. The new random ID
// becomes the destination ID of the client's next Initial, and since the token is bound to it, to
// the version and to the client's address, on_datagram can check them all together.
void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, const SocketAddr& to) {
    ngtcp2_cid scid{};
    scid.datalen = cid_len;
    fill_random({scid.data, cid_len});
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    auto tlen = ngtcp2_crypto_generate_retry_token(token.data(), retry_secret_.data(), retry_secret_.size(),
                                                   hd.version, path.remote.addr, path.remote.addrlen, &scid,
                                                   &hd.dcid, now_ts());
    if (tlen < 0) return;
    // Smaller than the Initial it answers: no amplification.
    std::array<std::uint8_t, 256> pkt{};
    auto n = ngtcp2_crypto_write_retry(pkt.data(), pkt.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                       static_cast<std::size_t>(tlen));
    if (n > 0) send_udp(to, {pkt.data(), static_cast<std::size_t>(n)});
}

// The counterpart of the counting in on_datagram, to be called once for each connection counted
// there. It reads marks.source and marks.validated, so these must not change while the connection
// is counted.
void EndpointCore::pending_done(const ConnCore& c) {
    --pending_incoming_;
    release_count(pending_from_, c.marks.source);
    if (!c.marks.validated) {
        --unvalidated_;
        release_count(unvalidated_from_, c.marks.source);
    }
}

// Called when the peer's ID is known; it is dereferenced unchecked. A true result means the
// connection was counted and owes one established_done.
bool EndpointCore::admit_established(ConnCore& c) {
    const auto& peer = *c.peer_id();
    if (established_incoming_ >= max_incoming_connections || established_from_[peer] >= connections_per_peer) {
        // Looking up with [] inserts a zero entry for a new peer. It is removed again, so refused
        // peers do not make the map grow.
        if (established_from_[peer] == 0) established_from_.erase(peer);
        return false;
    }
    ++established_incoming_;
    ++established_from_[peer];
    c.marks.counted_established = true;
    return true;
}

// Only for connections that admit_established let in, or the total would drop below the true
// number.
void EndpointCore::established_done(const ConnCore& c) {
    --established_incoming_;
    auto it = established_from_.find(*c.peer_id());
    if (it != established_from_.end() && --it->second == 0) established_from_.erase(it);
}

void EndpointCore::flush_touched() {
    // The list is taken out first: a connection touched during the flushes lands in a new list
    // instead of changing the one being walked.
    auto batch = std::move(touched_);
    touched_.clear();
    for (auto& c : batch) {
        // Cleared before the flush, so that the connection can be queued again from then on. The
        // batch holds it alive even if the flush ends it.
        c->marks.touched = false;
        c->flush();
    }
}

// Sends one probe, with a short TTL if `ttl` is above 0 and with the socket's usual one otherwise.
// The TTL is an option of the whole socket, so it is changed, used and put back in one go;
// send_udp hands the packet to the kernel before it returns, and nothing else on this thread can
// send in between.
void EndpointCore::send_probe(const SocketAddr& to, std::span<const std::uint8_t> data, int ttl) {
    bool v6 = to.protocol() == asio::ip::udp::v6();
    auto& sock = v6 ? sock6_ : sock4_;
    if (!sock || !sock->is_open()) return;
    int fd = sock->native_handle();
    int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    int name = v6 ? IPV6_UNICAST_HOPS : IP_TTL;
    int old = 0;
    socklen_t len = sizeof old;
    bool set = ttl > 0 && ::getsockopt(fd, level, name, &old, &len) == 0 &&
               ::setsockopt(fd, level, name, &ttl, sizeof ttl) == 0;
    // Without a short TTL the opening probe would reach the peer's router
    // too early; better none than that.
    if (ttl > 0 && !set) return;
    send_udp(to, data);
    if (set) ::setsockopt(fd, level, name, &old, sizeof old);
}

// Sends one packet right away, past the transmit batches. With no socket for the address family it
// does nothing.
void EndpointCore::send_udp(const SocketAddr& to, std::span<const std::uint8_t> data) {
    auto& sock = to.protocol() == asio::ip::udp::v6() ? sock6_ : sock4_;
    if (!sock || !sock->is_open()) return;
    boost::system::error_code ec;
    // A full socket buffer drops the packet; QUIC loss recovery resends it.
    sock->send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
}

// The place for the next outgoing packet, at most tx_slot_size bytes. It becomes part of the batch
// only with tx_commit; without that, the next call returns the same slot. There is always a free
// one, because tx_commit sends a full batch at once.
std::uint8_t* EndpointCore::tx_slot(bool v6) {
    auto& b = v6 ? tx6_ : tx4_;
    return b.buf.data() + b.n * tx_slot_size;
}

void EndpointCore::tx_commit(bool v6, const ngtcp2_addr& to, std::size_t len) {
    auto& b = v6 ? tx6_ : tx4_;
    // The address is copied into the batch, so the caller's may go away before the packet is sent.
    std::memcpy(&b.to[b.n], to.addr, to.addrlen);
    b.to_len[b.n] = to.addrlen;
    b.iov[b.n] = {b.buf.data() + b.n * tx_slot_size, len};
    if (++b.n == tx_batch) tx_send(v6);
}

// Sends what is left in batches that did not fill up. Packets committed since the last send stay
// in memory until this runs.
void EndpointCore::tx_flush() {
    if (tx4_.n) tx_send(false);
    if (tx6_.n) tx_send(true);
}

// How many packets from `from` on go out as one message: with segmentation
// offload, a run to one address where every packet but the last has the
// size of the first (and the whole fits one UDP datagram); else one.
std::size_t EndpointCore::tx_group(TxBatch& b, std::size_t from) const {
    if (!b.gso) return 1;
    constexpr std::size_t max_segments = 64;
    constexpr std::size_t max_bytes = 65000;
    const std::size_t seg = b.iov[from].iov_len;
    std::size_t total = seg, i = from + 1;
    for (; i < b.n && i - from < max_segments; ++i) {
        std::size_t len = b.iov[i].iov_len;
        // The packet before must have full size, since only the last of a run may be shorter.
        // Lengths 1200, 1200, 700, 1200 give a run of three; the fourth starts a new one. With
        // packets of 1200 bytes the byte limit would end a run at 54 (64800 bytes).
        if (b.iov[i - 1].iov_len != seg || len > seg || total + len > max_bytes) break;
        if (b.to_len[i] != b.to_len[from] || std::memcmp(&b.to[i], &b.to[from], b.to_len[from]) != 0) break;
        total += len;
    }
    return i - from;
}

// Hands the whole batch of one family to the kernel with as few calls as it allows. The messages
// are built anew in each round from the first unsent packet, because a call may take only some of
// them and segmentation may be switched off in between. On return the batch is empty, whether or
// not everything was sent.
void EndpointCore::tx_send(bool v6) {
    auto& b = v6 ? tx6_ : tx4_;
    auto& sock = v6 ? sock6_ : sock4_;
    std::size_t done = 0;  // packets handed to the kernel (or dropped)
    while (sock && sock->is_open() && done < b.n) {
        // Messages for the packets from `done` on.
        std::size_t nmsg = 0;
        std::array<std::size_t, tx_batch> count{};
        for (std::size_t i = done; i < b.n; ++nmsg) {
            std::size_t k = tx_group(b, i);
            auto& h = b.msgs[nmsg].msg_hdr;
            h = {};
            h.msg_name = &b.to[i];
            h.msg_namelen = b.to_len[i];
            // The packets of a run have consecutive iovecs, so the message simply covers k of
            // them. The kernel joins them and cuts the result again every `seg` bytes.
            h.msg_iov = &b.iov[i];
            h.msg_iovlen = k;
            if (k > 1) {
                h.msg_control = b.ctrl[nmsg].data();
                // Set before CMSG_FIRSTHDR, which returns null when the control length is too
                // small for a header.
                h.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
                cmsghdr* cm = CMSG_FIRSTHDR(&h);
                cm->cmsg_level = IPPROTO_UDP;
                cm->cmsg_type = UDP_SEGMENT;
                cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                auto seg = static_cast<std::uint16_t>(b.iov[i].iov_len);
                std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
            }
            count[nmsg] = k;
            i += k;
        }
        int r = ::sendmmsg(sock->native_handle(), b.msgs.data(), static_cast<unsigned>(nmsg), 0);
        if (r > 0) {
            // The result counts messages, not packets. With runs of 3, 1 and 2 packets and a
            // result of 2, `done` moves on by 4.
            for (int m = 0; m < r; ++m) done += count[static_cast<std::size_t>(m)];
        } else if (r < 0 && errno == EINTR) {
            // Interrupted before anything was sent: the same messages are built and tried again.
            continue;
        } else if (r < 0 && b.gso && count[0] > 1 && (errno == EIO || errno == EINVAL)) {
            // The device or the route cannot segment: datagram by datagram from now on.
            b.gso = false;
        } else {
            // A full socket buffer drops the rest; QUIC loss recovery resends it.
            break;
        }
    }
    b.n = 0;
}

// The entry is a weak reference: being listed does not keep a connection alive, and on_datagram
// treats an expired entry like an unknown ID.
void EndpointCore::register_cid(const std::string& cid, const std::shared_ptr<ConnCore>& c) { by_cid_[cid] = c; }

void EndpointCore::unregister_cid(const std::string& cid) { by_cid_.erase(cid); }

void EndpointCore::forget(ConnCore* c) {
    // Taken out of the queue too, so that accept() does not hand out a connection that is over.
    std::erase_if(incoming_, [c](auto& p) { return p.get() == c; });
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        if (it->get() == c) {
            conns_.erase(it);
            break;
        }
    }
    if (c->route().relayed) release_dialed();
}

// Stops the relays that were dialled only for connect() and that no connection uses any more. The
// test looks at the connection's route, not at relayed_now(), so a connection that moved to a
// direct path still holds its relay as the fallback.
void EndpointCore::release_dialed() {
    // During close() connections end one after the other; close() stops the dialled relays itself
    // and returns them to be waited for, so they must stay in the list.
    if (closing_) return;
    std::erase_if(dialed_, [&](const std::shared_ptr<RelayClient>& r) {
        for (auto& c : conns_)
            if (c->route().relayed && c->route().relay == r) return false;
        r->stop();
        return true;
    });
}

// One client per relay, found by the URL's key in either list. relays_ holds those that addr()
// publishes, dialed_ those needed only to reach a peer. Asking for a dialled relay as advertised
// moves it over with its session intact; the reverse request leaves it advertised.
std::shared_ptr<RelayClient> EndpointCore::relay_for(const RelayUrl& url, bool advertised) {
    auto key = url.key();
    auto match = [&](auto& r) { return r->url().key() == key; };
    if (auto it = std::find_if(relays_.begin(), relays_.end(), match); it != relays_.end()) return *it;
    if (auto it = std::find_if(dialed_.begin(), dialed_.end(), match); it != dialed_.end()) {
        // Copied before the erase, which invalidates the iterator.
        auto r = *it;
        if (advertised) {
            dialed_.erase(it);
            relays_.push_back(r);
        }
        return r;
    }
    auto r = std::make_shared<RelayClient>(shared_from_this(), url);
    (advertised ? relays_ : dialed_).push_back(r);
    r->start();
    return r;
}

// Takes the relay out of both lists before anything is closed, so that code running during the
// closing can no longer find it there.
void EndpointCore::remove_relay(const std::string& key) {
    std::vector<std::shared_ptr<RelayClient>> gone;
    for (auto* list : {&relays_, &dialed_}) {
        std::erase_if(*list, [&](auto& r) {
            if (r->url().key() != key) return false;
            gone.push_back(r);
            return true;
        });
    }
    for (auto& r : gone) {
        // Connections that still run through it have no path left; one that
        // moved to a direct path goes on there, without the relay to fall
        // back to.
        std::vector<std::shared_ptr<ConnCore>> affected;
        // Collected first and closed afterwards, since closing a connection can change conns_
        // while it is being walked.
        for (auto& c : conns_)
            if (c->route().relayed && c->route().relay == r &&
                (c->state() != ConnCore::State::established || c->relayed_now()))
                affected.push_back(c);
        for (auto& c : affected) c->close_local(0, "relay removed", base::Error("relay removed"));
        r->stop();
    }
    update_relay_texts();
    relay_state_changed();
}

// Only the first advertised relay counts. An endpoint without any is online as long as it is open.
bool EndpointCore::online_now() const { return !is_closed() && (relays_.empty() || relays_.front()->connected()); }

void EndpointCore::relay_state_changed() { online_changed_.notify(); }

// Copies what addr() needs out of the relay list, which belongs to the endpoint's thread. The
// copies are built without the lock and swapped in under it, so a caller on another thread waits
// only briefly. To be called after each change of relays_.
void EndpointCore::update_relay_texts() {
    std::vector<std::string> texts;
    std::vector<asio::ip::address> seen;
    for (auto& r : relays_) {
        texts.push_back(r->url().text);
        if (r->observed()) seen.push_back(*r->observed());
    }
    std::lock_guard lock(addr_mutex);
    relay_texts = std::move(texts);
    observed_ips = std::move(seen);
}

// Gathers the addresses a peer could try: those of the local interfaces, those the relays saw us
// come from, and the router's port mapping. It runs on the caller's thread, so it reads only
// `bound`, which is fixed after open_sockets, and data under addr_mutex.
std::vector<SocketAddr> EndpointCore::direct_addrs() const {
    std::vector<SocketAddr> out;
    std::uint16_t port4 = 0, port6 = 0;
    // A port of 0 means that there is no socket of that family, and its addresses are left out
    // below.
    for (auto& b : bound) (b.address().is_v6() ? port6 : port4) = b.port();
    ifaddrs* list = nullptr;
    if (!is_closed() && getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            // getifaddrs also lists interfaces without an address. Loopback passes this test, so
            // its addresses are in the result.
            if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
            if (i->ifa_addr->sa_family == AF_INET && port4) {
                auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
                asio::ip::address_v4::bytes_type b;
                std::memcpy(b.data(), &sin->sin_addr, 4);
                out.emplace_back(asio::ip::address_v4(b), port4);
            } else if (i->ifa_addr->sa_family == AF_INET6 && port6) {
                auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
                asio::ip::address_v6::bytes_type b;
                std::memcpy(b.data(), &sin6->sin6_addr, 16);
                asio::ip::address_v6 a(b);
                // Link-local addresses need a zone that a peer cannot use.
                if (a.is_link_local()) continue;
                out.emplace_back(a, port6);
            }
        }
        freeifaddrs(list);
    }
    std::shared_ptr<PortMapper> m;
    {
        // A NAT that keeps the source port maps our UDP port to the same port
        // on the address the relay sees (the relay's port is its TCP one).
        std::lock_guard lock(addr_mutex);
        for (auto& ip : observed_ips) {
            auto port = ip.is_v4() ? port4 : port6;
            if (port && !is_closed()) out.emplace_back(ip, port);
        }
        // Only the pointer is taken under the lock; the mapper is asked after the lock is gone,
        // and the copy keeps it alive if close() drops its own meanwhile.
        m = mapper;
    }
    if (m && !is_closed())
        if (auto got = m->current()) out.push_back(got->external);
    // IPv4 first, then by address and port. Sorting also brings equal entries together, which
    // unique() needs: a public address on an interface is usually the one the relay saw as well.
    std::sort(out.begin(), out.end(), [](const SocketAddr& a, const SocketAddr& b) {
        if (a.address().is_v4() != b.address().is_v4()) return a.address().is_v4();
        return a < b;
    });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Ends everything on the endpoint's thread and returns the relays, already told to stop, so that
// the caller can wait for their sessions to end. A second call returns an empty list.
std::vector<std::shared_ptr<RelayClient>> EndpointCore::close() {
    if (is_closed()) return {};
    closing_ = true;
    auto self = shared_from_this();
    // A copy, because connections being closed can be taken out of conns_ through forget().
    std::vector<std::shared_ptr<ConnCore>> all(conns_.begin(), conns_.end());
    for (auto& c : all) c->close_local(0, "endpoint closed", base::Error("endpoint closed"));
    closed_.store(true, std::memory_order_release);
    incoming_.clear();
    conns_.clear();
    by_cid_.clear();
    by_tag_.clear();
    std::vector<std::shared_ptr<RelayClient>> stopped = std::move(relays_);
    stopped.insert(stopped.end(), dialed_.begin(), dialed_.end());
    for (auto& r : stopped) r->stop();
    relays_.clear();
    dialed_.clear();
    {
        std::lock_guard lock(addr_mutex);
        relay_texts.clear();
        mapper.reset();
    }
    boost::system::error_code ec;
    // Closing the sockets aborts the pending waits, and with them the read loops and their
    // references to the core.
    if (sock4_) sock4_->close(ec);
    if (sock6_) sock6_->close(ec);
    // Wakes the callers waiting in accept() and online(), which then see that the endpoint is
    // closed and return.
    incoming_ready_.notify();
    online_changed_.notify();
    return stopped;
}

asio::awaitable<bool> EndpointCore::online(std::chrono::milliseconds timeout) {
    auto self = shared_from_this();
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Tested before the deadline, so a timeout of zero still reports the current state.
        if (online_now()) co_return true;
        if (is_closed() || Clock::now() >= deadline) co_return false;
        co_await online_changed_.wait(deadline);
    }
}

asio::awaitable<std::shared_ptr<ConnCore>> EndpointCore::accept() {
    auto self = shared_from_this();
    for (;;) {
        if (is_closed()) co_return nullptr;
        if (!incoming_.empty()) {
            auto c = incoming_.front();
            incoming_.pop_front();
            c->marks.queued_incoming = false;
            // A connection that finished its handshake in the queue is uncounted only here, when
            // somebody takes it. Until then it fills a pending place, so an application that does
            // not accept cannot pile up connections without limit.
            if (c->state() != ConnCore::State::handshaking) c->uncount();
            co_return c;
        }
        co_await incoming_ready_.wait();
    }
}

// Starts one connection attempt for each distinct direct address and one over the relay, all at
// the same time, and returns the one that wins the race. The others are closed as superseded.
asio::awaitable<base::Result<std::shared_ptr<ConnCore>>> EndpointCore::connect(const EndpointAddr& to,
                                                                              const std::string& alpn) {
    auto self = shared_from_this();
    auto fail = [&](std::string why, base::ErrorKind kind = base::ErrorKind::Other) {
        return base::fail(fmt::format("could not connect to endpoint {}", to.id.short_string()),
                          base::Error(kind, std::move(why)));
    };
    if (is_closed()) co_return fail("endpoint closed");
    if (to.id == identity->id()) co_return fail("cannot connect to itself");
    // Whatever this connect dialled goes again once nothing uses it (also
    // when the connect fails or its caller gives up).
    struct ReleaseDialed {
        EndpointCore& ep;
        // Declared before `tries` and `settle`, so it runs after them, when the losing attempts
        // have been closed.
        ~ReleaseDialed() { ep.release_dialed(); }
    } release_dialed_guard{*this};
    std::vector<std::shared_ptr<ConnCore>> tries;
    std::optional<base::Error> first_error;
    auto start = [&](const Route& r) {
        auto c = std::make_shared<ConnCore>(self, false);
        if (auto st = c->start_client(r, to.id, alpn); !st) {
            // Kept in case no attempt starts at all; as long as one does, this error is not
            // reported.
            if (!first_error) first_error = st.error();
            return;
        }
        conns_.insert(c);
        tries.push_back(c);
    };
    std::vector<SocketAddr> seen;
    for (auto& a : to.direct_addrs) {
        if (std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
        seen.push_back(a);
        Route r;
        r.udp = a;
        start(r);
    }
    if (to.relay_url) {
        // A relay URL that does not parse is skipped, and the direct addresses are still tried.
        if (auto u = RelayUrl::parse(*to.relay_url)) {
            Route r;
            r.relayed = true;
            r.relay = relay_for(*u, false);
            r.relay_peer = to.id;
            start(r);
        }
    }
    if (tries.empty()) co_return fail(first_error ? first_error->message() : "no address to reach it");
    auto race = std::make_shared<Race>();
    std::shared_ptr<ConnCore> winner;
    // Also when this coroutine is cancelled: every attempt not handed out stops.
    struct Settle {
        std::vector<std::shared_ptr<ConnCore>>& tries;
        std::shared_ptr<ConnCore> kept;
        ~Settle() {
            for (auto& c : tries) {
                // Detached first, so that closing the attempt does not report to a race that is
                // over.
                c->set_race(nullptr);
                if (c != kept) c->close_local(0, "superseded", base::Error("superseded"));
            }
        }
    } settle{tries, nullptr};
    // Every attempt joins the race before the first one sends anything.
    for (auto& c : tries) c->set_race(race);
    for (auto& c : tries) c->flush();
    auto deadline = Clock::now() + options.connect_timeout;
    bool timed_out = false;
    for (;;) {
        bool any_open = false;
        for (auto& c : tries) {
            // Two attempts may both be established by the time this coroutine runs. The race names
            // a single winner, and only that one is taken.
            if (c->state() == ConnCore::State::established && c.get() == race->winner) {
                winner = c;
                break;
            }
            if (c->state() == ConnCore::State::handshaking) any_open = true;
        }
        // Ends early when all attempts have failed, without waiting for the deadline.
        if (winner || !any_open) break;
        if (Clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        co_await race->progress.wait(deadline);
    }
    if (!winner) {
        if (timed_out) co_return fail("timed out", base::ErrorKind::TimedOut);
        // A peer that answered says more than a path that timed out.
        std::optional<base::Error> best;
        for (auto& c : tries) {
            if (c->state() != ConnCore::State::closed) continue;
            auto e = c->error();
            // The first error that is not a timeout stays. With "timed out" and then "refused" the
            // result is "refused", and in the other order too.
            if (!best || best->is(base::ErrorKind::TimedOut)) best = e;
        }
        co_return best ? fail(best->message(), best->kind()) : fail("failed");
    }
    // Until here `kept` is null, so every earlier way out, cancellation included, closes all
    // attempts.
    settle.kept = winner;
    co_return winner;
}

asio::awaitable<DatagramCounts> datagram_counts(const Endpoint& ep) {
    // The counters change on the endpoint's thread, so the copy is taken there.
    auto fn = [core = ep.h_->core]() -> asio::awaitable<DatagramCounts> { co_return core->datagrams; };
    co_return co_await on_endpoint(ep.h_->core->ex, fn());
}

}  // namespace detail

using detail::ConnCore;
using detail::ConnHandle;
using detail::EndpointCore;
using detail::EndpointHandle;
using detail::on_endpoint;

// Every public operation runs on the endpoint's thread through on_endpoint: at
// once when the caller is already there, else with one hop there and back.
// Each body is a named local closure and only its awaitable is handed on (see
// on_endpoint).

// --- SendStream / RecvStream -------------------------------------------------

asio::awaitable<base::Status> SendStream::write_all(std::span<const std::uint8_t> data) {
    // From another thread a small write is staged and done with: the
    // endpoint's thread takes it, with whatever else was staged, in one turn.
    // On the endpoint's own thread a write that fits goes straight in.
    if (!conn_->ep->core->ex.running_in_this_thread()) {
        if (conn_->core->stage(stream_, data)) co_return base::Status{};
    } else if (conn_->core->write_now(*stream_, data)) {
        co_return base::Status{};
    }
    // The span is passed on, not the bytes: the caller's buffer must stay valid until the write
    // completes.
    auto fn = [c = conn_->core, s = stream_, data]() { return c->write(s, data); };
    co_return co_await on_endpoint(conn_->ep->core->ex, fn());
}

asio::awaitable<base::Status> SendStream::finish() {
    auto fn = [c = conn_->core, s = stream_]() -> asio::awaitable<base::Status> { co_return c->finish(*s); };
    co_return co_await on_endpoint(conn_->ep->core->ex, fn());
}

asio::awaitable<base::Result<std::optional<base::Bytes>>> RecvStream::read_exact(std::size_t n) {
    auto fn = [c = conn_->core, s = stream_, n]() { return c->read_exact(s, n); };
    co_return co_await on_endpoint(conn_->ep->core->ex, fn());
}

// --- Connection / Incoming ---------------------------------------------------

const EndpointId& Connection::remote_id() const { return h_->remote_id; }
const std::string& Connection::alpn() const { return h_->alpn; }
const std::string& Connection::source() const { return h_->source; }
bool Connection::is_relayed() const { return h_->core->relayed_now(); }

asio::awaitable<base::Result<std::pair<SendStream, RecvStream>>> Connection::open_bi() {
    // The closure holds the handle itself, so the connection stays while the call is under way,
    // even if the Connection is dropped.
    auto fn = [h = h_]() -> asio::awaitable<base::Result<std::pair<SendStream, RecvStream>>> {
        auto s = h->core->open_stream();
        if (!s) co_return std::unexpected(s.error());
        co_return ConnHandle::halves(h, *s);
    };
    co_return co_await on_endpoint(h_->ep->core->ex, fn());
}

asio::awaitable<base::Result<std::pair<SendStream, RecvStream>>> Connection::accept_bi() {
    auto fn = [h = h_]() -> asio::awaitable<base::Result<std::pair<SendStream, RecvStream>>> {
        auto s = co_await h->core->accept_stream();
        if (!s) co_return std::unexpected(s.error());
        co_return ConnHandle::halves(h, *s);
    };
    co_return co_await on_endpoint(h_->ep->core->ex, fn());
}

asio::awaitable<void> Connection::close(std::uint64_t code, std::string reason) {
    auto fn = [c = h_->core, code, reason]() -> asio::awaitable<void> {
        c->close_local(code, reason, base::Error("connection closed locally"));
        co_return;
    };
    co_await on_endpoint(h_->ep->core->ex, fn());
}

asio::awaitable<base::Result<Connection>> Incoming::handshake() {
    auto fn = [h = h_]() -> asio::awaitable<base::Result<Connection>> {
        // Nothing below is filled in when the handshake fails; peer_id() may be dereferenced only
        // after this succeeded.
        if (auto st = co_await h->core->established(); !st) co_return std::unexpected(st.error());
        h->remote_id = *h->core->peer_id();
        h->alpn = h->core->alpn();
        h->source = h->core->marks.source;
        Connection conn;
        conn.h_ = h;
        co_return conn;
    };
    co_return co_await on_endpoint(h_->ep->core->ex, fn());
}

// --- Endpoint ----------------------------------------------------------------

asio::awaitable<base::Result<Endpoint>> Endpoint::bind(EndpointOptions options) {
    // All URLs are parsed before anything is opened, so a bad one fails the call without sockets
    // or relay sessions to clean up.
    std::vector<RelayUrl> urls;
    for (auto& text : options.relay_urls) {
        auto u = RelayUrl::parse(text);
        if (!u) co_return base::fail(fmt::format("invalid relay URL: {}", text), u.error());
        urls.push_back(*u);
    }
    auto identity = Identity::generate();
    if (!identity) co_return base::fail("could not create the endpoint key", identity.error());
    // The endpoint lives on the caller's runtime thread, so that the caller's
    // own calls on it go through inline.
    auto core = std::make_shared<EndpointCore>(base::runtime_context_here(), std::move(options), *identity);
    if (auto st = core->open_sockets(); !st) co_return base::fail("could not bind the endpoint's sockets", st.error());
    // The sockets are bound but not yet read. Reading and the relays start on the endpoint's
    // thread, which owns both from then on.
    auto fn = [core, urls]() -> asio::awaitable<void> {
        core->start();
        for (auto& u : urls) core->relay_for(u, true);
        core->update_relay_texts();
        co_return;
    };
    co_await on_endpoint(core->ex, fn());
    Endpoint ep;
    ep.h_ = std::make_shared<EndpointHandle>();
    ep.h_->core = core;
    if (core->options.port_mapping)
        for (auto& b : core->bound)
            if (b.address().is_v4()) {
                // Only the IPv4 port gets a mapping. The handle owns the mapper and the core gets
                // a reference for direct_addrs().
                ep.h_->mapper = PortMapper::start(b.port());
                std::lock_guard lock(core->addr_mutex);
                core->mapper = ep.h_->mapper;
            }
    co_return ep;
}

const EndpointId& Endpoint::id() const { return h_->core->identity->id(); }

asio::awaitable<bool> Endpoint::online(std::chrono::milliseconds timeout) const {
    auto fn = [core = h_->core, timeout]() { return core->online(timeout); };
    co_return co_await on_endpoint(h_->core->ex, fn());
}

LocalAddr Endpoint::addr() const {
    auto& core = *h_->core;
    LocalAddr out;
    out.direct_addrs = core.direct_addrs();
    // Taken only now, because direct_addrs() locks the same mutex itself.
    std::lock_guard lock(core.addr_mutex);
    out.relay_urls = core.relay_texts;
    return out;
}

// Needs no hop and no lock: the list is complete before the Endpoint exists and is not changed
// later.
std::vector<SocketAddr> Endpoint::bound_sockets() const { return h_->core->bound; }

asio::awaitable<base::Status> Endpoint::add_relay(std::string url, std::uint16_t) {
    auto u = RelayUrl::parse(url);
    if (!u) co_return base::fail(fmt::format("invalid relay URL: {}", url), u.error());
    auto fn = [core = h_->core, r = *u]() -> asio::awaitable<void> {
        if (core->is_closed()) co_return;
        // Adding a relay that is already there changes nothing, and one so far only dialled
        // becomes advertised.
        core->relay_for(r, true);
        core->update_relay_texts();
        core->relay_state_changed();
    };
    co_await on_endpoint(h_->core->ex, fn());
    co_return base::Status{};
}

asio::awaitable<void> Endpoint::remove_relay(std::string url) {
    auto u = RelayUrl::parse(url);
    // A URL that does not parse cannot name a relay in the lists, so there is nothing to remove.
    if (!u) co_return;
    auto fn = [core = h_->core, key = u->key()]() -> asio::awaitable<void> {
        if (!core->is_closed()) core->remove_relay(key);
        co_return;
    };
    co_await on_endpoint(h_->core->ex, fn());
}

bool Endpoint::is_closed() const { return h_->core->is_closed(); }

asio::awaitable<void> Endpoint::close() {
    // A copy of its own, because the core lets go of its mapper in close(), and the loop below
    // still asks it.
    auto mapper = h_->mapper;
    auto fn = [core = h_->core, mapper]() -> asio::awaitable<void> {
        if (mapper) mapper->stop();
        // Relay sessions are the endpoint's own tasks: they get a moment to
        // say goodbye and end, so that nothing of it is left running.
        auto deadline = detail::Clock::now() + std::chrono::milliseconds(500);
        // One deadline for all relays together: with three of them the wait is still at most about
        // 500 ms.
        for (auto& r : core->close()) co_await r->wait_stopped(deadline);
        // A mapping the router granted goes too; a router that does not
        // answer within the bound lets it lapse at the end of its lease. A
        // mapper still looking for a router holds nothing to wait for: its
        // worker ends by itself (and removes what a late answer granted).
        asio::steady_timer t(core->ex);
        // Looks every 10 ms whether the mapping is gone, for one second at most. Without a mapping
        // the loop ends at once.
        for (auto until = detail::Clock::now() + std::chrono::seconds(1);
             mapper && mapper->current() && detail::Clock::now() < until;) {
            t.expires_after(std::chrono::milliseconds(10));
            co_await t.async_wait(asio::use_awaitable);
        }
    };
    co_await on_endpoint(h_->core->ex, fn());
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
    auto fn = [h = h_]() -> asio::awaitable<std::optional<Incoming>> {
        auto c = co_await h->core->accept();
        // Null comes only from a closed endpoint, so an empty result tells the caller to stop
        // accepting.
        if (!c) co_return std::nullopt;
        Incoming in;
        // From here on the handle governs the connection: dropping the Incoming without a
        // handshake releases it.
        in.h_ = std::make_shared<ConnHandle>();
        in.h_->ep = h;
        in.h_->core = c;
        co_return in;
    };
    co_return co_await on_endpoint(h_->core->ex, fn());
}

asio::awaitable<base::Result<Connection>> Endpoint::connect(EndpointAddr to, std::string alpn) {
    auto fn = [h = h_, to = std::move(to), alpn = std::move(alpn)]() -> asio::awaitable<base::Result<Connection>> {
        auto c = co_await h->core->connect(to, alpn);
        if (!c) co_return std::unexpected(c.error());
        Connection conn;
        conn.h_ = std::make_shared<ConnHandle>();
        conn.h_->ep = h;
        conn.h_->core = *c;
        // The winner is established, so its peer ID is set and can be dereferenced.
        conn.h_->remote_id = *(*c)->peer_id();
        conn.h_->alpn = (*c)->alpn();
        co_return conn;
    };
    co_return co_await on_endpoint(h_->core->ex, fn());
}

}  // namespace quillmere::p2p
