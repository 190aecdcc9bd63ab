/*
 * Proves a store sound before a transaction works on it, and hands back what that proof rebuilt.
 * verify_all runs the schema check, the receipt check, load and load_audits in that order, and
 * returns the first error it meets; otherwise it moves the loaded replica and audit records into
 * the result. Each receipt is checked by parsing its kind and request, then matching the row's
 * kind, source and wire identifiers against that request, then recomputing its digest, and finally
 * parsing its response, so the reported text names the first check that failed.
 */
#include "durable/verify.h"

#include <optional>
#include <utility>

#include "durable/audit_verify.h"
#include "durable/load.h"
#include "durable/receipt.h"
#include "durable/receipt_table.h"
#include "durable/request.h"
#include "durable/response.h"
#include "durable/schema.h"

namespace corvane_manager_ha_lab::durable {

namespace {

// Whether the row's kind, source and wire identifiers are the ones its
// request can have been stored with.
[[nodiscard]] std::expected<bool, DurableError> agrees_with_request(
    const ReceiptRow& row, ReceiptKind kind, const Request& request,
    std::string_view logical_manager_id) {
  // Network-style operation identifiers belong only to authenticated imports; an observe or
  // laboratory import row carrying one fails below.
  const bool network = is_network_operation_id(row.operation_id);
  if (const auto* observe = std::get_if<Request::Observe>(&request.value)) {
    // An observe request needs an observe kind and no source or wire identifier, so an observe row
    // relabelled as an import fails here rather than in the import branch.
    return kind == ReceiptKind::Observe && observe->operation_id == row.operation_id && !network &&
           !row.source_replica_id && !row.wire_operation_id;
  }
  const auto* import = std::get_if<Request::Import>(&request.value);
  // A request that is neither observe nor import fails here. A row with no source also fails,
  // because an empty optional never equals the snapshot's replica id.
  if (import == nullptr || import->operation_id != row.operation_id ||
      row.source_replica_id != import->snapshot.replica_id) {
    return false;
  }
  if (kind == ReceiptKind::LaboratoryImport) return !network && !row.wire_operation_id;
  // An authenticated import's operation id must be recomputed from the logical manager id, its
  // source and its wire id. A row copied from another manager therefore fails even when every
  // other field agrees.
  if (kind != ReceiptKind::AuthenticatedImport || !network || !row.wire_operation_id) return false;
  return authenticated_import_receipt_id_parts(logical_manager_id, *row.source_replica_id,
                                               *row.wire_operation_id) == row.operation_id;
}

[[nodiscard]] std::expected<void, DurableError> verify_receipt(
    const ReceiptRow& row, std::string_view logical_manager_id) {
  auto kind = json::parse_enum<ReceiptKind>(row.kind);
  if (!kind) return std::unexpected(DurableError::corrupt("stored receipt kind is invalid"));
  auto request = json::from_json<Request>(row.request_json);
  if (!request) return std::unexpected(DurableError::corrupt("stored receipt request is invalid"));
  auto agrees = agrees_with_request(row, *kind, *request, logical_manager_id);
  if (!agrees) return std::unexpected(agrees.error());
  if (!*agrees) {
    return std::unexpected(
        DurableError::corrupt("stored receipt kind or source does not match its request"));
  }
  // The logical manager id is part of the digest, so the same rows fail with a hash mismatch under
  // another manager id.
  if (receipt_digest(logical_manager_id, row.operation_id, evidence_of(row, *kind),
                     row.request_json, row.response_json) != row.sha256) {
    return std::unexpected(DurableError::corrupt("stored receipt hash mismatch"));
  }
  // The response is parsed only after the digest matches, so an unreadable response that carries a
  // correct digest reaches this check and is reported as invalid.
  if (!json::from_json<Response>(row.response_json)) {
    return std::unexpected(DurableError::corrupt("stored receipt response is invalid"));
  }
  return {};
}

}  // namespace

[[nodiscard]] std::expected<void, DurableError> verify_receipts(
    Connection& connection, std::string_view logical_manager_id) {
  return for_each_receipt_row(
      connection, [&](ReceiptRow&& row) { return verify_receipt(row, logical_manager_id); });
}

[[nodiscard]] std::expected<VerifiedStore, DurableError> verify_all(Connection& connection,
                                                                    const Topology& topology,
                                                                    const std::string& replica_id) {
  // The schema is checked before any row is read, so a dropped trigger is reported as a schema
  // mismatch rather than as whatever a row check happens to find.
  if (auto schema = verify_immutable_schema(connection); !schema) {
    return std::unexpected(schema.error());
  }
  if (auto receipts = verify_receipts(connection, topology.logical_manager_id); !receipts) {
    return std::unexpected(receipts.error());
  }
  // Both loads read through the caller's connection, so the result describes the state inside the
  // caller's transaction.
  auto local = load(connection, topology, replica_id);
  if (!local) return std::unexpected(local.error());
  auto audits = load_audits(connection, topology, replica_id);
  if (!audits) return std::unexpected(audits.error());
  return VerifiedStore{.local = std::move(*local), .audits = std::move(*audits)};
}

}  // namespace corvane_manager_ha_lab::durable
