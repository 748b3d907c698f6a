#include "transport/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/async_wait.hpp"

namespace quillmere::transport {

namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex ca_mu;
std::string extra_ca;  // guarded by ca_mu

std::string extra_ca_file() {
    std::lock_guard lock(ca_mu);
    return extra_ca;
}

// Where the body goes: the request's sink, else the response.
struct BodyTarget {
    const HttpRequest* req;
    std::string* body;
    bool too_large = false;
};

std::size_t take_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<BodyTarget*>(user);
    const std::size_t len = size * n;
    if (t->req->body_sink) return t->req->body_sink(std::string_view(data, len)) ? len : 0;
    if (len > t->req->max_body_bytes - t->body->size()) {
        t->too_large = true;
        return 0;
    }
    t->body->append(data, len);
    return len;
}

int check_abort(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

bool has_header(const HttpRequest& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return true;
    }
    return false;
}

// Control bytes (tab aside) cannot be part of a header line: sent as given, a
// line break would end the header and start another one.
bool is_valid_header(const std::string& name, const std::string& value) {
    auto ctl = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (ctl(c) || c == ' ' || c == ':') return false;
    }
    for (unsigned char c : value) {
        if (ctl(c) && c != '\t') return false;
    }
    return true;
}

struct Easy {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Easy() {
        if (h) curl_easy_cleanup(h);
        curl_slist_free_all(headers);
    }
    void add_header(const std::string& line) {
        if (auto* l = curl_slist_append(headers, line.c_str())) headers = l;
    }
};

HttpResult perform(const HttpRequest& req, const std::atomic<bool>& abort) {
    for (const auto& [k, v] : req.headers) {
        // The value may be a secret: name the header only. The client is
        // there; this request just cannot be sent.
        if (!is_valid_header(k, v))
            return std::unexpected(HttpFailure{HttpFailure::Kind::NoReply, base::Error("invalid HTTP header: " + k)});
    }
    init_curl_once();
    Easy easy;
    if (!easy.h) return std::unexpected(HttpFailure{HttpFailure::Kind::ClientNotCreated, base::Error("failed to create HTTP client")});
    CURL* h = easy.h;
    char errbuf[CURL_ERROR_SIZE] = {};
    HttpResponse res;

    BodyTarget target{&req, &res.body};
    const char* protocols = req.https_only ? "https" : "http,https";
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    if (req.max_redirects > 0) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    }
    const std::string ca = extra_ca_file();
    if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, take_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_abort);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &abort);

    for (const auto& [k, v] : req.headers) easy.add_header(k + ": " + v);
    if (req.method == "POST") {
        const std::string& body = req.body ? *req.body : std::string();
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
        // libcurl would otherwise label every POST as a form.
        if (!has_header(req, "content-type")) easy.add_header("Content-Type:");
        easy.add_header("Expect:");
    } else if (req.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        if (req.body) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
            curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, req.body->c_str());
        }
    }
    if (easy.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OK) {
        res.status = static_cast<unsigned>(status);
        return res;
    }
    std::string why = target.too_large ? fmt::format("reply larger than {} bytes", req.max_body_bytes)
                      : errbuf[0]      ? std::string(errbuf)
                                       : std::string(curl_easy_strerror(rc));
    const auto kind = target.too_large                     ? base::ErrorKind::TooLarge
                      : rc == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::TimedOut
                                                       : base::ErrorKind::Other;
    // A redirect that was not followed (wrong scheme, too many) is no answer.
    const bool in_redirect = req.max_redirects > 0 && status >= 300 && status < 400;
    if (status > 0 && rc != CURLE_ABORTED_BY_CALLBACK && !in_redirect) {
        res.status = static_cast<unsigned>(status);
        res.body_error = base::Error(kind, std::move(why));
        return res;
    }
    return std::unexpected(HttpFailure{HttpFailure::Kind::NoReply, base::Error(kind, std::move(why))});
}

// One request on its way: what the worker thread owns.
struct Job {
    HttpRequest req;
    base::Parked<void(HttpResult)> parked;
    std::shared_ptr<std::atomic<bool>> abort;
};

}  // namespace

asio::awaitable<HttpResult> http_send(HttpRequest request) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(
        [](auto handler, HttpRequest req) {
            auto parked = base::park<void(HttpResult)>(std::move(handler));
            auto abort = std::make_shared<std::atomic<bool>>(false);
            if (parked.slot.is_connected()) {
                parked.slot.assign([abort](asio::cancellation_type t) {
                    if (t != asio::cancellation_type::none) abort->store(true);
                });
            }
            auto job = std::make_unique<Job>(std::move(req), std::move(parked), std::move(abort));
            try {
                std::thread([job = job.get()] {
                    std::unique_ptr<Job> own(job);
                    HttpResult out = perform(own->req, *own->abort);
                    base::post_completion(std::move(own->parked), std::move(out));
                }).detach();
                job.release();
            } catch (const std::system_error& e) {
                base::post_completion(
                    std::move(job->parked),
                    HttpResult(std::unexpected(HttpFailure{HttpFailure::Kind::ClientNotCreated,
                                                           base::Error(std::string("failed to start HTTP client: ") + e.what())})));
            }
        },
        asio::use_awaitable, std::move(request));
}

void set_extra_ca_file(std::string path) {
    std::lock_guard lock(ca_mu);
    extra_ca = std::move(path);
}

std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

std::string status_text(unsigned status) {
    std::string out = std::to_string(status);
    if (auto reason = reason_phrase(status); !reason.empty()) {
        out += ' ';
        out += reason;
    }
    return out;
}

std::string encode_path_segment(std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (unsigned char c : segment) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace quillmere::transport
