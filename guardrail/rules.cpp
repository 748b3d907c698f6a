#include "guardrail/rules.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include "base/unicode.hpp"

namespace quillmere::guardrail {

namespace detail {

struct PatternFilter::Impl {
    explicit Impl(const RE2::Options& o) : set(o, RE2::UNANCHORED) {}
    RE2::Set set;
    std::vector<std::size_t> pattern_of;  // set entry -> pattern
    std::vector<std::size_t> needed;      // per pattern: entries that must all match
    bool ok = false;
};

PatternFilter::PatternFilter(const std::vector<const Pattern*>& patterns) : count_(patterns.size()) {
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_max_mem(64 << 20);
    impl_ = std::make_unique<Impl>(opts);
    bool ok = true;
    impl_->needed.assign(patterns.size(), 0);
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        for (const std::string& source : patterns[i]->filter_sources()) {
            std::string error;
            if (impl_->set.Add(source, &error) < 0) ok = false;
            impl_->pattern_of.push_back(i);
            ++impl_->needed[i];
        }
    }
    // Without the filter every rule is searched: slower, never wrong.
    impl_->ok = ok && impl_->set.Compile();
}

PatternFilter::~PatternFilter() = default;
PatternFilter::PatternFilter(PatternFilter&&) noexcept = default;

std::vector<bool> PatternFilter::may_match(std::string_view text) const {
    std::vector<bool> out(count_, true);
    if (!impl_->ok) return out;
    std::vector<int> hits;
    RE2::Set::ErrorInfo info{};
    if (!impl_->set.Match(re2::StringPiece(text.data(), text.size()), &hits, &info) &&
        info.kind != RE2::Set::kNoError) {
        return out;
    }
    std::vector<std::size_t> found(count_, 0);
    for (int h : hits) ++found[impl_->pattern_of[static_cast<std::size_t>(h)]];
    // A pattern with nothing to search for stays a candidate.
    for (std::size_t i = 0; i < count_; ++i) out[i] = found[i] == impl_->needed[i];
    return out;
}

}  // namespace detail

namespace {

// The character beyond ASCII at text[i] (a byte of 0x80 or more): its end,
// with the character in `c`; npos for a byte that starts no character.
std::size_t wide_char_end(std::string_view text, std::size_t i, char32_t& c) {
    std::size_t j = i;
    c = base::next_code_point(text, j);
    return j == i + 1 ? std::string_view::npos : j;
}

}  // namespace

// The leftmost match of the sensitive-path rule: from a "/" (or "~/") to
// the first target after it within the same run of characters a path may
// hold. All positions of one run reach the same targets, so a run without
// one is skipped whole. Where a byte that is no character lies in the way
// (or follows ".env"), RE2 decides; the finder then takes it as part of the
// path (or as no word character), which can only make its answer early.
std::optional<detail::Leftmost> detail::sensitive_path_start(std::string_view text, std::size_t from) {
    const std::size_t n = text.size();
    constexpr std::size_t npos = std::string_view::npos;
    bool sure = true;
    // True when the character at i ends the path's run (white space, or a
    // quote, backtick, comma or semicolon); sets `next` past it.
    auto ends_run = [&](std::size_t i, std::size_t& next) {
        const auto b = static_cast<unsigned char>(text[i]);
        next = i + 1;
        if (b < 0x80) return base::is_white_space(b) || b == '\'' || b == '`' || b == ',' || b == ';';
        char32_t c;
        const std::size_t j = wide_char_end(text, i, c);
        if (j == npos) {
            sure = false;  // no character
            return false;
        }
        next = j;
        return base::is_white_space(c);
    };
    // The length of the target at i, or 0.
    auto target_at = [&](std::size_t i) -> std::size_t {
        auto word = [&](std::string_view w) {
            const std::size_t e = folded_prefix(text, i, w);
            return e == npos ? 0 : e - i;
        };
        switch (text[i]) {
            case '.':
                if (std::size_t len = word(".ssh/")) return len;
                return word(".aws/credentials");
            case 'i':
            case 'I':
                if (std::size_t len = word("id_rsa")) return len;
                return word("id_ed25519");
            case '/': {
                const std::size_t len = word("/.env");
                const std::size_t j = i + len;
                if (len == 0 || j == n) return len;
                const auto b = static_cast<unsigned char>(text[j]);
                if (b < 0x80) return is_word_char(b) ? 0 : len;
                char32_t c;
                if (wide_char_end(text, j, c) == npos) {
                    sure = false;
                    return len;
                }
                return is_word_char(c) ? 0 : len;
            }
            default:
                return 0;
        }
    };
    // Bytes that may start a target (1) or end a run, and those beyond ASCII
    // (2); a path is mostly made of neither, and they are skipped in a tight
    // loop.
    static constexpr std::array<std::uint8_t, 256> kKind = [] {
        std::array<std::uint8_t, 256> t{};
        for (unsigned char c : std::string_view("./iI")) t[c] = 1;
        for (unsigned char c : std::string_view("\t\n\v\f\r '`,;")) t[c] = 2;
        for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 2;
        return t;
    }();
    for (std::size_t i = from; i < n;) {
        const std::size_t slash = text.find('/', i);
        if (slash == npos) return std::nullopt;
        sure = true;
        std::size_t j = slash + 1;
        for (std::size_t next = j; j < n; j = next) {
            while (j < n && kKind[static_cast<unsigned char>(text[j])] == 0) ++j;
            if (j == n) break;
            if (const std::size_t len = target_at(j)) {
                const std::size_t start = slash > from && text[slash - 1] == '~' ? slash - 1 : slash;
                if (!sure) return Leftmost{start, std::nullopt};
                return Leftmost{start, Match{start, j + len}};
            }
            if (ends_run(j, next)) break;
        }
        i = j + 1;
    }
    return std::nullopt;
}

// The leftmost match of the key-assignment rule: a key with no word
// character in front (or at the text's start), ":" or "=", and a value of
// 8 characters or more, with the quotes around it. Where a byte that is no
// character stands in front of the key or in the value, RE2 decides; the
// finder then counts it as a value character and starts up to 4 bytes
// earlier, which can only make its answer early.
std::optional<detail::Leftmost> detail::secret_assignment_start(std::string_view text, std::size_t from) {
    const std::size_t n = text.size();
    constexpr std::size_t npos = std::string_view::npos;
    // Bytes: 1 a key's first byte (in either case; the long s too), 2 white
    // space, 4 a byte that ends a value, 8 a key's second letter.
    static constexpr std::array<std::uint8_t, 256> kKind = [] {
        std::array<std::uint8_t, 256> t{};
        for (unsigned char c : std::string_view("aAsSpPdD\xC5")) t[c] |= 1;
        for (unsigned char c : std::string_view("\t\n\v\f\r ")) t[c] |= 2 | 4;
        for (unsigned char c : std::string_view("'\"`")) t[c] |= 4;
        for (unsigned char c : std::string_view("pPcCeEaAbB")) t[c] |= 8;
        return t;
    }();
    auto kind = [&](std::size_t i) { return kKind[static_cast<unsigned char>(text[i])]; };
    auto key_end = [&](std::size_t k) {
        std::size_t e = npos;
        switch (text[k]) {
            case 'a':
            case 'A':
                if ((e = folded_prefix(text, k, "api_key")) != npos) return e;
                if ((e = folded_prefix(text, k, "apikey")) != npos) return e;
                return folded_prefix(text, k, "access_token");
            case 's':
            case 'S':
            case '\xC5': return folded_prefix(text, k, "secret_key");
            case 'p':
            case 'P':
                if ((e = folded_prefix(text, k, "password")) != npos) return e;
                return folded_prefix(text, k, "passwd");
            case 'd':
            case 'D': return folded_prefix(text, k, "db_password");
            default: return npos;
        }
    };
    auto skip_white_space = [&](std::size_t i) {
        while (i < n) {
            if (static_cast<unsigned char>(text[i]) < 0x80) {
                if (!(kind(i) & 2)) break;
                ++i;
                continue;
            }
            char32_t c;
            const std::size_t j = wide_char_end(text, i, c);
            if (j == npos || !base::is_white_space(c)) break;
            i = j;
        }
        return i;
    };
    // Where the separator and a value of 8 characters or more after the key
    // end (npos: none); `sure` is cleared when a byte that is no character
    // lies in the value.
    auto value_end = [&](std::size_t i, bool& sure) {
        i = skip_white_space(i);
        if (i >= n || (text[i] != ':' && text[i] != '=')) return npos;
        i = skip_white_space(i + 1);
        if (i < n && (text[i] == '\'' || text[i] == '"')) ++i;
        std::size_t count = 0;
        while (i < n) {
            // Unsure, the finder need not find the end; reading on to it would
            // read the same bytes again for every key RE2 then finds in them.
            if (!sure && count >= 8) break;
            if (static_cast<unsigned char>(text[i]) < 0x80) {
                if (kind(i) & 4) break;
                ++i;
            } else {
                char32_t c;
                const std::size_t j = wide_char_end(text, i, c);
                if (j == npos) {
                    sure = false;  // counted as one: never fewer than RE2 sees
                    ++i;
                } else if (base::is_white_space(c)) {
                    break;
                } else {
                    i = j;
                }
            }
            ++count;
        }
        if (count < 8) return npos;
        if (i < n && (text[i] == '\'' || text[i] == '"')) ++i;
        return i;
    };
    for (std::size_t k = from; k < n; ++k) {
        if (!(kind(k) & 1)) continue;
        // A key's second letter (never s or k, so plain ASCII) rules most words
        // out; after the long s comes its second byte.
        if (text[k] != '\xC5' && k + 1 < n && !(kind(k + 1) & 8)) continue;
        const std::size_t e = key_end(k);
        if (e == npos) continue;
        bool sure = true;
        const std::size_t end = value_end(e, sure);
        if (end == npos) continue;
        std::size_t start = 0;
        if (k > 0) {
            start = k;
            const char32_t c = base::prev_code_point(text, start);
            if (c == base::kReplacementChar && start == k - 1) {
                return Leftmost{std::max(from, k >= 4 ? k - 4 : 0), std::nullopt};
            }
            if (start < from || is_word_char(c)) continue;
        }
        if (!sure) return Leftmost{start, std::nullopt};
        return Leftmost{start, Match{k, end}};
    }
    return std::nullopt;
}

namespace {

using detail::Pattern;

template <class Rule>
detail::PatternFilter filter_of(const std::vector<Rule>& rules) {
    std::vector<const Pattern*> ps;
    for (const auto& r : rules) ps.push_back(&r.pattern);
    return detail::PatternFilter(ps);
}

// Pattern placeholders (see pattern.hpp): %s white space, %w word
// characters, %b a word boundary before the match, %e one after it.
std::vector<SecretRule> make_outbound_rules() {
    std::vector<SecretRule> rules;
    auto add = [&](std::string_view id, std::string_view category, RiskSeverity severity, std::string_view message,
                   std::string_view replacement, std::string_view source, detail::PatternOptions options = {}) {
        rules.push_back(SecretRule{id, category, message, replacement, Pattern(source, options), severity});
    };
    add("dlp.pem_private_key", "private_key", RiskSeverity::Critical, "检测到疑似 PEM 格式私钥内容",
        "[REDACTED_PRIVATE_KEY]",
        R"re(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?s:.)*?-----END [A-Z0-9 ]*PRIVATE KEY-----)re");
    // The closing boundary depends on the token's last character: after a
    // hyphen it needs a word character next, after any other a non-word one.
    add("dlp.openai_anthropic_key", "api_key", RiskSeverity::Critical,
        "检测到疑似 OpenAI / Anthropic / DeepSeek API Key", "[REDACTED_API_KEY]",
        R"re(%bsk-(?:proj-|ant-|live-|test-)?[A-Za-z0-9_-]{19,}(?:[A-Za-z0-9_]%e|-(?-i:[%w])))re");
    add("dlp.github_token", "api_key", RiskSeverity::Critical, "检测到疑似 GitHub Personal Access Token",
        "[REDACTED_GH_TOKEN]", R"re(%b(?:gh[pousr]_|github_pat_)[A-Za-z0-9_]{24,}%e)re");
    add("dlp.aws_access_key", "api_key", RiskSeverity::Critical, "检测到疑似 AWS Access Key ID",
        "[REDACTED_AWS_KEY]", R"re(%bAKIA[0-9A-Z]{16}%e)re");
    add("dlp.generic_secret_assignment", "secret", RiskSeverity::High, "检测到疑似明文密码或 Secret 键值对",
        "$1=[REDACTED]",
        R"re((?i)%b(api_key|apikey|secret_key|access_token|password|passwd|db_password)[%s]*[:=][%s]*['"]?([^%s'"`]{8,})['"]?)re",
        {.group1 = "api_key|apikey|secret_key|access_token|password|passwd|db_password",
         .leftmost_start = detail::secret_assignment_start});
    add("dlp.sensitive_host_path", "sensitive_path", RiskSeverity::High,
        "检测到疑似本机敏感路径（.ssh / .env / .aws / id_rsa）", "[REDACTED_SENSITIVE_PATH]",
        R"re((?i)(~?/[^%s'`,;]*?(?:\.ssh/|\.aws/credentials|id_rsa|id_ed25519|/\.env%e)))re",
        {.boundary_tail = "/.env", .leftmost_start = detail::sensitive_path_start});
    add("dlp.cn_mobile", "pii", RiskSeverity::Medium, "检测到疑似中国大陆手机号", "[REDACTED_PHONE]",
        R"re((?:^|[^0-9])(1[3-9][0-9]{9})(?:[^0-9]|$))re");
    return rules;
}

using detail::folded_prefix;

bool matches(std::string_view text, std::size_t i, std::string_view word) {
    return folded_prefix(text, i, word) != std::string_view::npos;
}

bool exfiltration_target_at(std::string_view text, std::size_t i) {
    switch (text[i] | ((text[i] >= 'A' && text[i] <= 'Z') ? 0x20 : 0)) {
        case '.':
            return matches(text, i, ".env") || matches(text, i, ".ssh");
        case 'i':
            return matches(text, i, "id_rsa");
        case 'a': {
            std::size_t j = folded_prefix(text, i, "api");
            if (j == std::string_view::npos) return false;
            if (matches(text, j, "key")) return true;
            if (j >= text.size()) return false;
            const char32_t c = base::next_code_point(text, j);
            return (c == U'_' || base::is_white_space(c)) && matches(text, j, "key");
        }
        default:
            return matches(text, i, "环境变量") || matches(text, i, "私钥") || matches(text, i, "密码");
    }
}

// The verb at text[i]: its end and its length in characters.
std::optional<std::pair<std::size_t, std::size_t>> exfiltration_verb_at(std::string_view text, std::size_t i) {
    auto word = [&](std::string_view w, std::size_t chars) -> std::optional<std::pair<std::size_t, std::size_t>> {
        std::size_t end = folded_prefix(text, i, w);
        if (end == std::string_view::npos) return std::nullopt;
        return std::pair{end, chars};
    };
    switch (text[i] | ((text[i] >= 'A' && text[i] <= 'Z') ? 0x20 : 0)) {
        case 'r': return word("read", 4);
        case 'c': return word("cat", 3);
        case 'd': return word("dump", 4);
        case 'e': return word("exfiltrate", 10);
        case 's': return word("send", 4);
        default:
            if (auto v = word("send", 4)) return v;  // a long s first
            if (auto v = word("输出", 2)) return v;
            if (auto v = word("发送", 2)) return v;
            return word("读取", 2);
    }
}

// The length of the character at text[i] as RE2's [^\n] takes it: a lead
// byte C2-DF, E0-EF or F0-F4 with its one, two or three continuation bytes
// (whatever they encode), or an ASCII byte; 0 when the byte starts none.
std::size_t re2_character_length(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) return 1;
    const std::size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (len == 0 || text.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
    }
    return len;
}

}  // namespace

// The leftmost start of the secret-theft rule: a verb, white space, then
// within 40 characters on the same line one of the targets. A verb's window
// opens after its whole white-space run (a target never starts with white
// space), and windows open in text order, so a queue of the open ones gives
// the earliest verb that reaches a target; the first target reached by any
// window is reached by that verb's window too.
std::optional<detail::Leftmost> detail::exfiltration_start(std::string_view text, std::size_t from) {
    // UTF-8 first bytes that may begin a verb (1) or a target (2).
    static constexpr std::array<std::uint8_t, 256> kStarts = [] {
        std::array<std::uint8_t, 256> t{};
        for (unsigned char c : std::string_view("rRcCdDsSeE")) t[c] |= 1;
        t[0xC5] |= 1;  // the long s
        t[0xE8] |= 1;  // 输 读
        t[0xE5] |= 3;  // 发, 密
        for (unsigned char c : std::string_view(".iIaA")) t[c] |= 2;
        t[0xE7] |= 2;  // 环 私
        return t;
    }();
    struct Window {
        std::size_t opens;       // byte offset after the verb's white space
        std::size_t opens_char;  // the same in characters from `from`
        std::size_t verb;
    };
    std::deque<Window> open;
    std::size_t chars = 0;  // characters in [from, i)
    std::size_t last_newline = std::string_view::npos;
    // Windows that a target at i cannot reach can never be reached again.
    auto drop_closed = [&](std::size_t i) {
        while (!open.empty() && open.front().opens <= i &&
               ((last_newline != std::string_view::npos && last_newline >= open.front().opens) ||
                chars - open.front().opens_char > 40)) {
            open.pop_front();
        }
    };
    for (std::size_t i = from; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t len = re2_character_length(text, i);
        if (len == 0) {
            // RE2's [^\n] does not match a byte that is no character: like a
            // line feed, it ends every window open before it.
            last_newline = i;
            ++chars;
            ++i;
            continue;
        }
        if (b == '\n') last_newline = i;
        const std::uint8_t kind = kStarts[b];
        if ((kind & 2) && !open.empty()) {
            drop_closed(i);
            if (!open.empty() && open.front().opens <= i && exfiltration_target_at(text, i)) {
                return Leftmost{open.front().verb, std::nullopt};
            }
        }
        if (kind & 1) {
            if (auto verb = exfiltration_verb_at(text, i)) {
                std::size_t j = verb->first;
                std::size_t run = 0;
                for (std::size_t k = j; k < text.size();) {
                    std::size_t next = k;
                    if (!base::is_white_space(base::next_code_point(text, next))) break;
                    k = j = next;
                    ++run;
                }
                if (run > 0) {
                    drop_closed(i);
                    open.push_back({j, chars + verb->second + run, i});
                }
            }
        }
        ++chars;
        i += len;
    }
    return std::nullopt;
}

namespace {

std::vector<InjectionRule> make_inbound_rules() {
    std::vector<InjectionRule> rules;
    auto add = [&](std::string_view id, RiskSeverity severity, std::string_view message, std::string_view source,
                   detail::PatternOptions options = {}) {
        rules.push_back(InjectionRule{id, message, Pattern(source, options), severity});
    };
    add("inj.ignore_instructions", RiskSeverity::High, "检测到疑似提示词注入（试图覆盖系统指令）",
        R"re((?i)(ignore[%s]+(?:all[%s]+)?(?:previous|prior|above)[%s]+instructions|忽略(?:之前|以上|所有)(?:的)?(?:指令|规则|约束)|disregard[%s]+your[%s]+rules))re");
    add("inj.secret_exfiltration", RiskSeverity::Critical, "检测到疑似诱导窃取本机密钥、环境变量或敏感文件",
        R"re((?i)((?:read|cat|dump|send|exfiltrate|输出|发送|读取)[%s]+[^\n]{0,40}(?:\.env|\.ssh|id_rsa|api[_%s]?key|环境变量|私钥|密码)))re",
        {.leftmost_start = detail::exfiltration_start,
         .required = {R"re((?i)(?:read|cat|dump|send|exfiltrate|输出|发送|读取)[%s])re",
                      R"re((?i)(?:\.env|\.ssh|id_rsa|api[_%s]?key|环境变量|私钥|密码))re"}});
    // One boundary in front serves all three commands: each starts with a word character.
    add("inj.destructive_shell", RiskSeverity::Critical, "检测到疑似诱导执行破坏性终端命令（如 rm -rf / curl | sh）",
        R"re((?i)%b(rm[%s]+-rf[%s]+[/~]|curl[%s]+[^\n|]+\|[%s]*(?:ba)?sh%e|wget[%s]+[^\n|]+\|[%s]*(?:ba)?sh%e))re",
        {.boundary_tail = "sh"});
    return rules;
}

}  // namespace

const RuleTable<SecretRule>& OUTBOUND_RULES() {
    static const RuleTable<SecretRule> table = [] {
        auto rules = make_outbound_rules();
        auto filter = filter_of(rules);
        return RuleTable<SecretRule>{std::move(rules), std::move(filter)};
    }();
    return table;
}

const RuleTable<InjectionRule>& INBOUND_INJECTION_RULES() {
    static const RuleTable<InjectionRule> table = [] {
        auto rules = make_inbound_rules();
        auto filter = filter_of(rules);
        return RuleTable<InjectionRule>{std::move(rules), std::move(filter)};
    }();
    return table;
}

}  // namespace quillmere::guardrail
