#pragma once
// The result of one guardrail scan and its JSON form (written only).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace quillmere::guardrail {

#define QM_RISK_SEVERITIES(X) X(Low, "low") X(Medium, "medium") X(High, "high") X(Critical, "critical")
#define QM_SCAN_DIRECTIONS(X) X(Outbound, "outbound") X(Inbound, "inbound")

// Ordered: comparisons follow the list's order.
enum class RiskSeverity : std::uint8_t { QM_ENUM_VALUES(QM_RISK_SEVERITIES) };
enum class ScanDirection : std::uint8_t { QM_ENUM_VALUES(QM_SCAN_DIRECTIONS) };

constexpr bool is_high_risk(RiskSeverity s) { return s >= RiskSeverity::High; }

struct RiskFinding {
    std::string rule_id;
    std::string category;
    RiskSeverity severity = RiskSeverity::Low;
    std::string message;
    // Masked (outbound) or shortened (inbound) form of the rule's first match.
    std::string preview;
    friend bool operator==(const RiskFinding&, const RiskFinding&) = default;
};

struct GuardrailReport {
    ScanDirection direction = ScanDirection::Outbound;
    bool allowed = true;
    // At most one per rule, in rule-table order.
    std::vector<RiskFinding> findings;
    // Outbound: the text after every replacement; inbound: the text unchanged.
    std::string redacted_text;
    bool processed_locally = true;
    friend bool operator==(const GuardrailReport&, const GuardrailReport&) = default;
};

}  // namespace quillmere::guardrail

namespace quillmere::base::json {

QM_STRING_ENUM(guardrail::RiskSeverity, QM_RISK_SEVERITIES);
QM_STRING_ENUM(guardrail::ScanDirection, QM_SCAN_DIRECTIONS);

template <>
struct Record<guardrail::RiskFinding> {
    QM_RECORD(RiskFinding);
    static constexpr auto fields = std::tuple{
        field("rule_id", &guardrail::RiskFinding::rule_id),
        field("category", &guardrail::RiskFinding::category),
        field("severity", &guardrail::RiskFinding::severity),
        field("message", &guardrail::RiskFinding::message),
        field("preview", &guardrail::RiskFinding::preview),
    };
};

template <>
struct Record<guardrail::GuardrailReport> {
    QM_RECORD(GuardrailReport);
    static constexpr auto fields = std::tuple{
        field("direction", &guardrail::GuardrailReport::direction),
        field("allowed", &guardrail::GuardrailReport::allowed),
        field("findings", &guardrail::GuardrailReport::findings),
        field("redacted_text", &guardrail::GuardrailReport::redacted_text),
        field("processed_locally", &guardrail::GuardrailReport::processed_locally),
    };
};

}  // namespace quillmere::base::json
