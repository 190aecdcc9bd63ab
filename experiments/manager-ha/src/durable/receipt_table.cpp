/*
 * Reads and writes the receipts table through the generic row helpers, and turns stored rows into
 * receipt evidence. replay_receipt looks up a row by operation identifier. It refuses the row when
 * the request bytes, kind text or source and wire identifiers differ from the caller's; otherwise
 * it parses the stored response and returns it marked replayed. store_receipt serializes the
 * response, digests it with the logical manager, operation, context and request, and inserts the
 * row. load_receipt_evidence walks every row in operation_id order and parses each kind text on
 * the way.
 */
#include "durable/receipt_table.h"

#include <utility>

#include "durable/canonical_json.h"

namespace corvane_manager_ha_lab::durable {

namespace {

// The kind is compared as text against the canonical text of the context's kind. Optional
// identifiers are equal only when both are empty or both hold the same string.
bool matches(const ReceiptRow& stored, std::string_view request_json,
             const ReceiptMetadata& context) {
  return stored.request_json == request_json && stored.kind == json::enum_text(context.kind) &&
         stored.source_replica_id == context.source_replica_id &&
         stored.wire_operation_id == context.wire_operation_id;
}

}  // namespace

// Takes the row by value so the operation identifier, digest and identifiers can be moved into the
// evidence. The request and response bodies are left behind in the discarded row.
ReceiptEvidence evidence_of(ReceiptRow row, ReceiptKind kind) {
  return ReceiptEvidence{
      {.operation_id = std::move(row.operation_id), .sha256 = std::move(row.sha256)},
      {.source_replica_id = std::move(row.source_replica_id),
       .wire_operation_id = std::move(row.wire_operation_id),
       .kind = kind}};
}

[[nodiscard]] std::expected<std::optional<ReceiptRow>, DurableError> find_receipt_row(
    Connection& connection, const std::string& operation_id) {
  return find_row<ReceiptRow>(connection, "WHERE operation_id=?1", operation_id);
}

[[nodiscard]] std::expected<void, DurableError> for_each_receipt_row(
    Connection& connection,
    const std::function<std::expected<void, DurableError>(ReceiptRow&&)>& visit) {
  return for_each_row<ReceiptRow>(connection, "ORDER BY operation_id", visit);
}

[[nodiscard]] std::expected<std::optional<Executed>, DurableError> replay_receipt(
    Connection& connection, const std::string& operation_id, std::string_view request_json,
    const ReceiptMetadata& context) {
  auto stored = find_receipt_row(connection, operation_id);
  if (!stored) return std::unexpected(stored.error());
  // A missing row is not an error: the empty result tells the caller that no receipt exists for
  // this operation identifier.
  if (!*stored) return std::nullopt;
  // The same operation identifier with any other content is refused instead of replayed.
  if (!matches(**stored, request_json, context)) {
    return std::unexpected(DurableError::refused(RefusalReason::OperationIdReused));
  }
  // The outcome is rebuilt from the stored bytes, so a repeat gets the original response. A stored
  // body that no longer parses is returned as the reader's error.
  auto response = from_json<Response>((*stored)->response_json);
  if (!response) return std::unexpected(response.error());
  // After matches, context.kind names the same kind as the stored text, so the stored text need
  // not be parsed again.
  return Executed{.response = std::move(*response),
                  .receipt = evidence_of(std::move(**stored), context.kind),
                  .replayed = true};
}

[[nodiscard]] std::expected<ReceiptEvidence, DurableError> store_receipt(
    Connection& connection, std::string_view logical_manager_id, const std::string& operation_id,
    const ReceiptMetadata& context, const std::string& request_json, const Response& response) {
  // The digest is computed over the same response bytes that go into the row.
  std::string response_json = json(response);
  std::string sha256 =
      receipt_digest(logical_manager_id, operation_id, context, request_json, response_json);
  ReceiptRow row{.operation_id = operation_id,
                 .kind = std::string(json::enum_text(context.kind)),
                 .source_replica_id = context.source_replica_id,
                 .wire_operation_id = context.wire_operation_id,
                 .request_json = request_json,
                 .response_json = std::move(response_json),
                 .sha256 = std::move(sha256)};
  // Any insert failure is passed back unchanged, and no evidence is produced.
  if (auto inserted = insert_one_row(connection, row, "receipt"); !inserted) {
    return std::unexpected(inserted.error());
  }
  return evidence_of(std::move(row), context.kind);
}

[[nodiscard]] std::expected<std::vector<ReceiptEvidence>, DurableError> load_receipt_evidence(
    Connection& connection) {
  std::vector<ReceiptEvidence> receipts;
  auto loaded =
      for_each_receipt_row(connection, [&](ReceiptRow&& row) -> std::expected<void, DurableError> {
        // Parsing is strict, so a kind text such as "Observe" stops the whole walk with the JSON
        // reader's message as a Storage error.
        auto kind = json::parse_enum<ReceiptKind>(row.kind);
        if (!kind) return std::unexpected(json_error(kind.error()));
        receipts.push_back(evidence_of(std::move(row), *kind));
        return {};
      });
  if (!loaded) return std::unexpected(loaded.error());
  return receipts;
}

}  // namespace corvane_manager_ha_lab::durable
