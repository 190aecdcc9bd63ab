/*
 * Produces the canonical inspection of a store from a private read-only copy of its files.
 * inspect_read_only checks the path and the configuration before copying, then runs
 * inspect_connection inside one deferred transaction. inspect_connection checks the schema
 * version, the schema, the identity, SQLite's integrity check and every store transaction, in that
 * order. Only then does it gather the facts, the materialized view, the receipts, the audit trail
 * and the digests. The helpers compute labelled digests and find the import receipts that no
 * committed-import audit record names.
 */
#include "durable/inspect.h"

#include <set>
#include <utility>

#include "digest.h"
#include "durable/canonical_json.h"
#include "durable/file_access.h"
#include "durable/identity.h"
#include "durable/read_only_snapshot.h"
#include "durable/receipt_table.h"
#include "durable/schema.h"
#include "durable/store.h"
#include "durable/transaction.h"
#include "durable/verify.h"

namespace corvane_manager_ha_lab::durable {

namespace {

// Each digest starts with its own label, so the history digest and the audit digest are computed
// over differently labelled input.
constexpr std::string_view LOGICAL_HISTORY_DOMAIN = "corvane-manager-ha-logical-history/1";
constexpr std::string_view AUDIT_SET_DOMAIN = "corvane-manager-ha-audit-set/1";
// The single text SQLite's integrity_check returns for a healthy database.
constexpr std::string_view INTEGRITY_OK = "ok";

// The history's digest: the same for every replica holding the same
// history under the same topology.
std::string logical_history_digest(std::string_view logical_manager_id,
                                   std::string_view topology_digest,
                                   const std::vector<Fact>& facts) {
  // The manager id and topology digest are hashed with the facts, so the same facts under another
  // topology give another digest.
  return domain_digest(LOGICAL_HISTORY_DOMAIN, logical_manager_id, topology_digest, facts);
}

std::string audit_set_digest(const std::vector<ExchangeAuditEvidence>& audits) {
  return domain_digest(AUDIT_SET_DOMAIN, audits);
}

// The operation identities of import receipts that no committed-import
// record refers to, in receipt order.
std::vector<std::string> unaudited_import_receipts(
    const std::vector<ReceiptEvidence>& receipts,
    const std::vector<ExchangeAuditEvidence>& audits) {
  // The views point into the strings of `audits`, which outlive this set.
  std::set<std::string_view> audited;
  for (const ExchangeAuditEvidence& evidence : audits) {
    const ExchangeAuditEvent& event = evidence.event;
    if (event.phase == AuditPhase::InboundImportCommitted && event.local_receipt_operation_id) {
      audited.insert(*event.local_receipt_operation_id);
    }
  }
  std::vector<std::string> unaudited;
  for (const ReceiptEvidence& receipt : receipts) {
    // Every kind of receipt other than Observe counts as an import. For example, with receipts A
    // (Observe), B and C, and a committed record naming C, the result is [B].
    if (receipt.kind != ReceiptKind::Observe && !audited.contains(receipt.operation_id)) {
      unaudited.push_back(receipt.operation_id);
    }
  }
  return unaudited;
}

// Everything the inspection reports, read inside the open transaction.
[[nodiscard]] std::expected<CanonicalStoreInspection, DurableError> inspect_connection(
    Connection& connection, const Topology& topology, const std::string& replica_id) {
  auto version = connection.user_version();
  if (!version) return std::unexpected(version.error());
  // The version is checked before anything reads the tables.
  if (*version != SCHEMA_VERSION) {
    return std::unexpected(DurableError::refused(RefusalReason::UnsupportedSchema));
  }
  // The schema is verified before the identity table is read.
  if (auto schema = verify_immutable_schema(connection); !schema) {
    return std::unexpected(schema.error());
  }
  const std::string topology_json = json(topology);
  if (auto identity = verify_identity(connection, replica_id, topology_json); !identity) {
    return std::unexpected(identity.error());
  }
  auto integrity = connection.pragma_text("integrity_check");
  if (!integrity) return std::unexpected(integrity.error());
  // Any other text, such as a list of problems, is reported as corruption.
  if (*integrity != INTEGRITY_OK) {
    return std::unexpected(DurableError::corrupt("SQLite integrity check failed"));
  }
  // The proofs of every store transaction: receipts, facts, audit trail.
  auto verified = verify_all(connection, topology, replica_id);
  if (!verified) return std::unexpected(verified.error());
  // `audits` is a mutable reference so the audits can be moved into the result below.
  const Replica& local = verified->local;
  std::vector<ExchangeAuditEvidence>& audits = verified->audits;
  auto receipts = load_receipt_evidence(connection);
  if (!receipts) return std::unexpected(receipts.error());

  CanonicalStoreInspection out;
  out.ordered_facts.reserve(local.facts.size());
  // The facts are copied in the map's iteration order; the member's own comment calls this
  // event_id order.
  for (const auto& [id, fact] : local.facts) out.ordered_facts.push_back(fact);
  out.logical_history_sha256 =
      logical_history_digest(topology.logical_manager_id, digest(topology_json), out.ordered_facts);
  out.receipt_set_sha256 = receipt_set_digest(*receipts);
  out.audit_set_sha256 = audit_set_digest(audits);
  auto incomplete = incomplete_attempts(audits);
  if (!incomplete) return std::unexpected(incomplete.error());
  out.incomplete_attempts = std::move(*incomplete);
  // This must run before the receipts and audits are moved out below.
  out.unaudited_import_receipt_ids = unaudited_import_receipts(*receipts, audits);

  View view = materialize(local.facts);
  // The version already equals SCHEMA_VERSION at this point.
  out.schema_version = static_cast<std::uint32_t>(*version);
  out.logical_manager_id = topology.logical_manager_id;
  out.replica_id = replica_id;
  out.history_count = out.ordered_facts.size();
  out.current = view.current_facts();
  out.conflicts = std::move(view.conflicts);
  out.blocked_exclusive_resources.assign(view.blocked_exclusive_resources.begin(),
                                         view.blocked_exclusive_resources.end());
  // The receipt count is taken before the receipts are moved; the audit count below is taken the
  // same way.
  out.receipt_count = receipts->size();
  out.ordered_receipts = std::move(*receipts);
  out.audit_event_count = audits.size();
  out.ordered_audit_events = std::move(audits);
  out.sqlite_integrity_result = std::move(*integrity);
  return out;
}

}  // namespace

[[nodiscard]] std::expected<CanonicalStoreInspection, DurableError> inspect_read_only(
    const std::filesystem::path& database_path, const Configuration& configuration,
    const std::string& replica_id) {
  // A link or non-regular file is refused before any configuration work or copying happens.
  if (auto regular = require_regular_nonsymlink(database_path); !regular) {
    return std::unexpected(regular.error());
  }
  // An invalid configuration fails before the store's files are copied.
  auto topology = validate_local_configuration(configuration, replica_id);
  if (!topology) return std::unexpected(topology.error());
  auto copy = open_read_only_snapshot(database_path);
  if (!copy) return std::unexpected(copy.error());
  // Sets the store's usual busy timeout on the copy's connection before the transaction begins.
  if (auto busy = copy->connection.set_busy_timeout(STORE_BUSY_TIMEOUT); !busy) {
    return std::unexpected(busy.error());
  }
  // One deferred transaction: every member describes the same state. It
  // is ended before the copy goes.
  auto transaction = Transaction::begin(copy->connection, TransactionMode::Deferred);
  if (!transaction) return std::unexpected(transaction.error());
  // On failure, returning destroys the transaction before the copy, because locals are destroyed
  // in reverse order.
  auto inspection = inspect_connection(copy->connection, *topology, replica_id);
  if (!inspection) return std::unexpected(inspection.error());
  // The transaction only reads, so committing it just ends the read.
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(committed.error());
  }
  return inspection;
}

}  // namespace corvane_manager_ha_lab::durable
