// The receipts table: its row, looking up the receipt of an operation
// identifier, storing a new one, and reading every receipt's evidence.
//
// A receipt row is written once, inside the transaction that executed its
// request, and never changed. A repeat of an operation matches its receipt
// only when the request bytes, the kind and the source and wire identifiers
// are all identical; it then gets the stored response back, whatever has
// happened to the history since.
//
// Stateless; runs on the caller's connection inside the caller's open
// transaction.
#ifndef CORVANE_MANAGER_HA_DURABLE_RECEIPT_TABLE_H
#define CORVANE_MANAGER_HA_DURABLE_RECEIPT_TABLE_H

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "durable/connection.h"
#include "durable/error.h"
#include "durable/executed.h"
#include "durable/receipt.h"
#include "durable/response.h"
#include "durable/table_row.h"

namespace corvane_manager_ha_lab::durable {

// One row of the receipts table as stored. The kind stays text here: replay,
// verification and evidence each treat an unknown kind their own way.
struct ReceiptRow {
  std::string operation_id;
  std::string kind;
  std::optional<std::string> source_replica_id;
  std::optional<std::string> wire_operation_id;
  std::string request_json;
  std::string response_json;
  std::string sha256;

  friend bool operator==(const ReceiptRow&, const ReceiptRow&) = default;
};

template <>
struct TableRow<ReceiptRow> {
  using T = ReceiptRow;
  static constexpr std::string_view table = "receipts";
  static constexpr auto columns =
      std::tuple{json::field("operation_id", &T::operation_id),
                 json::field("kind", &T::kind),
                 json::field("source_replica_id", &T::source_replica_id),
                 json::field("wire_operation_id", &T::wire_operation_id),
                 json::field("request_json", &T::request_json),
                 json::field("response_json", &T::response_json),
                 json::field("sha256", &T::sha256)};
};

// The columns of a receipt row that say what it records, without its
// request and response bodies: what an audit record's link to its receipt
// is checked against. A receipt's bodies hold whole histories, so the
// check, made for every linked audit record, does not read them.
struct ReceiptLinkRow {
  std::string kind;
  std::optional<std::string> source_replica_id;
  std::optional<std::string> wire_operation_id;

  friend bool operator==(const ReceiptLinkRow&, const ReceiptLinkRow&) = default;
};

template <>
struct TableRow<ReceiptLinkRow> {
  using T = ReceiptLinkRow;
  static constexpr std::string_view table = "receipts";
  static constexpr auto columns = std::tuple{
      json::field("kind", &T::kind), json::field("source_replica_id", &T::source_replica_id),
      json::field("wire_operation_id", &T::wire_operation_id)};
};

// The evidence of `row`, whose kind text has been read as `kind`.
ReceiptEvidence evidence_of(ReceiptRow row, ReceiptKind kind);

// The receipt row stored under `operation_id`, if any.
[[nodiscard]] std::expected<std::optional<ReceiptRow>, DurableError> find_receipt_row(
    Connection& connection, const std::string& operation_id);

// Calls `visit` with every receipt row in operation_id order; stops at the
// first error, the visitor's own included.
[[nodiscard]] std::expected<void, DurableError> for_each_receipt_row(
    Connection& connection,
    const std::function<std::expected<void, DurableError>(ReceiptRow&&)>& visit);

// The stored outcome of `operation_id` marked replayed, when its receipt
// matches `request_json` and `context`; nothing when there is no receipt;
// Refused(operation_id_reused) when the receipt holds other content.
[[nodiscard]] std::expected<std::optional<Executed>, DurableError> replay_receipt(
    Connection& connection, const std::string& operation_id, std::string_view request_json,
    const ReceiptMetadata& context);

// Stores the receipt of a request just executed and returns its evidence.
[[nodiscard]] std::expected<ReceiptEvidence, DurableError> store_receipt(
    Connection& connection, std::string_view logical_manager_id, const std::string& operation_id,
    const ReceiptMetadata& context, const std::string& request_json, const Response& response);

// The evidence of every stored receipt in operation_id order. A kind text
// that names no kind is Storage with the JSON reader's message.
[[nodiscard]] std::expected<std::vector<ReceiptEvidence>, DurableError> load_receipt_evidence(
    Connection& connection);

}  // namespace corvane_manager_ha_lab::durable

#endif
