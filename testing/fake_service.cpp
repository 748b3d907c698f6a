/*
 * Runs a small HTTP or HTTPS server on the loopback interface that plays the online service for
 * tests: a room directory, accounts, a version endpoint and installer downloads. start() binds the
 * port and runs one io_context on a background thread, where each connection is a coroutine that
 * records a request, has route() choose a Reply and writes it. The public methods are called from
 * the test's thread and change the same state, so both sides take the mutex in Impl. Destroying
 * the service stops the io_context and joins the thread.
 */
#include "testing/fake_service.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "testing/test_ca.hpp"

namespace quillmere::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace json = base::json;

namespace {

// One mode holds at a time, so setting another replaces it. Status fails every routed request,
// LookupBody alters only lookups of known rooms, and Hang leaves requests unanswered.
enum class Mode { Normal, Status, LookupBody, Hang };

std::string lower(std::string s) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must exist: "%41" has size 3, so at i = 0 the test is 2 < 3 and the result
        // is 4 * 16 + 1 = 65, the letter A. A cut-off or non-hex escape is copied as it stands,
        // and a plus sign is not turned into a space.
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

// Without a question mark find() gives npos, and substr() then returns the whole target.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Empty parts are dropped, so "/v1//rooms/" gives v1 and rooms. The parts are views into the
// target and are still percent-encoded, so the request must outlive them and a room code has to be
// decoded after the split.
std::vector<std::string_view> split_path(std::string_view target) {
    target = path_of(target);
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
    // The defaults let a route return {200, body} for JSON, or a bare Reply that is then marked as
    // the installer.
    Reply(unsigned s = 200, std::string b = {}, std::string type = "application/json")
        : status(s), body(std::move(b)), content_type(std::move(type)) {}

    unsigned status;
    std::string body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    // Answered by the installer writer instead.
    bool installer = false;
};

Reply error_reply(unsigned status, std::string_view message) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("error");
    w.string(message);
    w.end_object();
    return {status, std::move(out)};
}

void write_user(json::Writer& w, const FakeAccount& a) {
    w.begin_object();
    w.key("id");
    w.string(a.id);
    w.key("email");
    w.string(a.email);
    w.key("display_name");
    w.string(a.display_name);
    w.end_object();
}

std::string user_reply(const FakeAccount& a) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("user");
    write_user(w, a);
    w.end_object();
    return out;
}

std::string session_reply(const std::string& token, const FakeAccount& a) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("token");
    w.string(token);
    w.key("user");
    write_user(w, a);
    w.end_object();
    return out;
}

// Returns null for a missing key, a non-string value or a v that is not an object. The pointer
// leads into v, so v must stay alive while it is used.
const std::string* string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.is_object() ? v.find(key) : nullptr;
    return m && m->is_string() ? &m->as_string() : nullptr;
}

}  // namespace

// The comparison is exact and serve() stores names in lower case, so ask for "authorization", not
// "Authorization". With repeated headers the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k == name) return v;
    }
    return std::nullopt;
}

struct FakeService::Impl {
    // The hint of 1 tells Asio that a single thread runs this context, which is what start() sets
    // up.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    // Set only for HTTPS; accept_loop() and base_url() take its presence as the switch between the
    // two protocols.
    std::optional<ssl::context> tls;
    // Read once before the service thread starts: the acceptor is that thread's.
    std::uint16_t port = 0;
    std::thread thread;

    // Guards the members below it. It is not recursive, so code that runs under it, such as the
    // route functions, must not lock again.
    mutable std::mutex mu;
    std::vector<RecordedRequest> log;
    std::map<std::string, DirectoryEntry> rooms;
    std::map<std::string, FakeAccount> accounts;  // by e-mail
    std::map<std::string, std::string> tokens;    // token -> e-mail
    std::string version_body{kDefaultVersionBody};
    FakeInstaller installer;
    std::map<std::string, std::pair<unsigned, std::string>> redirects;  // path -> (status, location)
    std::map<std::pair<std::string, std::string>, Reply> canned;        // (method, path)
    Mode mode = Mode::Normal;
    unsigned status = 500;
    std::string lookup_body;
    unsigned next_account = 1;

    // The caller must hold mu, as the suffix says. Earlier tokens for the same e-mail stay in the
    // map, so several sessions can be live at once.
    std::string issue_token_locked(const std::string& email) {
        std::string token = "tok_" + base::Uuid::new_v4().simple();
        tokens[token] = email;
        return token;
    }

    // Goes from header to token to e-mail to account, and gives null as soon as one step fails.
    // The pointer leads into accounts, so use it only while mu is held.
    const FakeAccount* bearer_locked(const RecordedRequest& req) {
        auto h = req.header("authorization");
        if (!h || !h->starts_with("Bearer ")) return nullptr;
        // Seven is the length of "Bearer " with its space.
        auto t = tokens.find(h->substr(7));
        if (t == tokens.end()) return nullptr;
        auto a = accounts.find(t->second);
        return a == accounts.end() ? nullptr : &a->second;
    }

    Reply route(const RecordedRequest& req) {
        // Held for the whole routing step, so a test's change to rooms or replies falls either
        // wholly before a request or wholly after it.
        std::lock_guard lock(mu);
        // The order of these checks sets who wins: forced failure, then canned replies, then
        // redirects, then the real endpoints. A canned reply thus overrides an endpoint, but not
        // fail_with_status().
        if (mode == Mode::Status) return {status, "fake service failure", "text/plain"};
        const std::string path(path_of(req.target));
        if (auto it = canned.find({req.method, path}); it != canned.end()) return it->second;
        if (auto it = redirects.find(path); it != redirects.end() && req.method == "GET") {
            Reply r(it->second.first, "", "text/plain");
            r.headers.emplace_back("location", it->second.second);
            return r;
        }
        auto parts = split_path(req.target);
        if (parts.size() >= 2 && parts[0] == "v1" && parts[1] == "rooms") return route_rooms(req, parts);
        // Only "me" is read with GET; the other auth paths need POST, and a wrong method falls
        // through to the 404 at the end.
        if (parts.size() == 3 && parts[0] == "v1" && parts[1] == "auth" && req.method == (parts[2] == "me" ? "GET" : "POST")) {
            return route_auth(req, parts[2]);
        }
        if (path == "/v1/client/version" && req.method == "GET") return {200, version_body};
        if (parts.size() == 2 && parts[0] == "downloads" && req.method == "GET") {
            Reply r;
            // Just a marker: the paced sending needs the stream, which serve() has and this
            // function does not.
            r.installer = true;
            return r;
        }
        return error_reply(404, "no such endpoint");
    }

    Reply route_rooms(const RecordedRequest& req, const std::vector<std::string_view>& parts) {
        if (parts.size() == 2 && req.method == "POST") return register_room(req.body);
        if (parts.size() == 3) {
            std::string code = percent_decode(parts[2]);
            if (req.method == "GET") return look_up(code);
            if (req.method == "DELETE") {
                // erase() returns how many entries went, 0 or 1 for a map, and that picks between
                // 404 and 200.
                bool had = rooms.erase(code) > 0;
                return {had ? 200u : 404u, "{}"};
            }
        }
        if (parts.size() == 4 && parts[3] == "lock" && req.method == "POST") {
            auto it = rooms.find(percent_decode(parts[2]));
            if (it == rooms.end()) return error_reply(404, "room not found");
            // Locking only marks the entry. Lookups still find the room and report the flag, and
            // locking twice gives 200 again.
            it->second.locked = true;
            return {200, "{}"};
        }
        return error_reply(404, "no such endpoint");
    }

    Reply route_auth(const RecordedRequest& req, std::string_view what) {
        if (what == "me" || what == "profile") {
            const FakeAccount* a = bearer_locked(req);
            if (!a) return error_reply(401, "登录已失效，请重新登录");
            if (what == "me") return {200, user_reply(*a)};
            auto body = json::parse(req.body);
            const std::string* name = body ? string_member(*body, "display_name") : nullptr;
            if (!name || name->empty()) return error_reply(400, "昵称无效");
            // bearer_locked() returns a const account, so the entry is looked up again for
            // writing. The e-mail is the map's key, so this finds the same account and creates
            // none.
            FakeAccount& stored = accounts[a->email];
            stored.display_name = *name;
            return {200, user_reply(stored)};
        }
        auto body = json::parse(req.body);
        const std::string* email = body ? string_member(*body, "email") : nullptr;
        const std::string* password = body ? string_member(*body, "password") : nullptr;
        // Login and register share this check, so an unknown auth path also gets 400 when its body
        // lacks either field, and 404 only when both are there.
        if (!email || !password || email->empty() || password->empty()) return error_reply(400, "请填写邮箱和密码");
        if (what == "login") {
            auto it = accounts.find(*email);
            // An unknown e-mail and a wrong password get the same answer, so a client cannot tell
            // them apart.
            if (it == accounts.end() || it->second.password != *password) return error_reply(401, "邮箱或密码错误");
            return {200, session_reply(issue_token_locked(*email), it->second)};
        }
        if (what == "register") {
            if (accounts.contains(*email)) return error_reply(409, "该邮箱已注册");
            const std::string* name = string_member(*body, "display_name");
            // Without a display name the part before the at sign is used; an e-mail with no at
            // sign is used whole, because find() then gives npos.
            FakeAccount a{"u-" + std::to_string(next_account++), *email,
                          name ? *name : email->substr(0, email->find('@')), *password};
            accounts[*email] = a;
            return {200, session_reply(issue_token_locked(*email), a)};
        }
        return error_reply(404, "no such endpoint");
    }

    Reply register_room(const std::string& body) {
        auto v = json::parse(body);
        const json::Value* id = v && v->is_object() ? v->find("room_id") : nullptr;
        if (!id || !id->is_string()) return error_reply(400, "card without room_id");
        // Registering a room_id again replaces the stored card and clears its lock.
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
        if (it == rooms.end()) return error_reply(404, "room not found");
        // Comes after the room check, so an unknown code still gets 404 even when a raw lookup
        // body is set.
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

    // The installer: header, then its bytes at the configured pace; a broken
    // download stops short and drops the connection.
    template <class Stream>
    asio::awaitable<bool> send_installer(Stream& stream) {
        // The settings are copied inside a short lock. Holding mu across a co_await would keep it
        // locked while the coroutine is suspended, and the next request on this same thread would
        // block on it.
        FakeInstaller inst;
        {
            std::lock_guard lock(mu);
            inst = installer;
        }
        std::string reason(http::obsolete_reason(static_cast<http::status>(inst.status)));
        const bool ok = inst.status >= 200 && inst.status <= 299;
        const std::string body = ok ? installer_bytes(inst.size) : "not found";
        std::string head = "HTTP/1.1 " + std::to_string(inst.status) + " " + reason +
                           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        std::size_t end = body.size();
        if (ok && inst.break_after) end = static_cast<std::size_t>(std::min<std::uint64_t>(*inst.break_after, end));
        // A chunk of 0 means one single write. The lower bound of 1 keeps the step from being 0.
        // With size 10, chunk 4 and break_after 6 the loop writes 4 and then 2 bytes, while the
        // header promised 10.
        const std::size_t step = inst.chunk == 0 ? std::max<std::size_t>(end, 1) : inst.chunk;
        asio::steady_timer pause(stream.get_executor());
        for (std::size_t at = 0; at < end; at += step) {
            std::size_t len = std::min(step, end - at);
            // as_tuple delivers the error as a value, so a client that hangs up ends the coroutine
            // quietly instead of throwing.
            auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(body.data() + at, len),
                                                        asio::as_tuple(asio::use_awaitable));
            if (wec) co_return false;
            if (inst.pause.count() > 0) {
                pause.expires_after(inst.pause);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        }
        co_return true;
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        // Lives outside the loop because a read may take in bytes of the next request, and those
        // must still be there on the next round.
        beast::flat_buffer buffer;
        for (;;) {
            // A new object for each round, so no header or body is left over from the request
            // before.
            http::request<http::string_body> req;
            auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            RecordedRequest rec;
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            for (const auto& f : req) rec.headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
            rec.body = req.body();
            bool hanging;
            {
                std::lock_guard lock(mu);
                // Recorded before any answer is chosen, so requests() also shows those that hang,
                // fail or match no endpoint.
                log.push_back(rec);
                hanging = mode == Mode::Hang;
            }
            if (hanging) {
                // Keep the connection open and silent until the service stops.
                asio::steady_timer forever(stream.get_executor(), asio::steady_timer::time_point::max());
                // The expiry lies at the end of the clock's range, so in practice only stopping
                // the io_context ends this wait. Other connections keep working meanwhile, since
                // the thread is not blocked.
                co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
                co_return;
            }
            Reply reply = route(rec);
            if (reply.installer) {
                co_await send_installer(stream);
                co_return;  // the installer always ends its connection
            }
            http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
            res.set(http::field::content_type, reply.content_type);
            for (const auto& [k, v] : reply.headers) res.set(k, v);
            // Follows the client's wish, and the check after the write uses it to decide between
            // another round and closing.
            res.keep_alive(req.keep_alive());
            res.body() = std::move(reply.body);
            // Must follow the body assignment, since it sets Content-Length from the body as it is
            // at this moment.
            res.prepare_payload();
            auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            if (wec || !res.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> serve_plain(tcp::socket socket) { co_await serve(socket); }

    asio::awaitable<void> serve_tls(tcp::socket socket) {
        ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        // A client that rejects the certificate ends here, before any request was read, so
        // requests() shows nothing for it.
        if (ec) co_return;
        co_await serve(stream);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            // Any accept error ends the loop for good; connections already accepted run on in
            // their own coroutines.
            if (ec) co_return;
            if (tls) {
                // Spawned, not awaited, so a slow or hanging client does not keep the next one
                // from being accepted.
                asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(io, serve_plain(std::move(socket)), asio::detached);
            }
        }
    }
};

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<FakeService>> FakeService::start(FakeServiceOptions options) {
    auto impl = std::make_unique<Impl>();
    boost::system::error_code ec;
    if (options.tls) {
        const TestPki& pki = test_pki();
        impl->tls.emplace(ssl::context::tls_server);
        impl->tls->use_certificate_chain(asio::buffer(pki.server_cert_pem), ec);
        if (!ec) impl->tls->use_private_key(asio::buffer(pki.server_key_pem), ssl::context::pem, ec);
        if (ec) return base::fail("fake service: cannot load the test certificate", base::Error(ec.message()));
    }
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), options.port);
    // Each step runs only if the one before it left ec clear, so the single check at the end
    // reports the first failure.
    impl->acceptor.open(ep.protocol(), ec);
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(ep, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // With port 0 the system picks a free port, and only the bound socket knows which one.
    if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
    if (ec) return base::fail("fake service: cannot listen on 127.0.0.1", base::Error(ec.message()));
    // Has to be queued before the thread starts: run() returns at once when there is no work.
    asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
    // The thread keeps a plain pointer to Impl. That stays valid because moving the unique_ptr
    // into the service does not move the object itself.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<FakeService>(new FakeService(std::move(impl)));
}

FakeService::~FakeService() {
    // Stop first, so that run() returns even with hanging connections; then join, so the thread is
    // done before Impl goes away. Destroying a thread that is still joinable would end the
    // program.
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeService::port() const { return impl_->port; }

std::string FakeService::base_url() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(impl_->mu);
    // A copy made under the lock, so the test can look through it while new requests are being
    // logged.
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

std::string FakeService::add_account(std::string email, std::string password, std::string display_name) {
    std::lock_guard lock(impl_->mu);
    // The e-mail is copied, not moved, because the next two lines still need it. An account that
    // already has this e-mail is replaced and gets a new id; tokens issued earlier then lead to
    // the new one.
    FakeAccount a{"u-" + std::to_string(impl_->next_account++), email, std::move(display_name), std::move(password)};
    impl_->accounts[email] = std::move(a);
    return impl_->issue_token_locked(email);
}

std::optional<FakeAccount> FakeService::account(const std::string& email) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->accounts.find(email);
    if (it == impl_->accounts.end()) return std::nullopt;
    return it->second;
}

void FakeService::revoke_tokens() {
    std::lock_guard lock(impl_->mu);
    // Accounts stay, so a client with an old token gets 401 and can log in again.
    impl_->tokens.clear();
}

void FakeService::set_version_body(std::string body) {
    std::lock_guard lock(impl_->mu);
    impl_->version_body = std::move(body);
}

void FakeService::set_installer(FakeInstaller installer) {
    std::lock_guard lock(impl_->mu);
    impl_->installer = installer;
}

std::string FakeService::installer_bytes(std::uint64_t size) {
    std::string out(static_cast<std::size_t>(size), '\0');
    // The bytes depend only on their position, so a test can call this itself and compare: index 0
    // gives 7, index 1 gives 138, and index 2 gives 269 % 251 = 18. The pattern repeats every 251
    // bytes.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
    return out;
}

void FakeService::add_redirect(std::string path, std::string location, unsigned status) {
    std::lock_guard lock(impl_->mu);
    // Matched against the path without its query, and only for GET. Adding the same path again
    // replaces the earlier target.
    impl_->redirects[std::move(path)] = {status, std::move(location)};
}

void FakeService::set_reply(std::string method, std::string path, unsigned status, std::string body,
                            std::string content_type) {
    std::lock_guard lock(impl_->mu);
    // The method must match exactly and the path is compared without its query, so leave the query
    // out here.
    impl_->canned[{std::move(method), std::move(path)}] = Reply{status, std::move(body), std::move(content_type)};
}

void FakeService::fail_with_status(unsigned status) {
    std::lock_guard lock(impl_->mu);
    // Stays in force for every request until another mode is set or reset() is called.
    impl_->mode = Mode::Status;
    impl_->status = status;
}

void FakeService::answer_lookups_with(std::string raw_body) {
    std::lock_guard lock(impl_->mu);
    impl_->mode = Mode::LookupBody;
    // Sent as it is with status 200 and never parsed here, so a test can supply broken JSON.
    impl_->lookup_body = std::move(raw_body);
}

void FakeService::hang() {
    std::lock_guard lock(impl_->mu);
    impl_->mode = Mode::Hang;
}

void FakeService::reset() {
    std::lock_guard lock(impl_->mu);
    // Only the mode and the canned replies go back. Rooms, accounts, tokens, redirects, the
    // installer settings, the version body and the log are kept, and a connection already hanging
    // stays silent.
    impl_->mode = Mode::Normal;
    impl_->canned.clear();
}

}  // namespace quillmere::testing
