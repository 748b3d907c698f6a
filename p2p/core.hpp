#pragma once
// Internals of the endpoint. An endpoint, its sockets, connections, streams
// and relay clients live on one runtime thread (its executor); everything
// here runs there, except what is marked as safe from any thread.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "p2p/endpoint.hpp"
#include "p2p/hole_punch.hpp"
#include "p2p/identity.hpp"
#include "p2p/relay_wire.hpp"

namespace quillmere::p2p::detail {

using Executor = asio::io_context::executor_type;
using Clock = std::chrono::steady_clock;

// Runs `task` on the endpoint's thread and resumes the caller on its own:
// inline when the caller already runs there, else one hop there and back.
// The task is an awaitable, not a closure: g++ 12 miscompiles closures handed
// to co_spawn or to a coroutine by value, so callers keep the closure local.
template <class T>
asio::awaitable<T> on_endpoint(const Executor& ex, asio::awaitable<T> task) {
    if (ex.running_in_this_thread()) co_return co_await std::move(task);
    co_return co_await asio::co_spawn(ex, std::move(task), asio::use_awaitable);
}

// Wakes every coroutine waiting on it; waiters re-check their condition, so a
// spurious wake-up is harmless. One timer serves every wait on it.
class Notifier {
public:
    // False once `deadline` has passed.
    asio::awaitable<bool> wait(Clock::time_point deadline = Clock::time_point::max());
    void notify();

private:
    std::optional<asio::steady_timer> timer_;
    std::size_t waiters_ = 0;
};

class RelayClient;
class EndpointCore;
class ConnCore;
class DirectPath;

// Length of every connection id this endpoint issues; short-header packets
// carry no length, so demultiplexing relies on it.
inline constexpr std::size_t cid_len = 18;

// Unacknowledged bytes a stream may hold before write_all waits; a waiting
// writer wakes once half of it is acknowledged. The cap follows the path: a
// lost packet holds back every byte sent after it until its retransmission is
// acknowledged, some two round trips later, so a long lossy path needs a few
// congestion windows of buffer to stay full. It starts at the floor, grows
// with the congestion window up to the bound and never shrinks.
inline constexpr std::uint64_t send_buffer_floor = 4 << 20;
inline constexpr std::uint64_t send_buffer_bound = 32 << 20;
inline constexpr std::uint64_t send_buffer_cwnds = 4;
// A waiting reader is woken once this much (or all it asked for) is there,
// so that bulk reads do not wake per packet.
inline constexpr std::size_t read_wake_bytes = 128 * 1024;

// A flow-control window that grows with the path: to eight times (quic.cpp's
// window_gain) what the reader takes per round trip, up to its bound. A lost packet stops the
// reader until its repair comes, a round trip and more later, while the
// sender goes on; a window of one round trip's bytes would hold it back.
struct WindowTuner {
    std::uint64_t window = 0;  // credit beyond what was read
    std::uint64_t bound = 0;
    std::uint64_t taken = 0;   // read since `since`
    std::uint64_t since = 0;   // a QUIC time stamp; 0 before the first read
    // The credit to grant beyond the `n` bytes just read, at time `now`.
    std::uint64_t on_read(std::uint64_t n, std::uint64_t now, std::uint64_t rtt);
};

// A stream's two halves, owned by its connection. Send bytes stay buffered
// until acknowledged, since the QUIC stack does not copy them.
struct StreamCore {
    explicit StreamCore(std::int64_t stream_id) : id(stream_id) {}
    std::int64_t id;

    // Unacknowledged bytes from chunks_base on. A chunk never grows past the
    // capacity it was made with, so bytes handed to the QUIC stack never move.
    std::deque<base::Bytes> chunks;
    std::uint64_t chunks_base = 0;
    std::uint64_t queued = 0;  // every byte given to write_all
    std::uint64_t sent = 0;    // handed to the QUIC stack
    std::uint64_t acked = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    bool blocked = false;  // flow control, until the peer extends
    std::optional<base::Error> send_error;
    Notifier send_space;

    // Small writes from other threads wait here, safe from any thread, and
    // move into the stream with one hop per batch: a writer of small pieces
    // does not wait a round trip to the endpoint's thread for each one.
    std::mutex stage_mutex;
    base::Bytes staged;         // under stage_mutex
    // Written under stage_mutex; read without it by the endpoint's own
    // writes, which need the lock only when something is staged.
    std::atomic<bool> drain_posted{false};
    base::Bytes drain_buf;      // on the endpoint's thread: swapped with staged
    // Set once the send side is finished or failed: writes from other threads
    // then take the hop and get the stream's own answer.
    std::atomic<bool> no_staging{false};
    std::atomic<std::uint64_t> unacked{0};  // queued - acked, for writers on other threads
    void note_buffered() { unacked.store(queued - acked, std::memory_order_relaxed); }

    base::Bytes rbuf;
    std::size_t rpos = 0;
    std::size_t want = 0;       // bytes the waiting reader needs before it wakes
    bool wake_pending = false;  // woken after the current read batch
    bool recv_fin = false;
    std::optional<base::Error> recv_error;
    Notifier readable;

    WindowTuner rx_window;  // set on the first read

    std::size_t readable_bytes() const { return rbuf.size() - rpos; }
    std::uint64_t unsent() const { return queued - sent; }
    bool has_unsent() const { return sent < queued || (fin_requested && !fin_sent); }
    void append(std::span<const std::uint8_t> data);
};

// Where a connection's packets go: a UDP socket address or a relay. A
// connection has one route at a time; moving a relayed connection to a direct
// path (once one is found) means validating that path and swapping the route.
struct Route {
    bool relayed = false;
    SocketAddr udp;
    std::shared_ptr<RelayClient> relay;
    EndpointId relay_peer;
};

// The attempts of one connect(), one per path. The first to complete its
// handshake wins; the others stop before sending their last handshake flight,
// so that the peer completes only one of them.
struct Race {
    Notifier progress;
    const ConnCore* winner = nullptr;
};

class ConnCore : public std::enable_shared_from_this<ConnCore> {
    friend class DirectPath;

public:
    enum class State { handshaking, established, closed };

    ConnCore(std::shared_ptr<EndpointCore> ep, bool server);
    ~ConnCore();
    ConnCore(const ConnCore&) = delete;
    ConnCore& operator=(const ConnCore&) = delete;

    // Client side: starts the handshake on the route.
    base::Status start_client(const Route& route, const EndpointId& expected, const std::string& alpn);
    // Server side: from the first Initial packet.
    // `odcid` when the client came back with a valid Retry token: its address
    // is proven and the handshake gets the full time.
    base::Status start_server(const Route& route, const ngtcp2_pkt_hd& hd, const ngtcp2_path& path,
                              const ngtcp2_cid* odcid);

    // One datagram that arrived on `path` (already demultiplexed to this connection).
    void on_packet(const ngtcp2_path& path, std::span<const std::uint8_t> data);
    // Sends what the QUIC stack has to send and re-arms the timer.
    void flush();
    // Sends CONNECTION_CLOSE and drops the connection.
    void close_local(std::uint64_t app_code, std::string_view reason, base::Error why);
    // The user let go of every handle: close once everything sent is acknowledged.
    void release();

    // The operations behind the public stream handles.
    base::Result<std::shared_ptr<StreamCore>> open_stream();
    asio::awaitable<base::Result<std::shared_ptr<StreamCore>>> accept_stream();
    asio::awaitable<base::Status> write(std::shared_ptr<StreamCore> s, std::span<const std::uint8_t> data);
    // On the endpoint's thread: the whole write at once if it fits and the
    // stream is open; false leaves it to write(), which waits or fails.
    bool write_now(StreamCore& s, std::span<const std::uint8_t> data);
    // Safe from any thread: queues a small write for the endpoint's thread;
    // false when the write must go there itself (large, no room, stream done).
    bool stage(const std::shared_ptr<StreamCore>& s, std::span<const std::uint8_t> data);
    base::Status finish(StreamCore& s);
    asio::awaitable<base::Result<std::optional<base::Bytes>>> read_exact(std::shared_ptr<StreamCore> s,
                                                                         std::size_t n);
    // Until the handshake ends: the connection, or why it failed.
    asio::awaitable<base::Status> established();

    State state() const { return state_; }
    // Each stream's send buffer cap now; safe from any thread.
    std::uint64_t send_cap() const { return send_cap_.load(std::memory_order_relaxed); }
    base::Error error() const { return error_.value_or(base::Error("connection closed")); }
    const std::optional<EndpointId>& peer_id() const { return peer_id_; }
    const std::string& alpn() const { return alpn_; }
    // The route it was made on; for a relayed one, the relay stays its fallback.
    const Route& route() const { return route_; }
    // Whether the current path runs through the relay; safe from any thread.
    bool relayed_now() const { return relayed_now_.load(std::memory_order_relaxed); }
    // Queues a message on this side's control stream (opened on first use).
    void send_control(base::Bytes message);
    DirectPath* direct_path() const { return direct_.get(); }
    // Joins or leaves a connect() race.
    void set_race(std::shared_ptr<Race> race) { race_ = std::move(race); }

    // Bookkeeping that belongs to the endpoint.
    struct EndpointMarks {
        bool touched = false;          // got packets in the current read batch
        bool queued_incoming = false;  // in the endpoint's accept queue
        bool counted_pending = false;  // holds a place in pending_incoming
        bool validated = false;        // came back with a Retry token (or via a relay)
        bool counted_established = false;
        std::string source;            // IP address, or the relay's sender id
    } marks;
    // Gives back its place among the endpoint's pending incoming connections.
    void uncount();

    // Called by the TLS layer during the handshake.
    bool is_server() const { return server_; }
    const std::optional<EndpointId>& expected_peer() const { return expected_peer_; }
    void peer_proven(const EndpointId& id) { peer_id_ = id; }
    void auth_failed() { auth_failed_ = true; }
    EndpointCore& endpoint() { return *ep_; }
    ngtcp2_conn* quic() const { return conn_; }

private:
    base::Status make_path(const Route& route);
    void send_datagram(const ngtcp2_path& path, std::span<const std::uint8_t> data);
    void handle_error(int rv);
    void close_with(const ngtcp2_connection_close_error& ccerr, base::Error why);
    void schedule_flush();
    void schedule_write_flush();
    void write_flush_turn();
    std::uint64_t unsent_bytes() const;
    void arm_timer();
    void on_timer();
    void wake_readers();
    void notify_change();
    void finish_close(base::Error why);
    void maybe_finish_release();
    void register_cid(const ngtcp2_cid& cid);
    void consumed(StreamCore& s, std::size_t n);
    void size_send_buffers(const ngtcp2_conn_stat& st);
    ngtcp2_tstamp pace_from(ngtcp2_tstamp ts, std::size_t sent, const ngtcp2_conn_stat& st);
    void drain_staged(StreamCore& s);
    void fill_callbacks(ngtcp2_callbacks& cb);
    void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p);

    static int on_handshake_completed(ngtcp2_conn*, void* user);
    static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t offset,
                                   const std::uint8_t* data, std::size_t len, void* user, void* stream_user);
    static int on_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* user,
                        void* stream_user);
    static int on_stream_open(ngtcp2_conn*, std::int64_t sid, void* user);
    static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* user,
                               void* stream_user);
    static int on_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t final_size, std::uint64_t code,
                               void* user, void* stream_user);
    static int on_stop_sending(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* user, void* stream_user);
    static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t max, void* user,
                                         void* stream_user);
    static int on_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user);
    static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
    static int on_path_validation(ngtcp2_conn*, std::uint32_t flags, const ngtcp2_path* path,
                                  ngtcp2_path_validation_result res, void* user);
    // Hole punching hooks: started once established, control data handed over.
    void direct_path_turn();

    std::shared_ptr<EndpointCore> ep_;
    bool server_;
    State state_ = State::handshaking;
    std::optional<base::Error> error_;
    Notifier changed_;
    std::shared_ptr<Race> race_;  // set while a connect() races several attempts
    std::optional<EndpointId> expected_peer_;
    std::optional<EndpointId> peer_id_;
    std::string alpn_;
    Route route_;
    std::map<std::int64_t, std::shared_ptr<StreamCore>> streams_;
    std::deque<std::shared_ptr<StreamCore>> incoming_streams_;
    bool readers_pending_ = false;  // some stream has wake_pending set
    bool released_ = false;

    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    std::vector<std::string> cids_;  // registered with the endpoint

    sockaddr_storage local_sa_{}, remote_sa_{};
    socklen_t local_len_ = 0, remote_len_ = 0;
    asio::steady_timer timer_;
    // The timer is moved only when the expiry comes earlier; a later expiry
    // is found when it fires. Re-arming after every packet costs a wake-up.
    ngtcp2_tstamp armed_ = UINT64_MAX;
    std::uint64_t timer_gen_ = 0;
    bool flush_scheduled_ = false;
    bool write_flush_scheduled_ = false;
    unsigned write_flush_rounds_ = 0;
    std::uint64_t write_flush_mark_ = 0;
    // When the pacer lets the next send go, while a send waits for it; and
    // the time owed for wake-ups after that (see pace_from).
    ngtcp2_tstamp pace_next_ = UINT64_MAX;
    ngtcp2_duration pace_owed_ = 0;
    std::array<std::uint8_t, 1500> pkt_{};
    bool auth_failed_ = false;
    bool grace_started_ = false;

    std::atomic<bool> relayed_now_{false};
    WindowTuner rx_window_;  // the connection's, over all streams
    std::atomic<std::uint64_t> send_cap_{send_buffer_floor};
    std::unique_ptr<DirectPath> direct_;
    bool direct_start_pending_ = false;
    // After a direct path failed: every packet goes through the relay,
    // wherever the QUIC stack addresses it (it may take a while to follow).
    bool relay_only_ = false;
    // The one unidirectional stream each way that carries hole punching.
    std::shared_ptr<StreamCore> control_tx_;
    std::int64_t control_rx_id_ = -1;
    bool control_rx_pending_ = false;
};

ngtcp2_tstamp now_ts();

// TLS for one QUIC connection (tls.cpp): a GnuTLS session with the endpoint's
// certificate, the peer's certificate required and pinned, ALPN enforced.
base::Result<gnutls_session_t> make_tls_session(ConnCore& conn, ngtcp2_crypto_conn_ref& ref,
                                                const std::vector<std::string>& alpns);
// Why a handshake that ended in a TLS alert failed, in words.
std::string tls_failure(std::uint8_t alert, bool auth_failed);

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
public:
    EndpointCore(asio::io_context& io, EndpointOptions options, std::shared_ptr<Identity> identity);

    base::Status open_sockets();
    void start();
    // Returns the relay clients it stopped, for the caller to wait on.
    std::vector<std::shared_ptr<RelayClient>> close();
    // Safe from any thread.
    bool is_closed() const { return closed_.load(std::memory_order_acquire); }

    // A datagram from the network or a relay; `path` names where it came from.
    void on_datagram(const ngtcp2_path& path, const Route& route, std::span<const std::uint8_t> data);
    void flush_touched();
    void send_udp(const SocketAddr& to, std::span<const std::uint8_t> data);
    // Datagrams written in place and sent together with one sendmmsg: the
    // syscall per packet is a large part of the cost of a bulk transfer.
    std::uint8_t* tx_slot(bool v6);
    void tx_commit(bool v6, const ngtcp2_addr& to, std::size_t len);
    void tx_flush();
    // The socket address connections of that family send from.
    std::span<const std::uint8_t> local_sockaddr(bool v6) const;
    bool has_socket(bool v6) const { return v6 ? sock6_.has_value() : sock4_.has_value(); }
    // Local interfaces, the addresses the relays see and the router's mapping,
    // each with our port; safe from any thread.
    std::vector<SocketAddr> direct_addrs() const;
    // A hole punching probe, with `ttl` (0: the socket's own).
    void send_probe(const SocketAddr& to, std::span<const std::uint8_t> data, int ttl);
    void register_tag(const punch::Tag& tag, const std::shared_ptr<ConnCore>& c) { by_tag_[tag] = c; }
    void unregister_tag(const punch::Tag& tag) { by_tag_.erase(tag); }

    void register_cid(const std::string& cid, const std::shared_ptr<ConnCore>& c);
    void unregister_cid(const std::string& cid);
    void forget(ConnCore* c);
    // A pending incoming connection finished its handshake or left.
    void pending_done(const ConnCore& c);
    // An incoming connection completed its handshake: false when its peer, or
    // the endpoint, already holds as many as it may.
    bool admit_established(ConnCore& c);
    void established_done(const ConnCore& c);

    std::shared_ptr<RelayClient> relay_for(const RelayUrl& url, bool advertised);
    void remove_relay(const std::string& key);
    // Stops the relays dialled for a peer that no attempt or connection uses.
    void release_dialed();
    bool online_now() const;
    void relay_state_changed();
    void update_relay_texts();

    // The endpoint's operations, on its thread.
    asio::awaitable<bool> online(std::chrono::milliseconds timeout);
    asio::awaitable<std::shared_ptr<ConnCore>> accept();
    asio::awaitable<base::Result<std::shared_ptr<ConnCore>>> connect(const EndpointAddr& to, const std::string& alpn);

    Executor ex;
    const EndpointOptions options;
    const std::shared_ptr<Identity> identity;
    // Written once at bind, read from any thread afterwards.
    std::vector<SocketAddr> bound;

    // Read from any thread by addr().
    mutable std::mutex addr_mutex;
    std::vector<std::string> relay_texts;
    std::vector<asio::ip::address> observed_ips;  // as the relays see us
    std::shared_ptr<PortMapper> mapper;
    DatagramCounts datagrams;

private:
    static void read_loop(std::shared_ptr<EndpointCore> self, bool v6);
    static constexpr std::size_t tx_batch = 64;
    static constexpr std::size_t tx_slot_size = 1500;
    struct TxBatch {
        std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(tx_batch * tx_slot_size);
        std::array<mmsghdr, tx_batch> msgs{};
        std::array<iovec, tx_batch> iov{};
        std::array<sockaddr_storage, tx_batch> to{};
        std::array<socklen_t, tx_batch> to_len{};
        // One UDP_SEGMENT control message per outgoing message.
        std::array<std::array<std::uint8_t, 32>, tx_batch> ctrl{};
        std::size_t n = 0;
        // The kernel splits a run of equal packets to one address into
        // datagrams itself (segmentation offload), which costs one pass
        // through the stack instead of one per packet. Off once it fails.
        bool gso = false;
    };
    void tx_send(bool v6);
    std::size_t tx_group(TxBatch& b, std::size_t from) const;

    std::atomic<bool> closed_{false};
    bool closing_ = false;
    std::optional<asio::ip::udp::socket> sock4_, sock6_;
    // The socket takes coalesced datagrams (receive offload): one read may
    // hold many datagrams of one size.
    bool gro4_ = false, gro6_ = false;
    sockaddr_storage local4_{}, local6_{};
    socklen_t local4_len_ = 0, local6_len_ = 0;

    // Looked up by string_view per packet, without building a key.
    struct CidHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view v) const noexcept { return std::hash<std::string_view>{}(v); }
    };
    std::unordered_map<std::string, std::weak_ptr<ConnCore>, CidHash, std::equal_to<>> by_cid_;
    std::map<punch::Tag, std::weak_ptr<ConnCore>> by_tag_;
    std::set<std::shared_ptr<ConnCore>> conns_;
    std::deque<std::shared_ptr<ConnCore>> incoming_;
    // Incoming connections still handshaking or waiting in the accept queue:
    // in all, those whose address is not proven, and per source.
    std::size_t pending_incoming_ = 0;
    std::size_t unvalidated_ = 0;
    std::map<std::string, std::size_t, std::less<>> pending_from_, unvalidated_from_;
    std::size_t established_incoming_ = 0;
    std::map<EndpointId, std::size_t> established_from_;
    // Keys the Retry tokens of this endpoint; fresh per bind.
    std::array<std::uint8_t, 32> retry_secret_{};
    void send_retry(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, const SocketAddr& to);
    Notifier incoming_ready_;
    Notifier online_changed_;
    std::vector<std::shared_ptr<ConnCore>> touched_;

    std::vector<std::shared_ptr<RelayClient>> relays_;  // advertised, home first
    std::vector<std::shared_ptr<RelayClient>> dialed_;  // reached for a peer only

    TxBatch tx4_, tx6_;
    std::vector<std::uint8_t> rxbuf_ = std::vector<std::uint8_t>(65536);
};

// One WebSocket connection to a relay server, reconnecting while wanted.
class RelayClient : public std::enable_shared_from_this<RelayClient> {
public:
    RelayClient(std::shared_ptr<EndpointCore> ep, RelayUrl url);
    void start();
    void stop();
    // After stop(): true once the session has ended, false at the deadline.
    asio::awaitable<bool> wait_stopped(Clock::time_point deadline);
    // Queues one datagram for `to`; dropped when the queue is full.
    void send(const EndpointId& to, std::span<const std::uint8_t> datagram);
    bool connected() const { return connected_; }
    const RelayUrl& url() const { return url_; }
    // Where the relay sees this endpoint come from, while connected.
    const std::optional<asio::ip::address>& observed() const { return observed_; }
    // Local and remote addresses that stand for this relay in QUIC paths.
    static void fake_path(sockaddr_storage& local, socklen_t& llen, sockaddr_storage& remote, socklen_t& rlen);
    // True for the remote address of that path.
    static bool is_relay_addr(const ngtcp2_addr& a);

private:
    asio::awaitable<void> run();
    asio::awaitable<base::Status> session();
    template <class Ws>
    asio::awaitable<base::Status> serve(Ws& ws);

    std::shared_ptr<EndpointCore> ep_;
    RelayUrl url_;
    bool stopped_ = false;
    bool finished_ = false;
    Notifier finished_changed_;
    bool connected_ = false;
    std::optional<asio::ip::address> observed_;
    // Datagrams queued one after another for one peer are written straight
    // into a shared message, without a copy or allocation of their own.
    struct Outgoing {
        EndpointId to;
        relay_wire::Batch message;
        std::size_t bytes = 0;
        std::size_t datagrams = 0;
    };
    std::deque<Outgoing> queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t queued_datagrams_ = 0;
    Notifier wake_;
    std::function<void()> cancel_;
};

}  // namespace quillmere::p2p::detail
