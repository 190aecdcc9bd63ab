#include "audit_event.h"

#include <gtest/gtest.h>

#include "durable/request_test_support.h"
#include "json_record.h"

namespace corvane_manager_network_lab {
namespace {

namespace durable = corvane_manager_ha_lab::durable;
using durable::AuditDirection;
using durable::AuditErrorCategory;
using durable::AuditOutcome;
using durable::AuditPhase;
using durable::RefusalReason;
using durable::testing_support::vector_text;

TEST(AuditEvent, ThePublishedPreparedRequestRecordIsBuiltByteForByte) {
  const auto event = apply_request_evidence(
      audit_event(vector_text("attempt_id", "attempt_id"), "nonce-1", AuditDirection::Outbound,
                  AuditPhase::OutboundRequestPrepared, "r2", "r2", "op-1",
                  AuditOutcome::Incomplete),
      FrameEvidence{0, 1124, "648e8ec84d8db243c785e02a89711efa936e2788d576d925351b6e0c682427e3"});
  EXPECT_EQ(corvane_manager_ha_lab::json::to_json(event), vector_text("audit", "record_json"));
}

TEST(AuditEvent, TheOutcomeDecidesTheErrorFields) {
  struct Case {
    AuditOutcome outcome;
    std::optional<AuditErrorCategory> category;
    std::optional<RefusalReason> reason;
  };
  const Case cases[] = {
      {AuditOutcome::Accepted, std::nullopt, std::nullopt},
      {AuditOutcome::AuthenticatedRefusal, AuditErrorCategory::Refused,
       RefusalReason::InvalidRequest},
      {AuditOutcome::UnauthenticatedDiagnostic, AuditErrorCategory::Malformed,
       RefusalReason::InvalidRequest},
      {AuditOutcome::Unavailable, AuditErrorCategory::Unavailable,
       RefusalReason::TransportUnavailable},
      {AuditOutcome::Malformed, AuditErrorCategory::Malformed, RefusalReason::InvalidRequest},
      {AuditOutcome::Incomplete, std::nullopt, std::nullopt},
  };
  const std::string attempt = "attempt:" + std::string(64, 'a');
  for (const Case& c : cases) {
    const auto event =
        audit_event(attempt, "n-1", AuditDirection::Inbound, AuditPhase::InboundRequestObserved,
                    std::nullopt, std::nullopt, std::nullopt, c.outcome);
    const auto text = corvane_manager_ha_lab::json::enum_text(c.outcome);
    EXPECT_EQ(event.error_category, c.category) << text;
    EXPECT_EQ(event.reason_code, c.reason) << text;
    EXPECT_EQ(event.audit_event_id,
              durable::audit_event_id(attempt, AuditPhase::InboundRequestObserved))
        << text;
  }
}

TEST(AuditEvent, EvidenceFillsOnlyItsOwnSideAndKeepsAbsentValuesAbsent) {
  const auto base = audit_event("attempt:" + std::string(64, 'b'), "n-1", AuditDirection::Outbound,
                                AuditPhase::OutboundExchangeCompleted, "r2", std::nullopt, "op-1",
                                AuditOutcome::Unavailable);
  const FrameEvidence partial{2, std::nullopt, std::nullopt};
  const FrameEvidence complete{14, 10, std::string(64, 'c')};

  const auto request_side = apply_request_evidence(base, complete);
  EXPECT_EQ(request_side.request_frame_bytes, 14u);
  EXPECT_EQ(request_side.request_announced_body_bytes, 10u);
  EXPECT_EQ(request_side.request_sha256, std::string(64, 'c'));
  EXPECT_EQ(request_side.reply_frame_bytes, 0u);
  EXPECT_EQ(request_side.reply_announced_body_bytes, std::nullopt);

  const auto both = apply_reply_evidence(request_side, partial);
  EXPECT_EQ(both.reply_frame_bytes, 2u);
  EXPECT_EQ(both.reply_announced_body_bytes, std::nullopt);
  EXPECT_EQ(both.reply_sha256, std::nullopt);
  EXPECT_EQ(apply_request_evidence(both, complete), both);
}

}  // namespace
}  // namespace corvane_manager_network_lab
