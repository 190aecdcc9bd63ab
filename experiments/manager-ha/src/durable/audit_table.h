// The exchange_audit_events table: writing one audit record as a row and
// reading the stored rows back.
//
// Rows are written once and never changed (the table's triggers refuse
// updates and deletes). Their first 22 columns repeat the members of the
// record under the same names, in the same order, so the record's member
// table also names, types and binds the columns; `record_json` and `sha256`
// follow. The columns are the authority: a record is rebuilt from them.
//
// Reading converts and range-checks the columns; the proofs that a stored
// record still obeys the audit rules, matches its JSON, digest and receipt,
// and forms valid attempts with the others run on top of this reading as
// part of store verification (audit_verify.h).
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
#include <string_view>
#include <variant>
#include <vector>

#include "durable/audit_record.h"
#include "durable/connection.h"
#include "durable/error.h"
#include "durable/statement.h"
#include "durable/table_row.h"

namespace corvane_manager_ha_lab::durable {

// One column value as SQLite holds it.
using AuditColumn = std::variant<std::string, std::optional<std::string>, std::int64_t,
                                 std::optional<std::int64_t>>;

// One row as it is written: the record's columns, then its canonical JSON
// and its audit digest.
struct StoredAudit : ExchangeAuditEvent {
  std::string record_json;
  std::string sha256;
};

// The 24 column values of one row, unconverted.
struct AuditRow {
  std::array<AuditColumn, 22> members;  // in the record's field order
  std::string record_json;
  std::string sha256;
};

// The columns of the current row of a query over all 24 columns, each read
// as the storage class its member needs; another class is Storage.
std::expected<AuditRow, DurableError> read_audit_row(const Statement& row);

// The record the columns of `row` describe. A column of another kind than
// its member needs, an enumeration text that names no value, a negative byte
// count or a replay flag other than 0 or 1 is Corrupt, checked in field
// order.
std::expected<ExchangeAuditEvent, DurableError> audit_record_of(const AuditRow& row);

// A query over all 24 columns of every row, in audit_event_id order; step
// it and read each row with `read_audit_row`.
std::expected<Statement, DurableError> select_audit_rows(Connection& connection);

// Inserts `event` with its canonical `record_json` and audit digest `sha256`
// (parameter n bound to column n) and returns the number of rows SQLite
// reports changed. A byte count beyond SQLite's signed integers is Storage
// with the integer-conversion text; a key or UNIQUE violation is Storage
// with SQLite's text.
std::expected<std::int64_t, DurableError> insert_audit_row(Connection& connection,
                                                           const ExchangeAuditEvent& event,
                                                           std::string_view record_json,
                                                           std::string_view sha256);

template <>
struct TableRow<StoredAudit> {
  static constexpr std::string_view table = "exchange_audit_events";
  static constexpr auto columns = json::extended_fields<StoredAudit, ExchangeAuditEvent>(
      std::tuple{json::field("record_json", &StoredAudit::record_json),
                 json::field("sha256", &StoredAudit::sha256)});
};

}  // namespace corvane_manager_ha_lab::durable

#endif
