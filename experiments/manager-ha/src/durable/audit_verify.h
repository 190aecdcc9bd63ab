// Verifying the stored exchange audit trail: every row rebuilt from its
// columns and proven to be exactly what recording writes (the single-record
// rules, the peer and remote-receipt identities, the record JSON and its
// digest, the local receipt it links to), then every attempt checked as a
// whole; and the attempts that never reached a terminal phase.
//
// A stored record that fails is Corrupt, with the rule's own text inside
// the corruption message; SQLite errors and columns of the wrong storage
// class are Storage. Checks run row by row in audit_event_id order, each
// row's in a fixed order, and stop at the first failure.
//
// Stateless; runs on the caller's connection inside the caller's
// transaction. `IncompleteAttempt` is a plain value.
#ifndef CORVANE_MANAGER_HA_DURABLE_AUDIT_VERIFY_H
#define CORVANE_MANAGER_HA_DURABLE_AUDIT_VERIFY_H

#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "durable/audit_record.h"
#include "durable/connection.h"
#include "durable/error.h"
#include "json_record.h"
#include "topology.h"

namespace corvane_manager_ha_lab::durable {

// One attempt without a record of a terminal phase, described by its most
// advanced record.
struct IncompleteAttempt {
  AuditDirection direction = AuditDirection::Inbound;
  std::string attempt_id;
  std::string wire_nonce;
  std::optional<std::string> wire_operation_id;
  AuditPhase last_phase = AuditPhase::InboundRequestObserved;

  friend bool operator==(const IncompleteAttempt&, const IncompleteAttempt&) = default;
};

// Every stored record with its stored digest, in audit_event_id order, each
// verified for the store of replica `local_replica_id` of `topology`, and
// then all of them as attempts.
[[nodiscard]] std::expected<std::vector<ExchangeAuditEvidence>, DurableError> load_audits(
    Connection& connection, const Topology& topology, const std::string& local_replica_id);

// A record that names a local receipt must name an authenticated import
// receipt stored with that digest, from its authenticated peer and for its
// wire operation, and be of a phase that may reference one (audit_policy.h). InvalidAudit
// with the broken rule otherwise; records without a reference pass.
[[nodiscard]] std::expected<void, DurableError> verify_audit_receipt_link(
    Connection& connection, const ExchangeAuditEvent& event);

// The attempt rules over stored records, in the given order; a broken rule
// is Corrupt with exactly the rule's message.
[[nodiscard]] std::expected<void, DurableError> verify_audit_sequences(
    const std::vector<ExchangeAuditEvidence>& records);

// The attempts of `records` that lack a terminal phase, inbound attempts
// first, each direction in byte order of attempt identity; the records are
// first verified as attempts.
[[nodiscard]] std::expected<std::vector<IncompleteAttempt>, DurableError> incomplete_attempts(
    const std::vector<ExchangeAuditEvidence>& records);

}  // namespace corvane_manager_ha_lab::durable

namespace corvane_manager_ha_lab::json {

template <>
struct Record<durable::IncompleteAttempt> {
  using T = durable::IncompleteAttempt;
  static constexpr std::string_view name = "IncompleteAttempt";
  static constexpr auto fields = std::tuple{
      field("direction", &T::direction), field("attempt_id", &T::attempt_id),
      field("wire_nonce", &T::wire_nonce), field("wire_operation_id", &T::wire_operation_id),
      field("last_phase", &T::last_phase)};
};

}  // namespace corvane_manager_ha_lab::json

#endif
