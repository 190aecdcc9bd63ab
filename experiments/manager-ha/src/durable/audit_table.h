// The exchange_audit_events table: reading the stored audit records back.
//
// Rows are written once and never changed (the table's triggers refuse
// updates and deletes). Their first 22 columns repeat the members of the
// record under the same names, in the same order, so the record's member
// table also names and types the columns; `record_json` and `sha256`
// follow. The columns are the authority: a record is rebuilt from them.
//
// Reading converts and range-checks the columns; the proofs that a stored
// record still obeys the audit rules, matches its JSON, digest and receipt,
// and forms valid attempts with the others run on top of this reading as
// part of store verification.
//
// Stateless; runs on the caller's connection inside the caller's
// transaction.
#ifndef CORVANE_MANAGER_HA_DURABLE_AUDIT_TABLE_H
#define CORVANE_MANAGER_HA_DURABLE_AUDIT_TABLE_H

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "durable/audit_record.h"
#include "durable/connection.h"
#include "durable/error.h"
#include "durable/statement.h"
#include "topology.h"

namespace corvane_manager_ha_lab::durable {

// One column value as SQLite holds it.
using AuditColumn = std::variant<std::string, std::optional<std::string>, std::int64_t,
                                 std::optional<std::int64_t>>;

// The 24 column values of one row, unconverted.
struct AuditRow {
  std::array<AuditColumn, 22> members;  // in the record's field order
  std::string record_json;
  std::string sha256;
};

// The columns of the current row of a query over all 24 columns, each read
// as the storage class its member needs; another class is Storage.
std::expected<AuditRow, DurableError> read_audit_row(const Statement& row);

// The record the columns of `row` describe. An enumeration text that names
// no value, a negative byte count or a replay flag other than 0 or 1 is
// Corrupt, checked in field order.
std::expected<ExchangeAuditEvent, DurableError> audit_record_of(const AuditRow& row);

// Every stored record with its stored digest, in audit_event_id order.
std::expected<std::vector<ExchangeAuditEvidence>, DurableError> load_audits(
    Connection& connection, const Topology& topology, const std::string& local_replica_id);

}  // namespace corvane_manager_ha_lab::durable

#endif
