/*
 * Merges another replica's snapshot into the local replica, and builds the request for an import
 * that arrived over the network. import_snapshot first restores the snapshot on its own, then
 * ingests its facts one at a time. authenticated_import derives the receipt identity and pairs the
 * Import request with its receipt context.
 */
#include "durable/import.h"

#include <utility>

namespace corvane_manager_ha_lab::durable {

[[nodiscard]] std::expected<Response::Imported, DurableError> import_snapshot(
    const Topology& topology, Replica& local, const Snapshot& snapshot) {
  auto restored = restore_snapshot(topology, snapshot);
  if (!restored) return std::unexpected(restored.error());
  // Counting by size difference leaves out facts already held. For example, 10 local facts plus a
  // snapshot of 4, one of them already held, gives 13: inserted 3, history_len 13.
  const std::size_t before = local.facts.size();
  for (const auto& [id, fact] : restored->facts) {
    // The first bad fact stops the loop, and the facts before it stay in `local`.
    if (!within_honest_counts(fact) || !local.ingest(fact)) {
      return std::unexpected(DurableError::refused(RefusalReason::PolicyViolation));
    }
  }
  return Response::Imported{.inserted = local.facts.size() - before,
                            .history_len = local.facts.size()};
}

[[nodiscard]] std::expected<AuthenticatedImport, DurableError> authenticated_import(
    const Topology& topology, const std::string& wire_operation_id, Snapshot snapshot) {
  auto receipt_id =
      authenticated_import_receipt_id(topology, snapshot.replica_id, wire_operation_id);
  if (!receipt_id) return std::unexpected(receipt_id.error());
  // The context copies snapshot.replica_id here, before the snapshot is moved into the request
  // below.
  ReceiptMetadata context{.source_replica_id = snapshot.replica_id,
                          .wire_operation_id = wire_operation_id,
                          .kind = ReceiptKind::AuthenticatedImport};
  return AuthenticatedImport{
      .request = Request{Request::Import{.operation_id = std::move(*receipt_id),
                                         .snapshot = std::move(snapshot)}},
      .context = std::move(context)};
}

}  // namespace corvane_manager_ha_lab::durable
