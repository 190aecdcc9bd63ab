// Audit records for the tests of the audit rules: one minimal valid record
// per phase, written out field by field, that the cases change in one field
// at a time.
//
// The records of one direction belong together: an outbound attempt in
// which r1 pushes to r2, and an inbound attempt in which r2's request is
// observed, imported, answered and the answer written. Each record passes
// the single-record rules on its own; together they form valid attempts.
//
// Rows can be written behind the store's back, with stand-ins or exactly as
// recording writes them (the digest made by hand with OpenSSL), and whole
// authenticated imports recorded through a store.
//
// Header-only (every .cpp here belongs to the library). Test use only.
#ifndef CORVANE_MANAGER_HA_DURABLE_AUDIT_TEST_SUPPORT_H
#define CORVANE_MANAGER_HA_DURABLE_AUDIT_TEST_SUPPORT_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "durable/audit_policy.h"
#include "durable/audit_record.h"
#include "durable/request_test_support.h"
#include "durable/snapshot.h"
#include "durable/store.h"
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

// The statement that stores `event` as a row behind the store's back, with
// `record_json` and `sha256` in the last two columns and the others taken
// from the record's JSON.
inline std::string audit_row_sql(const ExchangeAuditEvent& event, const std::string& record_json,
                                 const std::string& sha256) {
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
  return sql + "'" + record_json + "', '" + sha256 + "');";
}

// The same with stand-ins for `record_json` and `sha256`.
inline std::string audit_row_insert_sql(const ExchangeAuditEvent& event) {
  return audit_row_sql(event, "{}", std::string(64, '9'));
}

// The audit digest of `record_json` made by hand: the two-string array
// written out with its own escaping and hashed with OpenSSL.
inline std::string independent_audit_digest(const std::string& record_json) {
  std::string escaped;
  for (const char c : record_json) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return independent_sha256("[\"corvane-manager-ha-exchange-audit/1\",\"" + escaped + "\"]");
}

// The statement that stores `event` exactly as recording would: its
// columns, its canonical JSON and that JSON's audit digest.
inline std::string recorded_audit_row_sql(const ExchangeAuditEvent& event) {
  const std::string record_json = json::to_json(event);
  return audit_row_sql(event, record_json, independent_audit_digest(record_json));
}

// The receipt the sample inbound records link to, as a row: an
// authenticated import from r2 of wire operation "op-9" with digest
// RECEIPT_SHA. Only the columns a receipt link reads are meaningful.
inline std::string linked_receipt_row_sql() {
  return "INSERT INTO receipts VALUES ('" + LOCAL_RECEIPT + "', 'authenticated_import', 'r2', " +
         "'op-9', '{}', '{}', '" + RECEIPT_SHA + "');";
}

// --- Authenticated imports recorded through the store. ---

// `attempt`, the attempt identity made of 64 copies of the hex digit `digit`.
inline std::string attempt_of(char digit) { return "attempt:" + std::string(64, digit); }

// `event` moved into the exchange in which `peer` sends wire operation
// `wire` in `attempt`, and named "<name>-<wire>".
inline ExchangeAuditEvent in_import(ExchangeAuditEvent e, const std::string& name,
                                    const std::string& attempt, const std::string& peer,
                                    const std::string& wire) {
  e.audit_event_id = name + "-" + wire;
  e.attempt_id = attempt;
  e.wire_nonce = "nonce-" + wire;
  e.authenticated_peer_id = peer;
  e.operation_id = wire;
  return e;
}

// The observation of that authenticated request.
inline ExchangeAuditEvent import_request_observed(const std::string& attempt,
                                                  const std::string& peer,
                                                  const std::string& wire) {
  ExchangeAuditEvent e = in_import(inbound_observed(), "e-observed", attempt, peer, wire);
  e.peer_claim = peer;
  return e;
}

// Its committed import, as handed to the import: without the receipt
// fields, which the import completes.
inline ExchangeAuditEvent import_decision(const std::string& attempt, const std::string& peer,
                                          const std::string& wire) {
  ExchangeAuditEvent e = in_import(inbound_imported(), "e-imported", attempt, peer, wire);
  e.local_receipt_operation_id.reset();
  e.local_receipt_sha256.reset();
  return e;
}

// The signed reply prepared after the import `decision` (as stored).
inline ExchangeAuditEvent import_reply_prepared(const ExchangeAuditEvent& decision) {
  ExchangeAuditEvent e =
      in_import(inbound_reply_prepared(), "e-reply-prepared", decision.attempt_id,
                *decision.authenticated_peer_id, *decision.operation_id);
  e.local_receipt_operation_id = decision.local_receipt_operation_id;
  e.local_receipt_sha256 = decision.local_receipt_sha256;
  return e;
}

// The same reply written whole.
inline ExchangeAuditEvent import_reply_written(const ExchangeAuditEvent& decision) {
  return with(import_reply_prepared(decision), [&](ExchangeAuditEvent& e) {
    e.audit_event_id = "e-reply-written-" + *decision.operation_id;
    e.phase = AuditPhase::InboundReplyWriteObserved;
    e.reply_frame_bytes = *e.reply_announced_body_bytes + 4;
    e.outcome = AuditOutcome::Accepted;
  });
}

// A snapshot of `replica_id` of the vectors' group without facts.
inline Snapshot empty_snapshot(const std::string& replica_id) {
  return Snapshot{.configuration = vectors_configuration(), .replica_id = replica_id, .facts = {}};
}

// Observes the request and executes the import of `snapshot` under `wire`
// in `attempt`; the stored import record's evidence.
inline ExchangeAuditEvidence record_import(Store& store, const std::string& attempt,
                                           const Snapshot& snapshot, const std::string& wire) {
  auto observed =
      store.record_exchange_audit(import_request_observed(attempt, snapshot.replica_id, wire));
  EXPECT_TRUE(observed.has_value()) << observed.error().text();
  auto imported = store.execute_authenticated_import(
      wire, snapshot, import_decision(attempt, snapshot.replica_id, wire));
  EXPECT_TRUE(imported.has_value()) << imported.error().text();
  if (!imported) return {};
  return imported->second;
}

}  // namespace corvane_manager_ha_lab::durable::testing_support

#endif
