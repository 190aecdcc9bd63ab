// Building the exchange audit events that the serving and the outbound side
// of an exchange write to the local trail: the event of one phase of one
// attempt, with the direction of its phase and the error fields of its
// outcome as the audit policy declares them, and the byte evidence of a
// frame transfer copied into its request or reply fields.
//
// Pure functions; safe from any thread.
#ifndef CORVANE_MANAGER_NETWORK_AUDIT_EVENT_H
#define CORVANE_MANAGER_NETWORK_AUDIT_EVENT_H

#include <optional>
#include <string>

#include "durable/audit_record.h"
#include "frame.h"
#include "lib/error.h"

namespace corvane_manager_network_lab {

// The event of `phase` in attempt `attempt_id`, identified by the attempt
// and the phase, in the phase's direction, with the error category and
// reason its outcome fixes. An authenticated refusal gets its category but
// no reason: callers set the reason the peer's request earned. No bytes
// transferred, no receipts, not replayed.
corvane_manager_ha_lab::durable::ExchangeAuditEvent audit_event(
    const std::string& attempt_id, const std::string& wire_nonce,
    corvane_manager_ha_lab::durable::AuditPhase phase, std::optional<std::string> peer_claim,
    std::optional<std::string> authenticated_peer_id, std::optional<std::string> operation_id,
    corvane_manager_ha_lab::durable::AuditOutcome outcome);

// `event` with its request fields taken from `evidence`.
corvane_manager_ha_lab::durable::ExchangeAuditEvent apply_request_evidence(
    corvane_manager_ha_lab::durable::ExchangeAuditEvent event, const FrameEvidence& evidence);

// `event` with its reply fields taken from `evidence`.
corvane_manager_ha_lab::durable::ExchangeAuditEvent apply_reply_evidence(
    corvane_manager_ha_lab::durable::ExchangeAuditEvent event, const FrameEvidence& evidence);

// The outcome of an attempt whose frame transfer failed with `error`:
// unavailable when the transport gave out, malformed when what arrived
// broke the frame rules.
corvane_manager_ha_lab::durable::AuditOutcome transfer_failure_outcome(const Error& error);

}  // namespace corvane_manager_network_lab

#endif
