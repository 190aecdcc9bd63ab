// The canonical read-only inspection of a manager store: its identity, its
// whole verified fact history with the state materialized from it, its
// receipts, its exchange audit trail, the attempts that never reached a
// terminal phase and the import receipts no audit record accounts for,
// with a digest over each of the history, the receipts and the trail.
//
// The inspection never opens the store itself: it works on a private copy
// of the store's files (read_only_snapshot.h), opened read-only and read
// inside one deferred transaction, so it may run while a daemon writes to
// the store and every member describes one and the same state. The copy is
// removed when the inspection returns, whatever happened.
//
// Stateless; `CanonicalStoreInspection` is a plain value.
#ifndef CORVANE_MANAGER_HA_DURABLE_INSPECT_H
#define CORVANE_MANAGER_HA_DURABLE_INSPECT_H

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "durable/audit_record.h"
#include "durable/audit_verify.h"
#include "durable/error.h"
#include "durable/receipt.h"
#include "fact.h"
#include "json_record.h"
#include "materialize.h"
#include "topology.h"

namespace corvane_manager_ha_lab::durable {

struct CanonicalStoreInspection {
  std::uint32_t schema_version = 0;
  std::string logical_manager_id;
  std::string replica_id;
  std::uint64_t history_count = 0;
  std::vector<Fact> ordered_facts;  // event_id order
  std::string logical_history_sha256;
  std::vector<Fact> current;  // SubjectKey order
  std::vector<Conflict> conflicts;
  std::vector<std::string> blocked_exclusive_resources;
  std::uint64_t receipt_count = 0;
  std::vector<ReceiptEvidence> ordered_receipts;  // operation_id order
  std::string receipt_set_sha256;
  std::uint64_t audit_event_count = 0;
  std::vector<ExchangeAuditEvidence> ordered_audit_events;  // audit_event_id order
  std::string audit_set_sha256;
  std::vector<IncompleteAttempt> incomplete_attempts;
  // Import receipts (laboratory or authenticated) that no committed-import
  // record refers to, in receipt order.
  std::vector<std::string> unaudited_import_receipt_ids;
  std::string sqlite_integrity_result;

  friend bool operator==(const CanonicalStoreInspection&,
                         const CanonicalStoreInspection&) = default;
};

// Inspects the store at `database_path` as the store of replica
// `replica_id` of `configuration`. Refused(identity_mismatch) for a store
// of another replica or topology, Refused(unsupported_schema) for another
// schema version; every verification failure of a store transaction fails
// the inspection the same way.
[[nodiscard]] std::expected<CanonicalStoreInspection, DurableError> inspect_read_only(
    const std::filesystem::path& database_path, const Configuration& configuration,
    const std::string& replica_id);

}  // namespace corvane_manager_ha_lab::durable

namespace corvane_manager_ha_lab::json {

// The members in output order.
template <>
struct Record<durable::CanonicalStoreInspection> {
  using T = durable::CanonicalStoreInspection;
  static constexpr std::string_view name = "CanonicalStoreInspection";
  static constexpr auto fields = std::tuple{
      field("schema_version", &T::schema_version),
      field("logical_manager_id", &T::logical_manager_id),
      field("replica_id", &T::replica_id),
      field("history_count", &T::history_count),
      field("ordered_facts", &T::ordered_facts),
      field("logical_history_sha256", &T::logical_history_sha256),
      field("current", &T::current),
      field("conflicts", &T::conflicts),
      field("blocked_exclusive_resources", &T::blocked_exclusive_resources),
      field("receipt_count", &T::receipt_count),
      field("ordered_receipts", &T::ordered_receipts),
      field("receipt_set_sha256", &T::receipt_set_sha256),
      field("audit_event_count", &T::audit_event_count),
      field("ordered_audit_events", &T::ordered_audit_events),
      field("audit_set_sha256", &T::audit_set_sha256),
      field("incomplete_attempts", &T::incomplete_attempts),
      field("unaudited_import_receipt_ids", &T::unaudited_import_receipt_ids),
      field("sqlite_integrity_result", &T::sqlite_integrity_result),
  };
};

}  // namespace corvane_manager_ha_lab::json

#endif
