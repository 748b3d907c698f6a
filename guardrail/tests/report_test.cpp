#include <gtest/gtest.h>

#include "guardrail/report.hpp"

namespace quillmere::guardrail {
namespace {

TEST(ReportJson, WritesEveryFieldInDeclarationOrder) {
    GuardrailReport r;
    r.direction = ScanDirection::Outbound;
    r.allowed = false;
    r.findings.push_back({"dlp.cn_mobile", "pii", RiskSeverity::Medium, "检测到疑似中国大陆手机号", "1381***678"});
    r.findings.push_back({"dlp.pem_private_key", "private_key", RiskSeverity::Critical, "m", "***"});
    r.redacted_text = "call [REDACTED_PHONE]";
    EXPECT_EQ(base::json::to_json(r),
              R"({"direction":"outbound","allowed":false,"findings":[)"
              R"({"rule_id":"dlp.cn_mobile","category":"pii","severity":"medium",)"
              R"("message":"检测到疑似中国大陆手机号","preview":"1381***678"},)"
              R"({"rule_id":"dlp.pem_private_key","category":"private_key","severity":"critical",)"
              R"("message":"m","preview":"***"}],)"
              R"("redacted_text":"call [REDACTED_PHONE]","processed_locally":true})");
}

TEST(ReportJson, CleanInboundReportKeepsEmptyFindingsAndText) {
    GuardrailReport r{ScanDirection::Inbound, true, {}, "", true};
    EXPECT_EQ(base::json::to_json(r),
              R"({"direction":"inbound","allowed":true,"findings":[],"redacted_text":"","processed_locally":true})");
}

TEST(ReportJson, SeveritiesAreOrderedAndWrittenAsPlainText) {
    const std::pair<RiskSeverity, const char*> cases[] = {
        {RiskSeverity::Low, "\"low\""},
        {RiskSeverity::Medium, "\"medium\""},
        {RiskSeverity::High, "\"high\""},
        {RiskSeverity::Critical, "\"critical\""},
    };
    for (auto [s, text] : cases) EXPECT_EQ(base::json::to_json(s), text);
    EXPECT_FALSE(is_high_risk(RiskSeverity::Low));
    EXPECT_FALSE(is_high_risk(RiskSeverity::Medium));
    EXPECT_TRUE(is_high_risk(RiskSeverity::High));
    EXPECT_TRUE(is_high_risk(RiskSeverity::Critical));
    EXPECT_EQ(base::json::to_json(ScanDirection::Inbound), "\"inbound\"");
}

}  // namespace
}  // namespace quillmere::guardrail
