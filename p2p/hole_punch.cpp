/*
 * Builds and reads the bytes two endpoints exchange while opening a direct path, and times their
 * probes. A hello is a tag followed by a candidate list; next_control cuts framed messages off the
 * front of a byte buffer that the caller keeps filling. ProbeSchedule does no I/O and reads no
 * clock: the caller passes the time in, sends what due returns, and learns from next_due when to
 * ask again. A probe counts as sent once due has returned it.
 */
#include "p2p/hole_punch.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quillmere::p2p::punch {
namespace {

namespace ip = boost::asio::ip;

bool unicast(const ip::address& a) {
    if (a.is_unspecified() || a.is_multicast()) return false;
    if (a.is_v4()) return a.to_v4() != ip::address_v4::broadcast();
    return true;
}

}  // namespace

base::Bytes encode_candidates(std::span<const SocketAddr> candidates) {
    // Candidates beyond the limit are dropped from the end without an error, so the caller's order
    // decides which ones survive.
    auto list = candidates.first(std::min(candidates.size(), max_candidates));
    base::Bytes out;
    // 19 is the larger entry: one family byte, 16 address bytes and two port bytes. An IPv4 entry
    // takes 7.
    out.reserve(1 + list.size() * 19);
    out.push_back(static_cast<std::uint8_t>(list.size()));
    for (auto& c : list) {
        auto a = c.address();
        if (a.is_v4()) {
            out.push_back(4);
            auto b = a.to_v4().to_bytes();
            out.insert(out.end(), b.begin(), b.end());
        } else {
            out.push_back(6);
            auto b = a.to_v6().to_bytes();
            out.insert(out.end(), b.begin(), b.end());
        }
        out.push_back(static_cast<std::uint8_t>(c.port() >> 8));
        out.push_back(static_cast<std::uint8_t>(c.port() & 0xff));
    }
    return out;
}

// One bad entry rejects the whole list. A single zero byte is a valid, empty list, while no bytes
// at all is an error.
base::Result<std::vector<SocketAddr>> decode_candidates(std::span<const std::uint8_t> m) {
    if (m.empty()) return base::fail("candidate list is empty");
    std::size_t count = m[0];
    if (count > max_candidates) return base::fail(fmt::format("too many candidates: {}", count));
    std::vector<SocketAddr> out;
    std::size_t pos = 1;
    for (std::size_t i = 0; i < count; ++i) {
        if (pos >= m.size()) return base::fail("candidate list truncated");
        std::uint8_t family = m[pos++];
        std::size_t len = family == 4 ? 4 : family == 6 ? 16 : 0;
        if (len == 0) return base::fail(fmt::format("unknown address family {}", family));
        // pos is at most m.size() here, so the subtraction cannot wrap; the extra 2 covers the
        // port, which keeps the reads below in bounds.
        if (m.size() - pos < len + 2) return base::fail("candidate list truncated");
        ip::address a;
        if (len == 4) {
            ip::address_v4::bytes_type b;
            std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(pos), 4, b.begin());
            a = ip::address_v4(b);
        } else {
            ip::address_v6::bytes_type b;
            std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(pos), 16, b.begin());
            a = ip::address_v6(b);
        }
        pos += len;
        auto port = static_cast<std::uint16_t>((m[pos] << 8) | m[pos + 1]);
        pos += 2;
        out.emplace_back(a, port);
    }
    if (pos != m.size()) return base::fail("bytes after the candidate list");
    return out;
}

std::vector<SocketAddr> probe_targets(std::span<const SocketAddr> theirs, bool have_v4, bool have_v6) {
    std::vector<SocketAddr> out;
    for (auto& c : theirs) {
        auto a = c.address();
        if (c.port() == 0 || !unicast(a)) continue;
        if (a.is_v4() ? !have_v4 : (!have_v6 || a.to_v6().is_link_local())) continue;
        if (std::find(out.begin(), out.end(), c) != out.end()) continue;
        out.push_back(c);
        // The limit counts accepted targets, so skipped or repeated candidates do not use it up.
        if (out.size() == max_candidates) break;
    }
    return out;
}

Probe make_probe(const Tag& to) {
    Probe p{0, 'Q', 'M', 'P'};
    std::copy(to.begin(), to.end(), p.begin() + 4);
    return p;
}

std::optional<Tag> parse_probe(std::span<const std::uint8_t> d) {
    if (d.size() != probe_size || d[0] != 0 || d[1] != 'Q' || d[2] != 'M' || d[3] != 'P') return std::nullopt;
    Tag t;
    std::copy_n(d.begin() + 4, tag_size, t.begin());
    return t;
}

// The length field has 16 bits and next_control refuses bodies above max_control_body, so callers
// must stay within that.
base::Bytes control_message(Control type, std::span<const std::uint8_t> body) {
    base::Bytes out;
    out.reserve(3 + body.size());
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size() & 0xff));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// While a message is incomplete, buf is left as it was, so the caller can append and call again.
// Since buf may hold several messages, call until nullopt comes back.
base::Result<std::optional<ControlMessage>> next_control(base::Bytes& buf) {
    if (buf.size() < 3) return std::optional<ControlMessage>();
    std::size_t len = (std::size_t(buf[1]) << 8) | buf[2];
    // Checked before the body has arrived, so an oversized length fails at once instead of letting
    // buf grow. Bytes 0x02 0x01 give 513, one too many.
    if (len > max_control_body) return base::fail(fmt::format("control message too long: {} bytes", len));
    if (buf.size() < 3 + len) return std::optional<ControlMessage>();
    ControlMessage m{buf[0], base::Bytes(buf.begin() + 3, buf.begin() + 3 + static_cast<std::ptrdiff_t>(len))};
    buf.erase(buf.begin(), buf.begin() + 3 + static_cast<std::ptrdiff_t>(len));
    return std::optional<ControlMessage>(std::move(m));
}

base::Bytes encode_hello(const Hello& h) {
    base::Bytes out(h.tag.begin(), h.tag.end());
    auto list = encode_candidates(h.candidates);
    out.insert(out.end(), list.begin(), list.end());
    return out;
}

base::Result<Hello> decode_hello(std::span<const std::uint8_t> body) {
    if (body.size() < tag_size) return base::fail("hello too short");
    Hello h;
    std::copy_n(body.begin(), tag_size, h.tag.begin());
    auto list = decode_candidates(body.subspan(tag_size));
    if (!list) return std::unexpected(list.error());
    h.candidates = std::move(*list);
    return h;
}

ProbeSchedule::ProbeSchedule(std::vector<SocketAddr> targets, Clock::time_point start, ScheduleOptions options)
    : options_(options) {
    for (auto& t : targets) targets_.push_back({t, 0, 0, start});
}

// With the defaults and a start at 0 ms, polled on time, opening probes fall due at 0, 50 and 100.
// If the peer opens at 120, full probes run from 150 to 350 in steps of 50; if it opens at 400,
// they start at 400.
std::vector<ProbeSchedule::Probe> ProbeSchedule::due(Clock::time_point now) {
    std::vector<Probe> out;
    for (auto& t : targets_) {
        if (t.next > now) continue;
        if (t.sent_open < options_.open_probes) {
            ++t.sent_open;
            out.push_back({t.to, options_.open_ttl});
        } else if (peer_opened_ && t.sent_full < options_.full_probes) {
            ++t.sent_full;
            out.push_back({t.to, 0});
        } else {
            // Leaves next alone, so waiting for the peer adds no further delay.
            continue;
        }
        t.next = now + options_.spacing;
    }
    return out;
}

std::optional<Clock::time_point> ProbeSchedule::next_due() const {
    std::optional<Clock::time_point> best;
    for (auto& t : targets_) {
        // Must match the conditions in due; otherwise the caller would wake for nothing or miss a
        // probe.
        bool pending = t.sent_open < options_.open_probes || (peer_opened_ && t.sent_full < options_.full_probes);
        if (pending && (!best || t.next < *best)) best = t.next;
    }
    return best;
}

bool ProbeSchedule::opened() const {
    // Equality is enough because due stops counting at the limit. Without targets this is true
    // from the start, and so is done.
    return std::all_of(targets_.begin(), targets_.end(), [&](auto& t) { return t.sent_open == options_.open_probes; });
}

void ProbeSchedule::peer_opened(Clock::time_point now) {
    // A repeated call must not push overdue probes back.
    if (peer_opened_) return;
    peer_opened_ = true;
    // Full probes start now, still a spacing after our last opening probe.
    for (auto& t : targets_) t.next = std::max(t.next, now);
}

bool ProbeSchedule::done() const {
    return std::all_of(targets_.begin(), targets_.end(), [&](auto& t) {
        return t.sent_open == options_.open_probes && t.sent_full == options_.full_probes;
    });
}

}  // namespace quillmere::p2p::punch
