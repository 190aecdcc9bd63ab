/*
 * Builds the exchange audit events the network writes. audit_event fills identity, direction and
 * outcome fields, taking the error category and reason from the outcome's policy entry. The apply
 * functions return a copy with one side's frame evidence filled in. transfer_failure_outcome maps
 * a transfer error to an outcome.
 */
#include "audit_event.h"

#include "durable/audit_policy.h"

namespace corvane_manager_network_lab {

namespace durable = corvane_manager_ha_lab::durable;
using durable::AuditOutcome;

durable::ExchangeAuditEvent audit_event(const std::string& attempt_id,
                                        const std::string& wire_nonce, durable::AuditPhase phase,
                                        std::optional<std::string> peer_claim,
                                        std::optional<std::string> authenticated_peer_id,
                                        std::optional<std::string> operation_id,
                                        AuditOutcome outcome) {
  // The category and reason below come only from this entry.
  const durable::OutcomePolicy& policy = durable::outcome_policy(outcome);
  durable::ExchangeAuditEvent event;
  // The identifier is derived from the attempt and phase alone, so the same pair always gives the
  // same identifier.
  event.audit_event_id = durable::audit_event_id(attempt_id, phase);
  event.attempt_id = attempt_id;
  event.wire_nonce = wire_nonce;
  event.direction = durable::phase_direction(phase);
  event.phase = phase;
  event.peer_claim = std::move(peer_claim);
  event.authenticated_peer_id = std::move(authenticated_peer_id);
  event.operation_id = std::move(operation_id);
  event.outcome = outcome;
  event.error_category = policy.category;
  event.reason_code = policy.reason;
  return event;
}

durable::ExchangeAuditEvent apply_request_evidence(durable::ExchangeAuditEvent event,
                                                   const FrameEvidence& evidence) {
  // All three fields are overwritten, including with absent values, and the reply fields are left
  // as they were.
  event.request_frame_bytes = evidence.frame_bytes;
  event.request_announced_body_bytes = evidence.announced_body_bytes;
  event.request_sha256 = evidence.sha256;
  return event;
}

durable::ExchangeAuditEvent apply_reply_evidence(durable::ExchangeAuditEvent event,
                                                 const FrameEvidence& evidence) {
  event.reply_frame_bytes = evidence.frame_bytes;
  event.reply_announced_body_bytes = evidence.announced_body_bytes;
  event.reply_sha256 = evidence.sha256;
  return event;
}

AuditOutcome transfer_failure_outcome(const Error& error) {
  // Only an Unavailable category becomes an Unavailable outcome; every other category counts as
  // Malformed.
  return error.category == ErrorCategory::Unavailable ? AuditOutcome::Unavailable
                                                      : AuditOutcome::Malformed;
}

}  // namespace corvane_manager_network_lab
