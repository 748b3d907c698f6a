/*
 * Runs text through a table of rules and reports what matched. A prefilter pass over the whole
 * text first rules out most of the work, then the pattern of each remaining rule is searched,
 * giving at most one finding per rule. Outbound scans also rewrite a running copy, rule by rule,
 * while inbound scans hand the text back as it came. The verdict is taken last, from the complete
 * list of findings.
 */
#include "guardrail/guardrail.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "guardrail/rules.hpp"

namespace quillmere::guardrail {

namespace {

// Byte offset just past the first n code points of s (or its end).
std::size_t after_code_points(std::string_view s, std::size_t n) {
    // Stepping by code points keeps the cut from splitting a multi-byte UTF-8 character.
    std::size_t i = 0;
    while (n > 0 && i < s.size()) {
        base::next_code_point(s, i);
        --n;
    }
    return i;
}

// Byte offset where the last n code points of s begin (or 0).
std::size_t before_last_code_points(std::string_view s, std::size_t n) {
    std::size_t i = s.size();
    while (n > 0 && i > 0) {
        base::prev_code_point(s, i);
        --n;
    }
    return i;
}

// Outbound: enough to recognise the hit, never the secret itself.
std::string masked_preview(std::string_view match) {
    std::string_view t = base::trim_white_space(match);
    // Seven code points stay visible below, so a match of 8 would hide just one; 9, such as
    // "abcdefghi", gives "abcd***ghi".
    if (base::count_code_points(t) <= 8) return "***";
    std::string out(t.substr(0, after_code_points(t, 4)));
    out += "***";
    out += t.substr(before_last_code_points(t, 3));
    return out;
}

// Inbound: the instruction itself, cut short.
std::string shortened_preview(std::string_view match) {
    std::string_view t = base::trim_white_space(match);
    if (base::count_code_points(t) <= 60) return std::string(t);
    std::string out(t.substr(0, after_code_points(t, 60)));
    out += "...";
    return out;
}

bool verdict(bool block_high_risk, const std::vector<RiskFinding>& findings) {
    // With blocking off the answer is true whatever was found; the findings are still reported.
    return !(block_high_risk &&
             std::any_of(findings.begin(), findings.end(), [](const RiskFinding& f) { return is_high_risk(f.severity); }));
}

std::string_view slice(std::string_view text, detail::Match m) { return text.substr(m.begin, m.end - m.begin); }

}  // namespace

GuardrailReport LocalGuardrail::scan_outbound(std::string_view text) const {
    GuardrailReport report;
    report.direction = ScanDirection::Outbound;
    std::string running(text);
    const auto& table = OUTBOUND_RULES();
    const std::vector<bool> candidates = table.filter.may_match(text);
    // The filter's answers are indexed like the rules, so both must keep the same order.
    for (std::size_t i = 0; i < table.rules.size(); ++i) {
        if (!candidates[i]) continue;
        const SecretRule& rule = table.rules[i];
        // Findings come from the text as given, replacements from the running copy.
        auto m = rule.pattern.find(text);
        // The filter only says a rule may match; find decides.
        if (!m) continue;
        report.findings.push_back(RiskFinding{std::string(rule.id), std::string(rule.category), rule.severity,
                                              std::string(rule.message), masked_preview(slice(text, *m))});
        // Replaces every match, though the finding shows only the first. Rules run in table order
        // on the copy, so a later one may find its text already replaced here and still keep its
        // finding.
        running = rule.pattern.replace_all(running, rule.replacement);
    }
    report.allowed = verdict(block_high_risk, report.findings);
    report.redacted_text = std::move(running);
    report.processed_locally = true;
    return report;
}

GuardrailReport LocalGuardrail::scan_inbound(std::string_view text) const {
    GuardrailReport report;
    report.direction = ScanDirection::Inbound;
    const auto& table = INBOUND_INJECTION_RULES();
    const std::vector<bool> candidates = table.filter.may_match(text);
    for (std::size_t i = 0; i < table.rules.size(); ++i) {
        if (!candidates[i]) continue;
        const InjectionRule& rule = table.rules[i];
        auto m = rule.pattern.find(text);
        if (!m) continue;
        report.findings.push_back(RiskFinding{std::string(rule.id), "prompt_injection", rule.severity,
                                              std::string(rule.message), shortened_preview(slice(text, *m))});
    }
    report.allowed = verdict(block_high_risk, report.findings);
    report.redacted_text = std::string(text);
    report.processed_locally = true;
    return report;
}

}  // namespace quillmere::guardrail
