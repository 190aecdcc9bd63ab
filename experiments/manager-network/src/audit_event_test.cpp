#include "audit_event.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "durable/audit_policy.h"
#include "durable/audit_rules.h"
#include "durable/request_test_support.h"
#include "json_record.h"
#include "serving.h"

namespace corvane_manager_network_lab {
namespace {

namespace durable = corvane_manager_ha_lab::durable;
namespace json = corvane_manager_ha_lab::json;
using durable::AuditErrorCategory;
using durable::AuditOutcome;
using durable::AuditPhase;
using durable::RefusalReason;
using durable::testing_support::vector_text;

TEST(AuditEvent, ThePublishedPreparedRequestRecordIsBuiltByteForByte) {
  const auto event = apply_request_evidence(
      audit_event(vector_text("attempt_id", "attempt_id"), "nonce-1",
                  AuditPhase::OutboundRequestPrepared, "r2", "r2", "op-1",
                  AuditOutcome::Incomplete),
      FrameEvidence{0, 1124, "648e8ec84d8db243c785e02a89711efa936e2788d576d925351b6e0c682427e3"});
  EXPECT_EQ(json::to_json(event), vector_text("audit", "record_json"));
}

// The frames a record of `phase` accounts for, as the serving and the
// outbound side fill them in: the intent of a frame about to be sent, a
// frame moved whole, or the part of a signed reply that went out before
// the write gave up.
struct Transfers {
  std::optional<FrameEvidence> request;
  std::optional<FrameEvidence> reply;
};

Transfers transfers_of(AuditPhase phase, AuditOutcome outcome) {
  const FrameEvidence intent{0, 10, std::string(64, 'd')};
  const FrameEvidence whole{14, 10, std::string(64, 'd')};
  const FrameEvidence partial{5, 10, std::nullopt};
  switch (phase) {
    case AuditPhase::OutboundRequestPrepared: return {intent, std::nullopt};
    case AuditPhase::OutboundExchangeCompleted: return {whole, whole};
    case AuditPhase::InboundRequestObserved: return {whole, std::nullopt};
    case AuditPhase::InboundReplyPrepared: return {std::nullopt, intent};
    case AuditPhase::InboundReplyWriteObserved:
      return {std::nullopt, outcome == AuditOutcome::Unavailable ? partial : whole};
    case AuditPhase::InboundDiagnosticReplyWritten: return {std::nullopt, whole};
    case AuditPhase::InboundImportCommitted:
    case AuditPhase::InboundRefusalRecorded:
    case AuditPhase::InboundConnectionClosed: return {};
  }
  return {};
}

// The event the network records for `phase` ending in `outcome`: built by
// `audit_event`, then given what the exchange adds to it (the frames, the
// refusal's reason, the receipts).
durable::ExchangeAuditEvent network_event(const std::string& nonce, AuditPhase phase,
                                          AuditOutcome outcome, bool claims,
                                          std::optional<RefusalReason> reason) {
  const bool authenticated = durable::outcome_policy(outcome).authenticated;
  auto event = audit_event("attempt:" + std::string(64, 'a'), nonce, phase,
                           claims ? std::optional<std::string>("r2") : std::nullopt,
                           authenticated ? std::optional<std::string>("r2") : std::nullopt,
                           claims ? std::optional<std::string>("op-1") : std::nullopt, outcome);
  const Transfers transfers = transfers_of(phase, outcome);
  if (transfers.request) event = apply_request_evidence(std::move(event), *transfers.request);
  if (transfers.reply) event = apply_reply_evidence(std::move(event), *transfers.reply);
  if (reason) event.reason_code = reason;
  if (claims && durable::phase_policy(phase).local_receipt) {
    event.local_receipt_operation_id = "network:local-import";
    event.local_receipt_sha256 = std::string(64, 'e');
  }
  if (phase == AuditPhase::OutboundExchangeCompleted && outcome == AuditOutcome::Accepted) {
    event.remote_receipt_operation_id = "network:remote-import";
    event.remote_receipt_sha256 = std::string(64, 'f');
  }
  return event;
}

// Every (phase, outcome) pair an exchange can record, each refusal reason a
// peer's request can earn, and, where a phase may come before
// authentication, the same record under a pre-authentication nonce: what
// the builder fills in from the audit policy must pass the store's record
// rules, or the exchange would fail on its own audit write.
TEST(AuditEvent, EveryEventTheNetworkBuildsPassesTheStoreRecordRules) {
  const std::string preauth = "preauth:" + std::string(64, 'c');
  for (const durable::PhasePolicy& phase : durable::PHASE_POLICY) {
    for (const durable::OutcomePolicy& outcome : durable::OUTCOME_POLICY) {
      if (!phase.outcomes.contains(outcome.outcome)) continue;
      std::vector<std::optional<RefusalReason>> reasons = {std::nullopt};
      if (outcome.category && !outcome.reason) {
        reasons.assign(durable::PEER_REQUEST_REFUSALS.begin(),
                       durable::PEER_REQUEST_REFUSALS.end());
      }
      for (const auto& reason : reasons) {
        const std::string name = std::string(json::enum_text(phase.phase)) + "/" +
                                 std::string(json::enum_text(outcome.outcome)) +
                                 (reason ? "/" + std::string(json::enum_text(*reason)) : "");
        const auto event = network_event("n-1", phase.phase, outcome.outcome, true, reason);
        auto valid = durable::validate_audit(event);
        EXPECT_TRUE(valid.has_value()) << name << ": " << valid.error().text();
        if (!phase.before_authentication || outcome.authenticated) continue;
        const auto unclaimed = network_event(preauth, phase.phase, outcome.outcome, false, reason);
        valid = durable::validate_audit(unclaimed);
        EXPECT_TRUE(valid.has_value()) << name << " (preauth): " << valid.error().text();
      }
    }
  }
}

// A refusal's reason comes from the peer's request, never from the builder;
// the record is incomplete until the caller sets it.
TEST(AuditEvent, ARefusalRecordWaitsForTheReasonItsRequestEarned) {
  const auto event =
      audit_event("attempt:" + std::string(64, 'a'), "n-1", AuditPhase::InboundRefusalRecorded,
                  "r2", "r2", "op-1", AuditOutcome::AuthenticatedRefusal);
  EXPECT_EQ(event.error_category, AuditErrorCategory::Refused);
  EXPECT_EQ(event.reason_code, std::nullopt);
  EXPECT_EQ(durable::validate_audit(event).error().text(),
            "invalid_audit: authenticated refusal evidence is incomplete");
}

// A diagnostic reply and the record of writing it carry one category value.
TEST(AuditEvent, ADiagnosticReplyCarriesTheCategoryOfItsRecord) {
  const auto& diagnostic = durable::phase_policy(AuditPhase::InboundDiagnosticReplyWritten);
  for (const durable::OutcomePolicy& outcome : durable::OUTCOME_POLICY) {
    if (!diagnostic.outcomes.contains(outcome.outcome)) continue;
    const auto event = network_event("n-1", diagnostic.phase, outcome.outcome, true, std::nullopt);
    EXPECT_EQ(std::optional(diagnostic_for("r2", outcome.outcome).category), event.error_category)
        << json::enum_text(outcome.outcome);
  }
}

TEST(AuditEvent, EvidenceFillsOnlyItsOwnSideAndKeepsAbsentValuesAbsent) {
  const auto base =
      audit_event("attempt:" + std::string(64, 'b'), "n-1", AuditPhase::OutboundExchangeCompleted,
                  "r2", std::nullopt, "op-1", AuditOutcome::Unavailable);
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
