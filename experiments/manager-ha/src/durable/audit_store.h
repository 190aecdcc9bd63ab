// Recording exchange audit events: the checks a record passes before it
// reaches the exchange_audit_events table, the insert itself, and the
// idempotent answer to a record handed in again.
//
// A record is stored once under its audit_event_id and never changed. The
// same record again gets the stored evidence back; other bytes under a used
// identity are refused. Only the record of a committed import may come back
// differing in `replayed` (the same import executed again replays its
// receipt), and then the first stored version wins.
//
// `Store::record_exchange_audit` and `Store::execute_authenticated_import`
// (store.h) are the entry points; the functions here run inside their open
// immediate transaction on a store already proven, check a new record
// against the stored records of its own attempt (the rules across records
// hold per attempt), and write nothing until every check has passed.
// Stateless.
#ifndef CORVANE_MANAGER_HA_DURABLE_AUDIT_STORE_H
#define CORVANE_MANAGER_HA_DURABLE_AUDIT_STORE_H

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "durable/audit_record.h"
#include "durable/connection.h"
#include "durable/error.h"
#include "durable/snapshot.h"
#include "topology.h"

namespace corvane_manager_ha_lab::durable {

// Validates `event` for the store of `local_replica_id` and inserts it,
// unless the same record is stored already, whose evidence is then returned.
// With `replay_allowed` (the committed import only) a stored record that
// differs from `event` in `replayed` alone counts as the same record.
[[nodiscard]] std::expected<ExchangeAuditEvidence, DurableError> insert_audit(
    Connection& connection, const Topology& topology, const std::string& local_replica_id,
    const ExchangeAuditEvent& event, bool replay_allowed);

// The stored evidence of `event`, whose canonical JSON and audit digest are
// `record_json` and `sha256`, when its audit_event_id is stored with the
// same bytes (or, with `replay_allowed`, the same record but `replayed`);
// nothing when the identity is unused; InvalidAudit "audit event ID reused
// with different bytes" otherwise.
[[nodiscard]] std::expected<std::optional<ExchangeAuditEvidence>, DurableError>
replay_existing_audit(Connection& connection, const ExchangeAuditEvent& event,
                      std::string_view record_json, std::string_view sha256, bool replay_allowed);

// Proves, before an import changes anything, that `event` completed with
// the receipt `receipt_id` will be accepted by `insert_audit`.
[[nodiscard]] std::expected<void, DurableError> prevalidate_authenticated_import_audit(
    Connection& connection, const Topology& topology, const std::string& local_replica_id,
    const ExchangeAuditEvent& event, const std::string& receipt_id);

// InvalidAudit "accepted inbound import fields are inconsistent" unless
// `event` describes exactly the accepted import of `snapshot` under wire
// operation `wire_operation_id`, before its receipt exists.
[[nodiscard]] std::expected<void, DurableError> check_import_event(
    std::string_view wire_operation_id, const Snapshot& snapshot, const ExchangeAuditEvent& event);

}  // namespace corvane_manager_ha_lab::durable

#endif
