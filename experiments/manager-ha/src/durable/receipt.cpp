/*
 * Computes the digests stored with receipts and the identifiers of authenticated imports, each
 * with its own domain tag passed to domain_digest. authenticated_import_receipt_id checks both
 * identifiers as tokens before deriving the identifier through the unchecked _parts form.
 */
#include "durable/receipt.h"

#include "digest.h"
#include "durable/token.h"

namespace corvane_manager_ha_lab::durable {

namespace {

// Changing a tag changes every digest computed under it.
constexpr std::string_view RECEIPT_DOMAIN = "corvane-manager-ha-receipt/2";
constexpr std::string_view NETWORK_IMPORT_DOMAIN = "corvane-manager-ha-network-import/1";
constexpr std::string_view RECEIPT_SET_DOMAIN = "corvane-manager-ha-receipt-set/1";

}  // namespace

std::string receipt_digest(std::string_view logical_manager_id, std::string_view operation_id,
                           const ReceiptMetadata& metadata, std::string_view request_json,
                           std::string_view response_json) {
  return domain_digest(RECEIPT_DOMAIN, logical_manager_id, operation_id, metadata, request_json,
                       response_json);
}

std::string authenticated_import_receipt_id_parts(std::string_view logical_manager_id,
                                                  std::string_view source_replica_id,
                                                  std::string_view wire_operation_id) {
  // The prefix places derived identifiers in the namespace that is_network_operation_id reserves
  // for authenticated imports.
  return std::string(NETWORK_OPERATION_PREFIX) +
         domain_digest(NETWORK_IMPORT_DOMAIN, logical_manager_id, source_replica_id,
                       wire_operation_id);
}

[[nodiscard]] std::expected<std::string, DurableError> authenticated_import_receipt_id(
    const Topology& topology, std::string_view source_replica_id,
    std::string_view wire_operation_id) {
  // The source is checked first, so when both identifiers are invalid the source's error is
  // returned.
  if (auto source = validate_token(source_replica_id); !source) {
    return std::unexpected(source.error());
  }
  if (auto wire = validate_token(wire_operation_id); !wire) return std::unexpected(wire.error());
  return authenticated_import_receipt_id_parts(topology.logical_manager_id, source_replica_id,
                                               wire_operation_id);
}

std::string receipt_set_digest(const std::vector<ReceiptEvidence>& receipts) {
  // Receipts are digested in the order given; nothing here sorts them by operation_id.
  return domain_digest(RECEIPT_SET_DOMAIN, receipts);
}

}  // namespace corvane_manager_ha_lab::durable
