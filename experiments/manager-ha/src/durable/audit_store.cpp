/*
 * Records exchange audit events so that each audit_event_id is stored once and never altered.
 * insert_audit checks the record on its own and against the configured replicas, turns it into
 * canonical JSON and a digest, and asks replay_existing_audit whether that identity is already
 * stored. Only an unused identity goes on to the checks against its attempt's stored records and
 * its receipt link, and then to the single row insert. prevalidate_authenticated_import_audit runs
 * the same checks before the receipt exists, putting a placeholder in the receipt fields. No state
 * is kept between calls; the connection holds everything.
 */
#include "durable/audit_store.h"

#include <algorithm>
#include <utility>

#include "durable/audit_attempts.h"
#include "durable/audit_rules.h"
#include "durable/audit_table.h"
#include "durable/audit_verify.h"
#include "durable/canonical_json.h"

namespace corvane_manager_ha_lab::durable {

namespace {

using Event = ExchangeAuditEvent;

// Shared refusal text, used both when a stored identity has other bytes and when a re-executed
// import's record differs beyond its receipt fields and `replayed`.
constexpr std::string_view REUSED = "audit event ID reused with different bytes";

// Stands in for the digest of a receipt the import has not written yet: a
// well-formed digest, computed from nothing.
constexpr std::string_view LOCAL_RECEIPT_PLACEHOLDER =
    "0000000000000000000000000000000000000000000000000000000000000000";

std::unexpected<DurableError> invalid(std::string_view text) {
  return std::unexpected(DurableError::invalid_audit(std::string(text)));
}

// The single-record rules, the remote receipt identity, and a verified peer
// that is another declared replica of this store's group.
[[nodiscard]] std::expected<void, DurableError> validate_for_store(
    const Topology& topology, const std::string& local_replica_id, const Event& event) {
  if (auto valid = validate_audit(event); !valid) return valid;
  if (auto identity = validate_audit_identity(topology.logical_manager_id, local_replica_id, event);
      !identity) {
    return identity;
  }
  // A peer is optional, but when present it must be a declared replica other than this store's
  // own.
  if (const auto& peer = event.authenticated_peer_id) {
    if (!topology.replicas.contains(*peer)) return invalid("authenticated peer is not configured");
    if (*peer == local_replica_id) {
      return invalid("authenticated peer must be a distinct configured replica");
    }
  }
  return {};
}

}  // namespace

[[nodiscard]] std::expected<void, DurableError> check_import_event(
    std::string_view wire_operation_id, const Snapshot& snapshot, const ExchangeAuditEvent& event) {
  // The receipt fields must be empty because the import has not written its receipt yet, and the
  // peer must be the replica the snapshot came from.
  const bool consistent =
      event.direction == AuditDirection::Inbound &&
      event.phase == AuditPhase::InboundImportCommitted &&
      event.outcome == AuditOutcome::Accepted && event.operation_id == wire_operation_id &&
      event.authenticated_peer_id == snapshot.replica_id && !event.error_category &&
      !event.reason_code && !event.local_receipt_operation_id && !event.local_receipt_sha256;
  if (!consistent) return invalid("accepted inbound import fields are inconsistent");
  return {};
}

[[nodiscard]] std::expected<std::optional<ExchangeAuditEvidence>, DurableError>
replay_existing_audit(Connection& connection, const ExchangeAuditEvent& event,
                      std::string_view record_json, std::string_view sha256, bool replay_allowed) {
  auto stored = find_audit_row(connection, event.audit_event_id);
  if (!stored) return std::unexpected(stored.error());
  // An empty optional means the identity is unused, so the caller goes on to insert.
  if (!*stored) return std::nullopt;
  // Identical JSON and digest count as the same record and return its evidence.
  if ((*stored)->record_json == record_json && (*stored)->sha256 == sha256) {
    return ExchangeAuditEvidence{event, std::string(sha256)};
  }
  if (!replay_allowed) return invalid(REUSED);

  // The committed import executed again: the record may differ in
  // `replayed` alone, and the version stored first is the one that stands.
  auto first = json::from_json<ExchangeAuditEvent>((*stored)->record_json);
  if (!first) return std::unexpected(DurableError::corrupt("stored audit record is invalid"));
  // A copy of the stored event takes the incoming `replayed`, so any other differing field still
  // fails the comparison. Example: stored replayed=false and incoming replayed=true with all else
  // equal passes.
  Event compared = *first;
  compared.replayed = event.replayed;
  // The stored digest is recomputed from the stored JSON, so a row whose two columns disagree is
  // refused.
  if (compared != event || audit_digest((*stored)->record_json) != (*stored)->sha256) {
    return invalid(REUSED);
  }
  // The first stored event and digest are returned, not the incoming ones.
  return ExchangeAuditEvidence{std::move(*first), std::move((*stored)->sha256)};
}

[[nodiscard]] std::expected<ExchangeAuditEvidence, DurableError> insert_audit(
    Connection& connection, const Topology& topology, const std::string& local_replica_id,
    const ExchangeAuditEvent& event, bool replay_allowed) {
  if (auto valid = validate_for_store(topology, local_replica_id, event); !valid) {
    return std::unexpected(valid.error());
  }
  const std::string record_json = json(event);
  const std::string sha256 = audit_digest(record_json);

  auto existing = replay_existing_audit(connection, event, record_json, sha256, replay_allowed);
  if (!existing) return std::unexpected(existing.error());
  // A record that is already stored returns here, skipping the attempt and receipt checks and
  // writing nothing.
  if (*existing) return std::move(**existing);

  auto attempt = find_attempt_records(connection, event.attempt_id);
  if (!attempt) return std::unexpected(attempt.error());
  if (auto sequence = validate_candidate_audit_sequence(*attempt, event); !sequence) {
    return std::unexpected(sequence.error());
  }
  if (auto linked = verify_audit_receipt_link(connection, event); !linked) {
    return std::unexpected(linked.error());
  }
  // The only write, reached only after every check has passed.
  if (auto inserted = insert_audit_row(connection, event, record_json, sha256); !inserted) {
    return std::unexpected(inserted.error());
  }
  return ExchangeAuditEvidence{event, sha256};
}

[[nodiscard]] std::expected<void, DurableError> prevalidate_authenticated_import_audit(
    Connection& connection, const Topology& topology, const std::string& local_replica_id,
    const ExchangeAuditEvent& event, const std::string& receipt_id) {
  Event candidate = event;
  candidate.local_receipt_operation_id = receipt_id;
  // The real receipt digest is not known yet; a well-formed value lets the receipt-field rules in
  // validate_for_store run.
  candidate.local_receipt_sha256 = std::string(LOCAL_RECEIPT_PLACEHOLDER);
  if (auto valid = validate_for_store(topology, local_replica_id, candidate); !valid) return valid;

  auto attempt = find_attempt_records(connection, candidate.attempt_id);
  if (!attempt) return std::unexpected(attempt.error());
  const std::vector<ExchangeAuditEvidence>& stored = *attempt;
  const auto same_identity = std::ranges::find_if(stored, [&](const ExchangeAuditEvidence& e) {
    return e.event.audit_event_id == candidate.audit_event_id;
  });
  if (same_identity == stored.end()) {
    // A new identity is judged against the attempt's stored records, as insert_audit would judge
    // it.
    return validate_candidate_audit_sequence(stored, candidate);
  }
  // Recorded before: the import is being executed again, and only the
  // receipt fields, which the candidate cannot know yet, may differ.
  Event recorded = same_identity->event;
  // The receipt fields and `replayed` are copied from the candidate so that only the other fields
  // decide the comparison.
  recorded.local_receipt_operation_id = candidate.local_receipt_operation_id;
  recorded.local_receipt_sha256 = candidate.local_receipt_sha256;
  recorded.replayed = candidate.replayed;
  if (recorded != candidate) return invalid(REUSED);
  return {};
}

}  // namespace corvane_manager_ha_lab::durable
