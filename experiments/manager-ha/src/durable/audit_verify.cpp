/*
 * Rebuilds each stored exchange audit row into a record, proves it could have come from this
 * store's recording, checks all records together as attempts, and lists attempts that stopped
 * before a terminal phase. load_audits passes each row to verify_audit_row. That function runs the
 * single-record rules, the identity rules, the peer checks against the topology, the
 * JSON-and-digest image check and, last, the receipt link, and the first failure ends the walk. A
 * single ReceiptLinks object serves every row of one load, so its prepared query is reset and
 * reused. Rule failures found in stored data are turned into Corrupt, while Storage errors pass
 * through unchanged.
 */
#include "durable/audit_verify.h"

#include <map>
#include <string_view>
#include <utility>
#include <variant>

#include "durable/audit_attempts.h"
#include "durable/audit_policy.h"
#include "durable/audit_rules.h"
#include "durable/audit_table.h"
#include "durable/canonical_json.h"
#include "durable/receipt.h"
#include "durable/receipt_table.h"
#include "durable/statement.h"

namespace corvane_manager_ha_lab::durable {

namespace {

using Event = ExchangeAuditEvent;

// Builds a Corrupt error for a rule this file checks directly, such as an unknown peer or a JSON
// or digest mismatch.
std::unexpected<DurableError> corrupt(std::string text) {
  return std::unexpected(DurableError::corrupt(std::move(text)));
}

// Builds an InvalidAudit error, which ReceiptLinks reports. verify_audit_receipt_link returns it
// as it is for a record about to be stored, while the load path rewraps it through stored_fault.
std::unexpected<DurableError> invalid(std::string text) {
  return std::unexpected(DurableError::invalid_audit(std::move(text)));
}

// A rule that a stored record broke, reported as corruption with the rule's
// own text after `context`. A failure of SQLite itself says nothing about
// the stored data and stays Storage.
std::unexpected<DurableError> stored_fault(std::string_view context, const DurableError& error) {
  // A Storage error is returned unchanged, so a SQLite failure never turns into a corruption
  // report.
  if (std::holds_alternative<DurableError::Storage>(error.variant())) {
    return std::unexpected(error);
  }
  // error.text() already starts with its own kind, so a broken link reads "corrupt: stored audit
  // receipt link is invalid: invalid_audit: ...", as the tamper cases expect.
  return corrupt(std::string(context) + error.text());
}

// The receipt-link query, prepared once for every row of one verification
// and only when some record references a receipt.
class ReceiptLinks {
 public:
  explicit ReceiptLinks(Connection& connection) : connection_(connection) {}

  [[nodiscard]] std::expected<void, DurableError> verify(const Event& event);

 private:
  [[nodiscard]] std::expected<Statement*, DurableError> query();

  // The connection is borrowed, so it must outlive this object and every statement it prepares.
  Connection& connection_;
  // Stays empty until the first record that names a receipt, so a trail without links never
  // prepares the query.
  std::optional<Statement> query_;
};

// On the first call it prepares the query. On later calls it resets the statement, so the previous
// row's step state is cleared before new values are bound.
std::expected<Statement*, DurableError> ReceiptLinks::query() {
  if (query_) {
    if (auto reset = query_->reset(); !reset) return std::unexpected(reset.error());
    return &*query_;
  }
  auto prepared =
      connection_.prepare(select_sql<ReceiptLinkRow>("WHERE operation_id=?1 AND sha256=?2"));
  if (!prepared) return std::unexpected(prepared.error());
  // The returned pointer points into query_, so it stays valid while this ReceiptLinks lives.
  return &query_.emplace(std::move(*prepared));
}

std::expected<void, DurableError> ReceiptLinks::verify(const Event& event) {
  // The lookup happens only when both the operation and the digest are present. If either is
  // absent, the link check passes here.
  if (!event.local_receipt_operation_id || !event.local_receipt_sha256) return {};
  auto statement = query();
  if (!statement) return std::unexpected(statement.error());
  Statement& row = **statement;
  if (auto bound = row.bind_all(*event.local_receipt_operation_id, *event.local_receipt_sha256);
      !bound) {
    return std::unexpected(bound.error());
  }
  auto found = row.step();
  if (!found) return std::unexpected(found.error());
  // The query matches on operation and digest together, so an absent receipt and a receipt stored
  // under another digest give this same message.
  if (!*found) return invalid("local receipt reference is missing or has a mismatched digest");
  auto receipt = read_row<ReceiptLinkRow>(row);
  if (!receipt) return std::unexpected(receipt.error());
  // The kind is stored as text, and a value that does not parse is reported through json_error.
  auto kind = json::parse_enum<ReceiptKind>(receipt->kind);
  if (!kind) return std::unexpected(json_error(kind.error()));

  // This check runs only after a matching receipt is found, so a record of a disallowed phase that
  // points at a missing receipt reports the missing receipt instead.
  if (!phase_policy(event.phase).local_receipt) {
    return invalid("this audit phase cannot reference a local receipt");
  }
  if (*kind != ReceiptKind::AuthenticatedImport) {
    return invalid("local audit receipt must be an authenticated import");
  }
  // The peer is optional, so a record without an authenticated peer compares unequal to any source
  // and fails here.
  if (receipt->source_replica_id != event.authenticated_peer_id) {
    return invalid("local audit receipt source does not match the authenticated peer");
  }
  if (receipt->wire_operation_id != event.operation_id) {
    return invalid("local import receipt wire operation does not match audit");
  }
  return {};
}

// One stored row proven to be a record this store's recording could have
// written: columns, rules, identities, JSON image, digest and receipt link.
[[nodiscard]] std::expected<ExchangeAuditEvidence, DurableError> verify_audit_row(
    AuditRow row, const Topology& topology, const std::string& local_replica_id,
    ReceiptLinks& links) {
  // Errors from reading the columns, such as a bad enum text, a negative count or a wrong storage
  // class, are returned as they are, without a context prefix.
  auto event = audit_record_of(row);
  if (!event) return std::unexpected(event.error());
  // The single-record rules run before the identity rules, so a row that breaks both reports the
  // single-record rule.
  if (auto valid = validate_audit(*event); !valid) {
    return stored_fault("stored audit is invalid: ", valid.error());
  }
  if (auto identity =
          validate_audit_identity(topology.logical_manager_id, local_replica_id, *event);
      !identity) {
    return stored_fault("stored audit identity is invalid: ", identity.error());
  }
  // Only records with an authenticated peer are checked. The peer must be a declared replica, and
  // it must not be the local one.
  if (const auto& peer = event->authenticated_peer_id) {
    if (!topology.replicas.contains(*peer)) {
      return corrupt("stored audit authenticates an unknown peer");
    }
    if (*peer == local_replica_id) {
      return corrupt("stored audit authenticates the local replica as its peer");
    }
  }
  // The columns are the authority; the JSON and the digest must be their
  // exact image.
  if (json(*event) != row.record_json || audit_digest(row.record_json) != row.sha256) {
    // An edited column leaves the stored JSON stale, reformatted JSON no longer matches the
    // canonical image, and a digest copied from another row fails the second comparison.
    return corrupt("stored audit record or hash mismatch");
  }
  if (auto linked = links.verify(*event); !linked) {
    return stored_fault("stored audit receipt link is invalid: ", linked.error());
  }
  // The evidence carries the stored digest alongside the rebuilt record.
  return ExchangeAuditEvidence{std::move(*event), std::move(row.sha256)};
}

}  // namespace

[[nodiscard]] std::expected<std::vector<ExchangeAuditEvidence>, DurableError> load_audits(
    Connection& connection, const Topology& topology, const std::string& local_replica_id) {
  // According to the header, rows arrive in audit_event_id order, which is also the order of the
  // returned records.
  auto rows = select_audit_rows(connection);
  if (!rows) return std::unexpected(rows.error());
  // A single link checker serves the whole walk, so the query is prepared at most once per load.
  ReceiptLinks links(connection);
  std::vector<ExchangeAuditEvidence> records;
  auto verified = for_each_audit_row(*rows, [&](AuditRow row) -> std::expected<void, DurableError> {
    auto evidence = verify_audit_row(std::move(row), topology, local_replica_id, links);
    if (!evidence) return std::unexpected(evidence.error());
    records.push_back(std::move(*evidence));
    return {};
  });
  if (!verified) return std::unexpected(verified.error());
  // Checks across records run only once every row has passed on its own, so a broken attempt is
  // reported after any per-row fault.
  if (auto sequences = verify_audit_sequences(records); !sequences) {
    return std::unexpected(sequences.error());
  }
  return records;
}

[[nodiscard]] std::expected<void, DurableError> verify_audit_receipt_link(
    Connection& connection, const ExchangeAuditEvent& event) {
  // A fresh checker is used per call, and its InvalidAudit errors are not rewrapped as corruption.
  ReceiptLinks links(connection);
  return links.verify(event);
}

[[nodiscard]] std::expected<void, DurableError> verify_audit_sequences(
    const std::vector<ExchangeAuditEvidence>& records) {
  std::vector<const Event*> events;
  events.reserve(records.size());
  for (const ExchangeAuditEvidence& evidence : records) events.push_back(&evidence.event);
  // The attempt rule's message becomes the whole corruption text, with no prefix, for example
  // "corrupt: inbound exchange lacks its request observation".
  if (auto valid = validate_audit_attempts(events); !valid) return corrupt(valid.error());
  return {};
}

[[nodiscard]] std::expected<std::vector<IncompleteAttempt>, DurableError> incomplete_attempts(
    const std::vector<ExchangeAuditEvidence>& records) {
  // Broken attempts are reported as corruption before anything is listed.
  if (auto sequences = verify_audit_sequences(records); !sequences) {
    return std::unexpected(sequences.error());
  }
  // Each attempt's most advanced record; of two of the same rank the first
  // one walked is kept.
  std::map<AttemptKey, const Event*> furthest;
  for (const ExchangeAuditEvidence& evidence : records) {
    const Event& event = evidence.event;
    // Each attempt's first record seeds its entry; `first` is false when the attempt was already
    // seen.
    auto [kept, first] =
        furthest.try_emplace(AttemptKey{event.direction, event.attempt_id}, &event);
    // The comparison is strict, so a later record of equal rank does not replace the one already
    // kept. For example, reply_prepared, imported and observed of one attempt keep reply_prepared
    // whatever their order.
    if (!first && phase_rank(event.phase) > phase_rank(kept->second->phase)) kept->second = &event;
  }
  std::vector<IncompleteAttempt> incomplete;
  // The map iterates in AttemptKey order, which the header and tests show as inbound before
  // outbound and then attempt identity byte order.
  for (const auto& [key, event] : furthest) {
    // An attempt whose furthest record is terminal is complete and is left out.
    if (is_terminal_phase(event->phase)) continue;
    incomplete.push_back(IncompleteAttempt{.direction = key.first,
                                           .attempt_id = key.second,
                                           .wire_nonce = event->wire_nonce,
                                           .wire_operation_id = event->operation_id,
                                           .last_phase = event->phase});
  }
  return incomplete;
}

}  // namespace corvane_manager_ha_lab::durable
