// The exchange audit record: one immutable row per phase of an exchange
// attempt, its enumerations (the error category is the store's and the
// network's, in durable/error.h), its canonical JSON, its digest, the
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

#include <array>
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

// The digest of ["corvane-manager-ha-exchange-audit/1", record_json], the
// record JSON embedded as an escaped string, not as an object.
std::string audit_digest(std::string_view record_json);

// "audit-" + the digest of "<attempt_id>:<mixed-case phase name>": the
// identity of the record of `phase` in attempt `attempt_id`, so an attempt
// has at most one record per phase also by identity.
std::string audit_event_id(std::string_view attempt_id, AuditPhase phase);

// Exactly 64 characters of `0`-`9` and `a`-`f`.
bool is_hex_digest(std::string_view text);

// The prefix of every attempt identity this store generates.
inline constexpr std::string_view ATTEMPT_PREFIX = "attempt:";

// The prefix of a wire nonce that names an unauthenticated inbound request.
inline constexpr std::string_view PREAUTH_PREFIX = "preauth:";

// "preauth:" followed by a hex digest.
bool is_preauth_nonce(std::string_view text);

}  // namespace corvane_manager_ha_lab::durable

namespace corvane_manager_ha_lab::json {

template <>
struct Enum<durable::AuditDirection> {
  using E = durable::AuditDirection;
  static constexpr std::string_view name = "AuditDirection";
  static constexpr std::array entries = std::to_array<EnumEntry<E>>({
      {E::Inbound, "inbound"},
      {E::Outbound, "outbound"},
  });
};

// The name column is the mixed-case name used in event identities.
template <>
struct Enum<durable::AuditPhase> {
  using E = durable::AuditPhase;
  static constexpr std::string_view name = "AuditPhase";
  static constexpr std::array entries = std::to_array<EnumEntry<E>>({
      {E::OutboundRequestPrepared, "outbound_request_prepared", "OutboundRequestPrepared"},
      {E::OutboundExchangeCompleted, "outbound_exchange_completed", "OutboundExchangeCompleted"},
      {E::InboundRequestObserved, "inbound_request_observed", "InboundRequestObserved"},
      {E::InboundImportCommitted, "inbound_import_committed", "InboundImportCommitted"},
      {E::InboundRefusalRecorded, "inbound_refusal_recorded", "InboundRefusalRecorded"},
      {E::InboundReplyPrepared, "inbound_reply_prepared", "InboundReplyPrepared"},
      {E::InboundReplyWriteObserved, "inbound_reply_write_observed", "InboundReplyWriteObserved"},
      {E::InboundDiagnosticReplyWritten, "inbound_diagnostic_reply_written",
       "InboundDiagnosticReplyWritten"},
      {E::InboundConnectionClosed, "inbound_connection_closed", "InboundConnectionClosed"},
  });
};

template <>
struct Enum<durable::AuditOutcome> {
  using E = durable::AuditOutcome;
  static constexpr std::string_view name = "AuditOutcome";
  static constexpr std::array entries = std::to_array<EnumEntry<E>>({
      {E::Accepted, "accepted"},
      {E::AuthenticatedRefusal, "authenticated_refusal"},
      {E::UnauthenticatedDiagnostic, "unauthenticated_diagnostic"},
      {E::Unavailable, "unavailable"},
      {E::Malformed, "malformed"},
      {E::Incomplete, "incomplete"},
  });
};

// The members in field order: the record JSON, the digest input and the
// names of the table's first columns.
template <>
struct Record<durable::ExchangeAuditEvent> {
  using T = durable::ExchangeAuditEvent;
  static constexpr std::string_view name = "ExchangeAuditEvent";
  static constexpr auto fields = std::tuple{
      field("audit_event_id", &T::audit_event_id),
      field("attempt_id", &T::attempt_id),
      field("wire_nonce", &T::wire_nonce),
      field("direction", &T::direction),
      field("phase", &T::phase),
      field("authenticated_peer_id", &T::authenticated_peer_id),
      field("peer_claim", &T::peer_claim),
      field("operation_id", &T::operation_id),
      field("request_frame_bytes", &T::request_frame_bytes),
      field("request_announced_body_bytes", &T::request_announced_body_bytes),
      field("request_sha256", &T::request_sha256),
      field("reply_frame_bytes", &T::reply_frame_bytes),
      field("reply_announced_body_bytes", &T::reply_announced_body_bytes),
      field("reply_sha256", &T::reply_sha256),
      field("outcome", &T::outcome),
      field("error_category", &T::error_category),
      field("reason_code", &T::reason_code),
      field("local_receipt_operation_id", &T::local_receipt_operation_id),
      field("local_receipt_sha256", &T::local_receipt_sha256),
      field("remote_receipt_operation_id", &T::remote_receipt_operation_id),
      field("remote_receipt_sha256", &T::remote_receipt_sha256),
      field("replayed", &T::replayed),
  };
};

template <>
struct Record<durable::ExchangeAuditEvidence> {
  using T = durable::ExchangeAuditEvidence;
  static constexpr std::string_view name = "ExchangeAuditEvidence";
  static constexpr auto fields = std::tuple{field("event", &T::event), field("sha256", &T::sha256)};
};

}  // namespace corvane_manager_ha_lab::json

#endif
