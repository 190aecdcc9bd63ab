// TEMPORARY stand-in for the store's audit recording operations, so that
// the network code can be built and exercised before they land. Removed
// when they do.
#include <utility>

#include "durable/audit_attempts.h"
#include "durable/audit_rules.h"
#include "durable/audit_table.h"
#include "durable/execute.h"
#include "durable/receipt.h"
#include "durable/store.h"
#include "durable/transaction.h"
#include "durable/verify.h"

namespace corvane_manager_ha_lab::durable {

namespace {

// Stores one audit event inside the caller's transaction, or returns the evidence already stored
// under its ID. The event is checked against the audit rules and the topology's identity, then
// serialized once; that single text supplies both the byte comparison with any stored row and the
// digest written beside it.
std::expected<ExchangeAuditEvidence, DurableError> insert(Connection& c, const Topology& topology,
                                                          const std::string& local,
                                                          const ExchangeAuditEvent& e,
                                                          bool replay_allowed) {
  if (auto ok = validate_audit(e); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_audit_identity(topology.logical_manager_id, local, e); !ok)
    return std::unexpected(ok.error());
  const std::string record = json::to_json(e);
  auto sha = audit_digest(record);
  if (!sha) return std::unexpected(sha.error());
  {
    // Looking the ID up first lets a repeat of the same event succeed without a second row, while
    // the same ID with other content is refused.
    auto look =
        c.prepare("SELECT record_json, sha256 FROM exchange_audit_events WHERE audit_event_id=?1");
    if (!look) return std::unexpected(look.error());
    if (auto b = look->bind(1, e.audit_event_id); !b) return std::unexpected(b.error());
    auto row = look->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      auto stored = look->text(0);
      auto stored_sha = look->text(1);
      if (stored && stored_sha && *stored == record) return ExchangeAuditEvidence{e, *sha};
      // With replay allowed, the stored event may differ only in its replayed flag: the parsed
      // copy takes the new flag for the comparison, and the stored event and digest are returned,
      // so the first record stays the evidence.
      if (replay_allowed && stored) {
        auto parsed = json::from_json<ExchangeAuditEvent>(*stored);
        if (parsed) {
          ExchangeAuditEvent cmp = *parsed;
          cmp.replayed = e.replayed;
          if (cmp == e) return ExchangeAuditEvidence{*parsed, *stored_sha};
        }
      }
      return std::unexpected(
          DurableError::invalid_audit("audit event ID reused with different bytes"));
    }
  }
  // The sequence rules are checked only for a new ID; an ID already stored has returned above.
  if (auto ok = validate_candidate_audit_sequence(c, topology, local, e); !ok)
    return std::unexpected(ok.error());
  auto ins = c.prepare(
      "INSERT INTO exchange_audit_events (audit_event_id, attempt_id, wire_nonce, direction, "
      "phase, "
      "authenticated_peer_id, peer_claim, operation_id, request_frame_bytes, "
      "request_announced_body_bytes, request_sha256, reply_frame_bytes, "
      "reply_announced_body_bytes, "
      "reply_sha256, outcome, error_category, reason_code, local_receipt_operation_id, "
      "local_receipt_sha256, remote_receipt_operation_id, remote_receipt_sha256, replayed, "
      "record_json, sha256) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,"
      "?19,?20,?21,?22,?23,?24)");
  if (!ins) return std::unexpected(ins.error());
  // Absent counts stay absent; present ones are cast to the signed 64-bit type SQLite stores.
  auto opt_int = [](std::optional<std::uint64_t> v) -> std::optional<std::int64_t> {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
  };
  auto opt_text = [](auto v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return std::string(json::enum_text(*v));
  };
  // Arguments follow the column list, ?1 to ?24; replayed becomes 0 or 1, and the full record JSON
  // and its digest close the row.
  auto bound = ins->bind_all(
      e.audit_event_id, e.attempt_id, e.wire_nonce, std::string(json::enum_text(e.direction)),
      std::string(json::enum_text(e.phase)), e.authenticated_peer_id, e.peer_claim, e.operation_id,
      static_cast<std::int64_t>(e.request_frame_bytes), opt_int(e.request_announced_body_bytes),
      e.request_sha256, static_cast<std::int64_t>(e.reply_frame_bytes),
      opt_int(e.reply_announced_body_bytes), e.reply_sha256,
      std::string(json::enum_text(e.outcome)), opt_text(e.error_category), opt_text(e.reason_code),
      e.local_receipt_operation_id, e.local_receipt_sha256, e.remote_receipt_operation_id,
      e.remote_receipt_sha256, static_cast<std::int64_t>(e.replayed ? 1 : 0), record, *sha);
  if (!bound) return std::unexpected(bound.error());
  if (auto ran = ins->run(); !ran) return std::unexpected(ran.error());
  return ExchangeAuditEvidence{e, *sha};
}

}  // namespace

// Records one exchange event in its own immediate transaction after the whole store passes
// verify_all; any failing step returns before commit.
std::expected<ExchangeAuditEvidence, DurableError> Store::record_exchange_audit(
    const ExchangeAuditEvent& event) {
  // An accepted inbound import's record has to be written together with the import it describes,
  // so this path refuses that phase.
  if (event.phase == AuditPhase::InboundImportCommitted)
    return std::unexpected(DurableError::invalid_audit(
        "inbound import audit must use the atomic authenticated-import API"));
  auto transaction = Transaction::begin(connection_, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto v = verify_all(connection_, topology_, replica_id_); !v)
    return std::unexpected(v.error());
  auto evidence = insert(connection_, topology_, replica_id_, event, false);
  if (!evidence) return std::unexpected(evidence.error());
  if (auto c = transaction->commit(); !c) return std::unexpected(c.error());
  return evidence;
}

// Runs an authenticated import and stores its audit record in one immediate transaction, so both
// reach commit together.
std::expected<std::pair<Executed, ExchangeAuditEvidence>, DurableError>
Store::execute_authenticated_import(const std::string& wire_operation_id, const Snapshot& snapshot,
                                    const ExchangeAuditEvent& event) {
  // The event must describe exactly this accepted inbound import: same operation ID, a peer equal
  // to the snapshot's replica, no error category or reason, and no local receipt yet, because the
  // receipt is filled in below from the executed import.
  if (event.direction != AuditDirection::Inbound ||
      event.phase != AuditPhase::InboundImportCommitted ||
      event.outcome != AuditOutcome::Accepted || event.operation_id != wire_operation_id ||
      event.authenticated_peer_id != snapshot.replica_id || event.error_category ||
      event.reason_code || event.local_receipt_operation_id || event.local_receipt_sha256)
    return std::unexpected(
        DurableError::invalid_audit("accepted inbound import fields are inconsistent"));
  // The local receipt ID is derived from the topology, the snapshot's replica and the wire
  // operation ID; a failure to derive it is reported as an invalid audit.
  auto receipt_id =
      authenticated_import_receipt_id(topology_, snapshot.replica_id, wire_operation_id);
  if (!receipt_id) return std::unexpected(DurableError::invalid_audit(receipt_id.error().text()));
  const Request request{Request::Import{*receipt_id, snapshot}};
  const ReceiptMetadata context{snapshot.replica_id, wire_operation_id,
                                ReceiptKind::AuthenticatedImport};
  auto transaction = Transaction::begin(connection_, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto v = verify_all(connection_, topology_, replica_id_); !v)
    return std::unexpected(v.error());
  {
    // Prevalidation: an existing record under this identity must be this one.
    ExchangeAuditEvent candidate = event;
    candidate.local_receipt_operation_id = *receipt_id;
    candidate.local_receipt_sha256 = std::string(64, '0');
    auto stored = load_audits(connection_, topology_, replica_id_);
    if (!stored) return std::unexpected(stored.error());
    bool found = false;
    for (const auto& evidence : *stored) {
      if (evidence.event.audit_event_id != candidate.audit_event_id) continue;
      found = true;
      // Receipt fields and the replayed flag come from the candidate on both sides, since they are
      // known only after execution; every other field must match.
      ExchangeAuditEvent copy = evidence.event;
      copy.local_receipt_operation_id = candidate.local_receipt_operation_id;
      copy.local_receipt_sha256 = candidate.local_receipt_sha256;
      copy.replayed = candidate.replayed;
      if (!(copy == candidate))
        return std::unexpected(
            DurableError::invalid_audit("audit event ID reused with different bytes"));
      break;
    }
    if (!found) {
      if (auto ok =
              validate_candidate_audit_sequence(connection_, topology_, replica_id_, candidate);
          !ok)
        return std::unexpected(ok.error());
    }
  }
  auto executed =
      execute_transaction(connection_, configuration_, topology_, replica_id_, request, context);
  if (!executed) return std::unexpected(executed.error());
  if (!executed->receipt)
    return std::unexpected(DurableError::corrupt("authenticated import has no receipt"));
  ExchangeAuditEvent completed = event;
  completed.local_receipt_operation_id = executed->receipt->operation_id;
  completed.local_receipt_sha256 = executed->receipt->sha256;
  completed.replayed = executed->replayed;
  // replay_allowed is true so a repeated import returns the first stored record as evidence
  // instead of failing on a changed replayed flag.
  auto evidence = insert(connection_, topology_, replica_id_, completed, true);
  if (!evidence) return std::unexpected(evidence.error());
  if (auto c = transaction->commit(); !c) return std::unexpected(c.error());
  return std::pair{std::move(*executed), std::move(*evidence)};
}

}  // namespace corvane_manager_ha_lab::durable
