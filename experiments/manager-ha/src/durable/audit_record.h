// The exchange audit record: one immutable row per phase of an exchange
// attempt, its four enumerations, its canonical JSON, its digest, the
// identity of an event, and the evidence form in which a stored record is
// handed back.
//
// `ExchangeAuditEvent` is declared once below; its member table drives the
// record JSON (members in field order, absent optionals as null), the audit
// digest input and the columns of the `exchange_audit_events` row, which
// repeat the members under the same names.
//
// Plain values and pure functions; safe to share read-only between threads.
#ifndef CORVANE_MANAGER_HA_DURABLE_AUDIT_RECORD_H
#define CORVANE_MANAGER_HA_DURABLE_AUDIT_RECORD_H

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "durable/error.h"
#include "json_record.h"

namespace corvane_manager_ha_lab::durable {

// Declaration order is the order in which directions are sorted.
enum class AuditDirection {
  Inbound,
  Outbound,
};

// Declaration order is the order of phases inside an attempt.
enum class AuditPhase {
  OutboundRequestPrepared,        // the client encoded its request and intends to send it
  OutboundExchangeCompleted,      // the client's attempt ended, well or not
  InboundRequestObserved,         // the server read (or failed to read) a request and judged it
  InboundImportCommitted,         // the server committed an authenticated import
  InboundRefusalRecorded,         // the server refuses an authenticated request
  InboundReplyPrepared,           // the server encoded its signed reply and intends to write it
  InboundReplyWriteObserved,      // the server wrote (or failed to write) the signed reply
  InboundDiagnosticReplyWritten,  // the server wrote an unsigned diagnostic reply
  InboundConnectionClosed,        // the server closed without a reply frame
};

enum class AuditOutcome {
  Accepted,              // an authenticated request accepted, an import committed or acknowledged
  AuthenticatedRefusal,  // an authenticated party refused the request
  UnauthenticatedDiagnostic,  // authentication failed; only an unsigned diagnostic applies
  Unavailable,                // time-out, closed connection, partial transfer, store unavailable
  Malformed,                  // a message or frame did not decode or broke the protocol
  Incomplete,                 // a prepared phase: the result is still open
};

enum class AuditErrorCategory {
  Unavailable,
  Refused,
  Malformed,
};

// The direction a phase belongs to.
AuditDirection phase_direction(AuditPhase phase);

// One audit record. Byte counts are of whole frames, the 4-byte length
// prefix included; announced sizes are the prefix's value.
struct ExchangeAuditEvent {
  std::string audit_event_id;
  std::string attempt_id;  // "attempt:" + hex digest
  std::string wire_nonce;  // a token, or "preauth:" + hex digest for unauthenticated requests
  AuditDirection direction = AuditDirection::Inbound;
  AuditPhase phase = AuditPhase::InboundRequestObserved;
  std::optional<std::string> authenticated_peer_id;  // the peer whose code was verified
  std::optional<std::string> peer_claim;    // the peer named by the message, verified or not
  std::optional<std::string> operation_id;  // the wire operation identity
  std::uint64_t request_frame_bytes = 0;
  std::optional<std::uint64_t> request_announced_body_bytes;
  std::optional<std::string> request_sha256;
  std::uint64_t reply_frame_bytes = 0;
  std::optional<std::uint64_t> reply_announced_body_bytes;
  std::optional<std::string> reply_sha256;
  AuditOutcome outcome = AuditOutcome::Incomplete;
  std::optional<AuditErrorCategory> error_category;
  std::optional<RefusalReason> reason_code;
  std::optional<std::string> local_receipt_operation_id;  // a receipt in this store
  std::optional<std::string> local_receipt_sha256;
  std::optional<std::string> remote_receipt_operation_id;  // the peer's receipt, as it reported
  std::optional<std::string> remote_receipt_sha256;
  bool replayed = false;  // the import referred to was an idempotent replay

  friend bool operator==(const ExchangeAuditEvent&, const ExchangeAuditEvent&) = default;
};

// A stored record with its audit digest (the row's `sha256`).
struct ExchangeAuditEvidence {
  ExchangeAuditEvent event;
  std::string sha256;

  friend bool operator==(const ExchangeAuditEvidence&, const ExchangeAuditEvidence&) = default;
};

// Exactly 64 characters of `0`-`9` and `a`-`f`.
bool is_hex_digest(std::string_view text);

// The prefix of every attempt identity this store generates.
inline constexpr std::string_view ATTEMPT_PREFIX = "attempt:";

// The prefix of a wire nonce that names an unauthenticated inbound request.
inline constexpr std::string_view PREAUTH_PREFIX = "preauth:";

// "preauth:" followed by a hex digest.
bool is_preauth_nonce(std::string_view text);

}  // namespace corvane_manager_ha_lab::durable

#endif
