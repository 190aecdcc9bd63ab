// Audit records for the tests of the audit rules: one minimal valid record
// per phase, written out field by field, that the cases change in one field
// at a time.
//
// The records of one direction belong together: an outbound attempt in
// which r1 pushes to r2, and an inbound attempt in which r2's request is
// observed, imported, answered and the answer written. Each record passes
// the single-record rules on its own; together they form valid attempts.
//
// Header-only (every .cpp here belongs to the library). Test use only.
#ifndef CORVANE_MANAGER_HA_DURABLE_AUDIT_TEST_SUPPORT_H
#define CORVANE_MANAGER_HA_DURABLE_AUDIT_TEST_SUPPORT_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "durable/audit_record.h"
#include "json_record.h"
#include "json_value.h"

namespace corvane_manager_ha_lab::durable::testing_support {

inline const std::string ATTEMPT_A = "attempt:" + std::string(64, 'a');
inline const std::string ATTEMPT_B = "attempt:" + std::string(64, 'b');
inline const std::string PREAUTH_NONCE = "preauth:" + std::string(64, 'c');
inline const std::string REQUEST_SHA = std::string(64, '1');
inline const std::string REPLY_SHA = std::string(64, '2');
inline const std::string RECEIPT_SHA = std::string(64, '3');
inline const std::string REMOTE_SHA = std::string(64, '4');
// The receipt r2's store files an import of wire operation "op-1" from r1
// under, for logical manager "lm": "network:" + sha256 of
// ["corvane-manager-ha-network-import/1","lm","r1","op-1"] (Python's hashlib).
inline const std::string REMOTE_RECEIPT =
    "network:a40b66fb77070923eb2f78fb97f974b9eb6c9f7dd0c93a3a19f13231eb38df54";
// The receipt of an import from r2 in the local store (any token will do).
inline const std::string LOCAL_RECEIPT = "network:local-import";

// `event` changed by `change`.
inline ExchangeAuditEvent with(ExchangeAuditEvent event,
                               const std::function<void(ExchangeAuditEvent&)>& change) {
  change(event);
  return event;
}

// The fields every record of one sample attempt shares.
inline ExchangeAuditEvent sample_record(std::string id, std::string attempt_id, std::string nonce,
                                        AuditPhase phase) {
  ExchangeAuditEvent e;
  e.audit_event_id = std::move(id);
  e.attempt_id = std::move(attempt_id);
  e.wire_nonce = std::move(nonce);
  e.direction = phase_direction(phase);
  e.phase = phase;
  return e;
}

// Records an error with the fields the outcome demands.
inline void make_unavailable(ExchangeAuditEvent& e) {
  e.outcome = AuditOutcome::Unavailable;
  e.error_category = AuditErrorCategory::Unavailable;
  e.reason_code = RefusalReason::TransportUnavailable;
}

inline void make_malformed(ExchangeAuditEvent& e) {
  e.outcome = AuditOutcome::Malformed;
  e.error_category = AuditErrorCategory::Malformed;
  e.reason_code = RefusalReason::InvalidRequest;
}

// --- Outbound: r1 pushes its snapshot to r2 under wire operation "op-1". ---

inline ExchangeAuditEvent outbound(std::string id, AuditPhase phase) {
  ExchangeAuditEvent e = sample_record(std::move(id), ATTEMPT_A, "nonce-1", phase);
  e.authenticated_peer_id = "r2";
  e.peer_claim = "r2";
  e.operation_id = "op-1";
  e.request_announced_body_bytes = 100;
  e.request_sha256 = REQUEST_SHA;
  return e;
}

inline ExchangeAuditEvent outbound_prepared() {
  ExchangeAuditEvent e = outbound("e-prepared", AuditPhase::OutboundRequestPrepared);
  e.outcome = AuditOutcome::Incomplete;
  return e;
}

inline ExchangeAuditEvent outbound_completed() {
  ExchangeAuditEvent e = outbound("e-completed", AuditPhase::OutboundExchangeCompleted);
  e.request_frame_bytes = 104;
  e.reply_frame_bytes = 54;
  e.reply_announced_body_bytes = 50;
  e.reply_sha256 = REPLY_SHA;
  e.outcome = AuditOutcome::Accepted;
  e.remote_receipt_operation_id = REMOTE_RECEIPT;
  e.remote_receipt_sha256 = REMOTE_SHA;
  return e;
}

// --- Inbound: r2's request "op-9" observed, imported, answered. ---

inline ExchangeAuditEvent inbound(std::string id, AuditPhase phase) {
  ExchangeAuditEvent e = sample_record(std::move(id), ATTEMPT_B, "nonce-9", phase);
  e.authenticated_peer_id = "r2";
  e.operation_id = "op-9";
  return e;
}

inline ExchangeAuditEvent inbound_observed() {
  ExchangeAuditEvent e = inbound("e-observed", AuditPhase::InboundRequestObserved);
  e.peer_claim = "r2";
  e.request_frame_bytes = 104;
  e.request_announced_body_bytes = 100;
  e.request_sha256 = REQUEST_SHA;
  e.outcome = AuditOutcome::Accepted;
  return e;
}

inline ExchangeAuditEvent inbound_imported() {
  ExchangeAuditEvent e = inbound("e-imported", AuditPhase::InboundImportCommitted);
  e.outcome = AuditOutcome::Accepted;
  e.local_receipt_operation_id = LOCAL_RECEIPT;
  e.local_receipt_sha256 = RECEIPT_SHA;
  return e;
}

inline ExchangeAuditEvent inbound_refused() {
  ExchangeAuditEvent e = inbound("e-refused", AuditPhase::InboundRefusalRecorded);
  e.outcome = AuditOutcome::AuthenticatedRefusal;
  e.error_category = AuditErrorCategory::Refused;
  e.reason_code = RefusalReason::PolicyViolation;
  return e;
}

inline ExchangeAuditEvent inbound_reply_prepared() {
  ExchangeAuditEvent e = inbound("e-reply-prepared", AuditPhase::InboundReplyPrepared);
  e.reply_announced_body_bytes = 50;
  e.reply_sha256 = REPLY_SHA;
  e.outcome = AuditOutcome::Incomplete;
  e.local_receipt_operation_id = LOCAL_RECEIPT;
  e.local_receipt_sha256 = RECEIPT_SHA;
  return e;
}

inline ExchangeAuditEvent inbound_reply_written() {
  ExchangeAuditEvent e = inbound_reply_prepared();
  e.audit_event_id = "e-reply-written";
  e.phase = AuditPhase::InboundReplyWriteObserved;
  e.reply_frame_bytes = 54;
  e.outcome = AuditOutcome::Accepted;
  return e;
}

inline ExchangeAuditEvent inbound_closed() {
  ExchangeAuditEvent e = inbound("e-closed", AuditPhase::InboundConnectionClosed);
  make_unavailable(e);
  return e;
}

// --- Inbound, unauthenticated: a request that failed to decode, answered
// with a whole diagnostic or by closing. ---

inline ExchangeAuditEvent preauth_observed() {
  ExchangeAuditEvent e = sample_record("e-preauth-observed", ATTEMPT_B, PREAUTH_NONCE,
                                       AuditPhase::InboundRequestObserved);
  e.request_frame_bytes = 14;
  e.request_announced_body_bytes = 10;
  e.request_sha256 = REQUEST_SHA;
  make_malformed(e);
  return e;
}

inline ExchangeAuditEvent preauth_diagnostic() {
  ExchangeAuditEvent e = sample_record("e-diagnostic", ATTEMPT_B, PREAUTH_NONCE,
                                       AuditPhase::InboundDiagnosticReplyWritten);
  e.reply_frame_bytes = 24;
  e.reply_announced_body_bytes = 20;
  e.reply_sha256 = REPLY_SHA;
  make_malformed(e);
  return e;
}

inline ExchangeAuditEvent preauth_closed() {
  ExchangeAuditEvent e = sample_record("e-preauth-closed", ATTEMPT_B, PREAUTH_NONCE,
                                       AuditPhase::InboundConnectionClosed);
  make_malformed(e);
  return e;
}

// An observation of r2's request whose authentication failed: the claim
// kept, no authenticated peer.
inline ExchangeAuditEvent unauthenticated_observed() {
  return with(inbound_observed(), [](ExchangeAuditEvent& e) {
    e.audit_event_id = "e-unauthenticated";
    e.authenticated_peer_id.reset();
    e.outcome = AuditOutcome::UnauthenticatedDiagnostic;
    e.error_category = AuditErrorCategory::Malformed;
    e.reason_code = RefusalReason::InvalidRequest;
  });
}

// Every record above, for checks that hold for all of them.
inline std::vector<ExchangeAuditEvent> all_sample_records() {
  return {outbound_prepared(),     outbound_completed(), inbound_observed(),
          inbound_imported(),      inbound_refused(),    inbound_reply_prepared(),
          inbound_reply_written(), inbound_closed(),     preauth_observed(),
          preauth_diagnostic(),    preauth_closed()};
}

// The statement that stores `event` as a row behind the store's back: its
// columns taken from the record's JSON, with stand-ins for `record_json`
// and `sha256`.
inline std::string audit_row_insert_sql(const ExchangeAuditEvent& event) {
  auto tree = json::parse(json::to_json(event));
  std::string sql = "INSERT INTO exchange_audit_events VALUES (";
  for (const json::Member& m : tree->members) {
    const json::Value& v = m.value;
    if (v.is(json::Kind::Null)) {
      sql += "NULL, ";
    } else if (v.is(json::Kind::Boolean)) {
      sql += v.boolean ? "1, " : "0, ";
    } else if (v.is(json::Kind::Number)) {
      sql += v.text + ", ";
    } else {
      sql += "'" + v.text + "', ";
    }
  }
  return sql + "'{}', '" + std::string(64, '9') + "');";
}

}  // namespace corvane_manager_ha_lab::durable::testing_support

#endif
