// Building the exchange audit events that the serving and the outbound side
// of an exchange write to the local trail: the event of one phase of one
// attempt with the error fields its outcome implies, and the byte evidence
// of a frame transfer copied into its request or reply fields.
//
// Pure functions; safe from any thread.
#ifndef CORVANE_MANAGER_NETWORK_AUDIT_EVENT_H
#define CORVANE_MANAGER_NETWORK_AUDIT_EVENT_H

#include <optional>
#include <string>

#include "durable/audit_record.h"
#include "frame.h"

namespace corvane_manager_network_lab {

// The event of `phase` in attempt `attempt_id`, identified by the attempt
// and the phase, with the error category and reason its outcome implies
// (an authenticated refusal starts as `invalid_request`: callers set the
// real reason). No bytes transferred, no receipts, not replayed.
corvane_manager_ha_lab::durable::ExchangeAuditEvent audit_event(
    const std::string& attempt_id, const std::string& wire_nonce,
    corvane_manager_ha_lab::durable::AuditDirection direction,
    corvane_manager_ha_lab::durable::AuditPhase phase, std::optional<std::string> peer_claim,
    std::optional<std::string> authenticated_peer_id, std::optional<std::string> operation_id,
    corvane_manager_ha_lab::durable::AuditOutcome outcome);

// `event` with its request fields taken from `evidence`.
corvane_manager_ha_lab::durable::ExchangeAuditEvent apply_request_evidence(
    corvane_manager_ha_lab::durable::ExchangeAuditEvent event, const FrameEvidence& evidence);

// `event` with its reply fields taken from `evidence`.
corvane_manager_ha_lab::durable::ExchangeAuditEvent apply_reply_evidence(
    corvane_manager_ha_lab::durable::ExchangeAuditEvent event, const FrameEvidence& evidence);

}  // namespace corvane_manager_network_lab

#endif
