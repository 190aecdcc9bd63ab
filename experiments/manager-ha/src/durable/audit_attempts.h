// The rules the records of one exchange attempt obey together: which phases
// may coexist, and which values must agree between them, so that every
// attempt tells one coherent story of one exchange.
//
// Records are grouped by attempt identity; one attempt belongs to one
// direction and holds at most one record per phase. Outbound attempts are a
// prepared request and at most its completion. Inbound attempts start from
// the request observation and may go on to one durable decision (import or
// refusal), the signed reply prepared and written, or instead a diagnostic
// reply or a close. The rules constrain which phases coexist, not the order
// in which they were stored.
//
// The rules report a bare message; callers decide its error kind (an
// invalid audit when a new record is checked, corruption when stored records
// are). Pure functions; safe from any thread.
#ifndef CORVANE_MANAGER_HA_DURABLE_AUDIT_ATTEMPTS_H
#define CORVANE_MANAGER_HA_DURABLE_AUDIT_ATTEMPTS_H

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "durable/audit_policy.h"
#include "durable/audit_record.h"
#include "durable/connection.h"
#include "durable/error.h"
#include "topology.h"

namespace corvane_manager_ha_lab::durable {

// The records of one attempt, in phase order. They point into the records
// that were grouped, which must outlive the grouping.
using AttemptRecords = std::map<AuditPhase, const ExchangeAuditEvent*>;

// (direction, attempt identity): inbound attempts first, each direction's
// attempts in byte order of their identities.
using AttemptKey = std::pair<AuditDirection, std::string>;

using Attempts = std::map<AttemptKey, AttemptRecords>;

// The peer a record speaks of: its authenticated peer if any, otherwise
// the peer it claimed, otherwise none.
const std::optional<std::string>& peer_reference(const ExchangeAuditEvent& event);

// Both records speak of no peer, or of the same one.
bool same_peer_reference(const ExchangeAuditEvent& a, const ExchangeAuditEvent& b);

// Both records reference the same local receipt (identity and digest), or
// both reference none.
bool same_local_receipt(const ExchangeAuditEvent& a, const ExchangeAuditEvent& b);

// `records` grouped into attempts, walking them in the given order. Fails
// when an attempt identity appears in both directions or a phase twice.
[[nodiscard]] std::expected<Attempts, std::string> group_attempts(
    std::span<const ExchangeAuditEvent* const> records);
[[nodiscard]] std::expected<Attempts, std::string> group_attempts(
    const std::vector<ExchangeAuditEvent>& records);

// The rules of one outbound or one inbound attempt.
[[nodiscard]] std::expected<void, std::string> validate_outbound_sequence(
    const AttemptRecords& records);
[[nodiscard]] std::expected<void, std::string> validate_inbound_sequence(
    const AttemptRecords& records);

// Groups `records` and checks every attempt, inbound before outbound, each
// direction in identity order; the first failure is returned.
[[nodiscard]] std::expected<void, std::string> validate_audit_attempts(
    std::span<const ExchangeAuditEvent* const> records);
[[nodiscard]] std::expected<void, std::string> validate_audit_attempts(
    const std::vector<ExchangeAuditEvent>& records);

// Whether `stored`, the records this transaction already loaded and
// verified, together with `candidate` still form valid attempts; a broken
// rule is InvalidAudit with its message.
[[nodiscard]] std::expected<void, DurableError> validate_candidate_audit_sequence(
    const std::vector<ExchangeAuditEvidence>& stored, const ExchangeAuditEvent& candidate);

}  // namespace corvane_manager_ha_lab::durable

#endif
