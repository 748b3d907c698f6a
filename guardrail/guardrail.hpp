#pragma once
// The local message guardrail: secrets and personal data in outgoing text,
// instructions aimed at agents in incoming text. Scans never fail and never
// block anything themselves; the caller acts on the report.
#include <string_view>

#include "guardrail/report.hpp"

namespace quillmere::guardrail {

struct LocalGuardrail {
    // When set, a report with a high or critical finding is not allowed.
    bool block_high_risk = true;

    // Findings for the outbound rules and the text with every hit replaced.
    GuardrailReport scan_outbound(std::string_view text) const;
    // Findings for the inbound rules; the text itself is returned unchanged.
    GuardrailReport scan_inbound(std::string_view text) const;
};

}  // namespace quillmere::guardrail
