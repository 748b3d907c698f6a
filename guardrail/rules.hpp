#pragma once
// The two rule tables. Internal to the guardrail: callers reach them only
// through LocalGuardrail's scans.
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "guardrail/pattern.hpp"
#include "guardrail/report.hpp"

namespace quillmere::guardrail {

struct SecretRule {
    std::string_view id;
    std::string_view category;
    std::string_view message;
    std::string_view replacement;
    detail::Pattern pattern;
    RiskSeverity severity;
};

struct InjectionRule {
    std::string_view id;
    std::string_view message;
    detail::Pattern pattern;
    RiskSeverity severity;
};

namespace detail {

// One pass over a text telling which of several patterns match somewhere in
// it, so that a clean text costs one search instead of one per rule.
class PatternFilter {
public:
    explicit PatternFilter(const std::vector<const Pattern*>& patterns);
    ~PatternFilter();
    PatternFilter(PatternFilter&&) noexcept;
    // For each pattern: false only if it certainly has no match in the text.
    std::vector<bool> may_match(std::string_view text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::size_t count_;
};

// Where the key-assignment rule's leftmost match at or after `from` starts.
std::optional<Leftmost> secret_assignment_start(std::string_view text, std::size_t from);

// Where the sensitive-path rule's leftmost match at or after `from` starts.
std::optional<Leftmost> sensitive_path_start(std::string_view text, std::size_t from);

// Where the secret-theft rule's leftmost match at or after `from` starts.
std::optional<Leftmost> exfiltration_start(std::string_view text, std::size_t from);

}  // namespace detail

template <class Rule>
struct RuleTable {
    std::vector<Rule> rules;
    detail::PatternFilter filter;
};

// Built on first use, thread-safely, then only read.
const RuleTable<SecretRule>& OUTBOUND_RULES();
const RuleTable<InjectionRule>& INBOUND_INJECTION_RULES();

}  // namespace quillmere::guardrail
