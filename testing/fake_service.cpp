#include "testing/fake_service.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/encoding.hpp"

namespace quillmere::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace json = base::json;

namespace {

enum class Mode { Normal, Status, LookupBody, Hang };

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = base::hex_digit_value(s[i + 1]), lo = base::hex_digit_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::vector<std::string_view> split_path(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::vector<std::string_view> parts;
    while (!target.empty()) {
        if (target.front() == '/') {
            target.remove_prefix(1);
            continue;
        }
        auto end = target.find('/');
        parts.push_back(target.substr(0, end));
        target = end == std::string_view::npos ? std::string_view{} : target.substr(end);
    }
    return parts;
}

struct Reply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k == name) return v;
    }
    return std::nullopt;
}

struct FakeService::Impl {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    // Read once before the service thread starts: the acceptor is that thread's.
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mu;
    std::vector<RecordedRequest> log;
    std::map<std::string, DirectoryEntry> rooms;
    Mode mode = Mode::Normal;
    unsigned status = 500;
    std::string lookup_body;

    Reply route(const RecordedRequest& req) {
        std::lock_guard lock(mu);
        if (mode == Mode::Status) return {status, "fake service failure", "text/plain"};
        auto parts = split_path(req.target);
        bool rooms_path = parts.size() >= 2 && parts[0] == "v1" && parts[1] == "rooms";
        if (rooms_path && parts.size() == 2 && req.method == "POST") return register_room(req.body);
        if (rooms_path && parts.size() == 3) {
            std::string code = percent_decode(parts[2]);
            if (req.method == "GET") return look_up(code);
            if (req.method == "DELETE") {
                bool had = rooms.erase(code) > 0;
                return {had ? 200u : 404u, "{}"};
            }
        }
        if (rooms_path && parts.size() == 4 && parts[3] == "lock" && req.method == "POST") {
            auto it = rooms.find(percent_decode(parts[2]));
            if (it == rooms.end()) return {404, R"({"error":"room not found"})"};
            it->second.locked = true;
            return {200, "{}"};
        }
        return {404, R"({"error":"no such endpoint"})"};
    }

    Reply register_room(const std::string& body) {
        auto v = json::parse(body);
        const json::Value* id = v && v->is_object() ? v->find("room_id") : nullptr;
        if (!id || !id->is_string()) return {400, R"({"error":"card without room_id"})"};
        rooms[id->as_string()] = DirectoryEntry{*v, false};
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key("room_id");
        w.string(id->as_string());
        w.end_object();
        return {200, out};
    }

    Reply look_up(const std::string& code) {
        auto it = rooms.find(code);
        if (it == rooms.end()) return {404, R"({"error":"room not found"})"};
        if (mode == Mode::LookupBody) return {200, lookup_body};
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key("card");
        w.value(it->second.card);
        w.key("locked");
        w.boolean(it->second.locked);
        w.end_object();
        return {200, out};
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            auto [ec, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            RecordedRequest rec;
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            for (const auto& f : req) rec.headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
            rec.body = req.body();
            bool hanging;
            {
                std::lock_guard lock(mu);
                log.push_back(rec);
                hanging = mode == Mode::Hang;
            }
            if (hanging) {
                // Keep the connection open and silent until the service stops.
                asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
                co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
                co_return;
            }
            Reply reply = route(rec);
            http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
            res.set(http::field::content_type, reply.content_type);
            res.keep_alive(req.keep_alive());
            res.body() = std::move(reply.body);
            res.prepare_payload();
            auto [wec, wn] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
            if (wec || !res.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<FakeService>> FakeService::start(std::uint16_t port) {
    auto impl = std::make_unique<Impl>();
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    impl->acceptor.open(ep.protocol(), ec);
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(ep, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
    if (ec) return base::fail("fake service: cannot listen on 127.0.0.1", base::Error(ec.message()));
    asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<FakeService>(new FakeService(std::move(impl)));
}

FakeService::~FakeService() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeService::port() const { return impl_->port; }

std::string FakeService::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

void FakeService::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->log.clear();
}

void FakeService::put_room(std::string code, base::json::Value card, bool locked) {
    std::lock_guard lock(impl_->mu);
    impl_->rooms[std::move(code)] = DirectoryEntry{std::move(card), locked};
}

std::optional<DirectoryEntry> FakeService::room(const std::string& code) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->rooms.find(code);
    if (it == impl_->rooms.end()) return std::nullopt;
    return it->second;
}

void FakeService::fail_with_status(unsigned status) {
    std::lock_guard lock(impl_->mu);
    impl_->mode = Mode::Status;
    impl_->status = status;
}

void FakeService::answer_lookups_with(std::string raw_body) {
    std::lock_guard lock(impl_->mu);
    impl_->mode = Mode::LookupBody;
    impl_->lookup_body = std::move(raw_body);
}

void FakeService::hang() {
    std::lock_guard lock(impl_->mu);
    impl_->mode = Mode::Hang;
}

void FakeService::reset() {
    std::lock_guard lock(impl_->mu);
    impl_->mode = Mode::Normal;
}

}  // namespace quillmere::testing
