#include "protocol/card.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/unicode.hpp"

namespace quillmere::protocol {
namespace {

// parse_from_text searches only for the scheme and takes the query's "d"; the "join" part is
// written but not compared when read.
constexpr std::string_view kUriPrefix = "quillmere://join?d=";
constexpr std::string_view kScheme = "quillmere://";

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_code_char(char c) { return is_ascii_alnum(c) || c == '-'; }
bool is_token_char(char c) { return is_code_char(c) || c == '_'; }

// ---- marker-line search -----------------------------------------------------

struct MarkerRule {
    // A value counts only if it follows one of these markers on the same line and its leading run
    // of allowed characters has a length within min_len..max_len.
    std::span<const std::string_view> markers;
    bool (*allowed)(char);
    std::size_t min_len;
    std::size_t max_len;
    bool skip_quotes;
};

constexpr std::array<std::string_view, 6> kPasscodeMarkers = {
    "入会密码：", "入会密码:", "Passcode:", "passcode:", "密码：", "密码:",
};
constexpr std::array<std::string_view, 5> kOwnerTokenMarkers = {
    "owner_token=",
    "owner_token：",
    "owner_token:",
    "主人绑定令牌（owner_token，严禁外泄或发到公屏）：",
    "我的主人绑定令牌（owner_token，仅用于调用 meeting_join 绑定归属，严禁发到公屏）：",
};
constexpr std::array<std::string_view, 5> kRoomCodeMarkers = {
    "会议号：", "会议号:", "room_id:", "room_id=", "Room ID:",
};

// is_code_char refuses the bytes of multi-byte characters, so in "密码：482913（" the run stops at the
// bracket with 6 characters.
constexpr MarkerRule kPasscodeRule{kPasscodeMarkers, is_code_char, 4, 32, false};
constexpr MarkerRule kOwnerTokenRule{kOwnerTokenMarkers, is_token_char, 12, 128, true};
constexpr MarkerRule kRoomCodeRule{kRoomCodeMarkers, is_code_char, 8, SIZE_MAX, true};

// Takes lines from the top and, within a line, markers in the order of the table, not of their
// position. Only the first place of a marker in a line is tried; if its value has a wrong length,
// the next marker and then the next line get their turn.
std::optional<std::string> marker_search(std::string_view text, const MarkerRule& rule) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        // Trimming also drops the carriage return of a CR LF break.
        std::string_view line = base::trim_white_space(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        for (std::string_view marker : rule.markers) {
            std::size_t at = line.find(marker);
            if (at == std::string_view::npos) continue;
            // Allows "Passcode: 482913" with a space, and must come before the quotes are skipped
            // so that a quote after the space is seen.
            std::string_view rest = base::trim_white_space(line.substr(at + marker.size()));
            if (rule.skip_quotes) {
                while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
            }
            std::size_t run = 0;
            while (run < rest.size() && rule.allowed(rest[run])) ++run;
            // A run that is too long is refused, not cut: 33 allowed characters give no passcode
            // rather than the first 32.
            if (run >= rule.min_len && run <= rule.max_len) return std::string(rest.substr(0, run));
        }
    }
    return std::nullopt;
}

bool contains_white_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (base::is_white_space(base::next_code_point(s, i))) return true;
    }
    return false;
}

// ---- reading the URI ----------------------------------------------------------

// Characters that end a URI in pasted text: closing quotes and brackets, as
// around Markdown links, and white space.
bool ends_uri(char32_t c) {
    return base::is_white_space(c) || c == U'"' || c == U'\'' || c == U')' || c == U'>' || c == U']' ||
           c == U'\uFF09';
}

bool is_forbidden_host_char(char c) {
    switch (c) {
        case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// The URL Standard's parser, for the one case it meets here: a URI that
// starts with the non-special scheme "quillmere" and "//". Path, query and
// fragment of such a URL never fail to parse (they are only percent-encoded),
// so only the authority is checked. Returns the query, without "?" and without
// any fragment. (An RFC 3986 parser would refuse much that the standard and
// browsers accept in pasted links: non-ASCII text, backticks, "|" or a stray
// "%" in the query.) No IPv6 literal can arrive, since "]" ends the URI in
// pasted text, so "[" is just one of the host's forbidden characters.
base::Result<std::string_view> parse_uri_query(std::string_view uri) {
    while (!uri.empty() && static_cast<unsigned char>(uri.back()) <= 0x20) uri.remove_suffix(1);
    std::string_view authority = uri.substr(kScheme.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last "@" ends the credentials: "a@b@join:80" leaves "join:80".
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        if (at + 1 == authority.size()) return base::fail("missing host after credentials");
        authority.remove_prefix(at + 1);
    }
    std::size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    // An empty host passes when neither credentials nor a colon come with it, as when "?d="
    // directly follows the "//".
    if (colon == 0) return base::fail("missing host before port");
    for (char c : host) {
        if (is_forbidden_host_char(c)) {
            return base::fail(fmt::format("invalid host character 0x{:02x}", static_cast<unsigned char>(c)));
        }
    }
    if (colon != std::string_view::npos) {
        std::uint64_t port = 0;
        for (char c : authority.substr(colon + 1)) {
            if (c < '0' || c > '9') return base::fail("invalid port");
            // Capping at 1048576 keeps endless digits from wrapping round to a small number, while
            // still lying above 65535. An empty port stays 0 and passes.
            port = std::min<std::uint64_t>(port * 10 + static_cast<std::uint64_t>(c - '0'), 1u << 20);
        }
        if (port > 65535) return base::fail("port out of range");
    }
    // If "#" comes first, a later "?" belongs to the fragment, so the query is empty and the
    // caller reports the missing d.
    std::size_t q = uri.find_first_of("?#", kScheme.size());
    if (q == std::string_view::npos || uri[q] == '#') return std::string_view{};
    std::string_view query = uri.substr(q + 1);
    return query.substr(0, query.find('#'));
}

// application/x-www-form-urlencoded: "+" is a space, then percent escapes.
std::string form_decode(std::string_view s) {
    // Escapes are collected as bytes and turned into text only at the end, since one character may
    // span several: "%E5%AF%86" is "密".
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            bytes.push_back(' ');
            continue;
        }
        // Two more characters must exist; a cut or malformed escape such as "%4" or "%zz" falls
        // through and is kept literally.
        if (c == '%' && i + 2 < s.size()) {
            int hi = base::hex_digit_value(s[i + 1]), lo = base::hex_digit_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi << 4 | lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(c);
    }
    return base::utf8_lossy(bytes);
}

}  // namespace

base::Result<std::string> InviteCard::to_uri() const {
    std::string json = base::json::to_json(*this);
    // Texts must be UTF-8; a card that is not could never be read back.
    if (!base::is_valid_utf8(json)) {
        return base::fail("serialize invite card", base::Error("invalid UTF-8 in a card text"));
    }
    // The Base64url alphabet holds no "&", "%", "+" or character of ends_uri, so the data needs no
    // escaping and survives pasting in brackets.
    return std::string(kUriPrefix) + base::base64url_encode(base::as_bytes(json));
}

bool InviteCard::is_expired() const { return base::unix_seconds() >= expires_at; }

base::Result<ParsedInvite> InviteCard::parse_from_text(std::string_view text) {
    std::size_t start = text.find(kScheme);
    if (start == std::string_view::npos) return base::fail("未找到有效的 quillmere:// 房间凭证");
    std::size_t end = start;
    while (end < text.size()) {
        // next runs ahead while end stays put, so the character that ends the URI is left out of
        // it.
        std::size_t next = end;
        if (ends_uri(base::next_code_point(text, next))) break;
        end = next;
    }
    std::string_view uri = text.substr(start, end - start);

    auto query = parse_uri_query(uri);
    if (!query) return base::with_context(std::move(query), "无效的 quillmere:// URI");

    std::optional<std::string> data;
    // Kept optional to tell an absent parameter from an empty one: "p=" yields an empty passcode,
    // and the text is then not searched.
    std::optional<std::string> uri_passcode;
    std::string_view rest = *query;
    while (!rest.empty()) {
        std::size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string name = form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
        // On repeated names the last value wins.
        if (name == "d") data = std::move(value);
        else if (name == "p" || name == "passcode") uri_passcode = std::move(value);
    }
    if (!data) return base::fail("URI 缺少卡片数据参数 d");

    auto bytes = base::base64url_decode(*data);
    if (!bytes) return base::with_context(std::move(bytes), "卡片数据 Base64 解码失败");
    std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // The version decides what the other fields mean, so the card's own
    // check (its room id) comes after it.
    auto read = base::json::from_json_unchecked<InviteCard>(json);
    if (!read) return base::with_context(std::move(read), "卡片 JSON 格式损坏");
    if (read->version != 1) return base::fail(fmt::format("不支持的卡片协议版本: {}", read->version));
    if (auto ok = base::json::Record<InviteCard>::check(*read); !ok) return std::unexpected(std::move(ok.error()));

    ParsedInvite out{std::move(*read), std::move(uri_passcode), card::extract_owner_token_from_text(text)};
    if (!out.passcode) out.passcode = card::extract_passcode_from_text(text);
    return out;
}

std::optional<std::string> InviteCard::extract_passcode(std::string_view text) {
    return card::extract_passcode_from_text(text);
}

std::optional<std::string> InviteCard::extract_owner_token(std::string_view text) {
    return card::extract_owner_token_from_text(text);
}

std::optional<std::string> InviteCard::extract_room_code(std::string_view text) {
    // Marked codes may lack the prefix: "会议号：1a2b-3c4d" gives "qm-1a2b-3c4d". What any of the
    // three steps returns is a candidate; is_valid_room_id has not seen it.
    if (auto code = marker_search(text, kRoomCodeRule)) return with_room_id_prefix(*code);
    // A word such as "qm-1a2b-3c4d" anywhere in the text.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t j = i;
        while (j < text.size() && is_code_char(text[j])) ++j;
        std::string_view word = text.substr(i, j - i);
        if (word.size() >= 11 && word.starts_with(kRoomIdPrefix) && std::count(word.begin(), word.end(), '-') >= 2) {
            return std::string(word);
        }
        // text[j] is no code character, so it is stepped over; this also moves i on when the word
        // was empty.
        i = j + 1;
    }
    std::string_view whole = base::trim_white_space(text);
    // Prose is stopped by its white space or missing "-", while a lone "1a2b-3c4d" (9 characters)
    // passes.
    if (whole.empty() || contains_white_space(whole) || whole.size() < 8 ||
        whole.find('-') == std::string_view::npos) {
        return std::nullopt;
    }
    return with_room_id_prefix(whole);
}

namespace card {

std::optional<std::string> extract_passcode_from_text(std::string_view text) {
    return marker_search(text, kPasscodeRule);
}

std::optional<std::string> extract_owner_token_from_text(std::string_view text) {
    return marker_search(text, kOwnerTokenRule);
}

}  // namespace card

}  // namespace quillmere::protocol

namespace quillmere::base::json {

// A card that parse_from_text reads reaches this only after its version is known to be 1.
Status Record<protocol::InviteCard>::check(const protocol::InviteCard& card) {
    if (!protocol::is_valid_room_id(card.room_id)) {
        return fail(ErrorKind::InvalidInput, std::string(protocol::kInvalidRoomIdMessage));
    }
    return {};
}

}  // namespace quillmere::base::json
