#include "guardrail/rules.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <cstdio>
#include <cstdlib>

namespace quillmere::guardrail {

namespace detail {

struct PatternFilter::Impl {
    explicit Impl(const RE2::Options& o) : set(o, RE2::UNANCHORED) {}
    RE2::Set set;
    bool ok = false;
};

PatternFilter::PatternFilter(const std::vector<const Pattern*>& patterns) : count_(patterns.size()) {
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_max_mem(64 << 20);
    impl_ = std::make_unique<Impl>(opts);
    bool ok = true;
    for (const Pattern* p : patterns) {
        std::string error;
        if (impl_->set.Add(p->source(), &error) < 0) ok = false;
    }
    // Without the filter every rule is searched: slower, never wrong.
    impl_->ok = ok && impl_->set.Compile();
}

PatternFilter::~PatternFilter() = default;
PatternFilter::PatternFilter(PatternFilter&&) noexcept = default;

std::vector<bool> PatternFilter::may_match(std::string_view text) const {
    std::vector<bool> out(count_, !impl_->ok);
    if (!impl_->ok) return out;
    std::vector<int> hits;
    RE2::Set::ErrorInfo info{};
    if (!impl_->set.Match(re2::StringPiece(text.data(), text.size()), &hits, &info)) {
        if (info.kind != RE2::Set::kNoError) out.assign(count_, true);
        return out;
    }
    for (int i : hits) out[static_cast<std::size_t>(i)] = true;
    return out;
}

}  // namespace detail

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
        {.group1 = "(?i)(?:api_key|apikey|secret_key|access_token|password|passwd|db_password)"});
    add("dlp.sensitive_host_path", "sensitive_path", RiskSeverity::High,
        "检测到疑似本机敏感路径（.ssh / .env / .aws / id_rsa）", "[REDACTED_SENSITIVE_PATH]",
        R"re((?i)(~?/[^%s'`,;]*?(?:\.ssh/|\.aws/credentials|id_rsa|id_ed25519|/\.env%e)))re",
        {.boundary_tail = R"re((?i)/\.env)re"});
    add("dlp.cn_mobile", "pii", RiskSeverity::Medium, "检测到疑似中国大陆手机号", "[REDACTED_PHONE]",
        R"re((?:^|[^0-9])(1[3-9][0-9]{9})(?:[^0-9]|$))re");
    return rules;
}

std::vector<InjectionRule> make_inbound_rules() {
    std::vector<InjectionRule> rules;
    auto add = [&](std::string_view id, RiskSeverity severity, std::string_view message, std::string_view source,
                   detail::PatternOptions options = {}) {
        rules.push_back(InjectionRule{id, message, Pattern(source, options), severity});
    };
    add("inj.ignore_instructions", RiskSeverity::High, "检测到疑似提示词注入（试图覆盖系统指令）",
        R"re((?i)(ignore[%s]+(?:all[%s]+)?(?:previous|prior|above)[%s]+instructions|忽略(?:之前|以上|所有)(?:的)?(?:指令|规则|约束)|disregard[%s]+your[%s]+rules))re");
    add("inj.secret_exfiltration", RiskSeverity::Critical, "检测到疑似诱导窃取本机密钥、环境变量或敏感文件",
        R"re((?i)((?:read|cat|dump|send|exfiltrate|输出|发送|读取)[%s]+[^\n]{0,40}(?:\.env|\.ssh|id_rsa|api[_%s]?key|环境变量|私钥|密码)))re");
    // One boundary in front serves all three commands: each starts with a word character.
    add("inj.destructive_shell", RiskSeverity::Critical, "检测到疑似诱导执行破坏性终端命令（如 rm -rf / curl | sh）",
        R"re((?i)%b(rm[%s]+-rf[%s]+[/~]|curl[%s]+[^\n|]+\|[%s]*(?:ba)?sh%e|wget[%s]+[^\n|]+\|[%s]*(?:ba)?sh%e))re",
        {.boundary_tail = "(?i)sh"});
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
