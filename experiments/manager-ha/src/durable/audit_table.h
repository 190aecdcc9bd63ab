// The exchange_audit_events table: writing one audit record as a row and
// reading the stored rows back.
//
// Rows are written once and never changed (the table's triggers refuse
// updates and deletes). Their first columns repeat the members of the
// record under the same names, in the same order, so the record's member
// table also names, types and binds the columns; `record_json` and `sha256`
// follow. The columns are the authority: a record is rebuilt from them.
//
// Reading takes every column in its storage class first, then converts and
// range-checks the members in field order; the proofs that a stored
// record still obeys the audit rules, matches its JSON, digest and receipt,
// and forms valid attempts with the others run on top of this reading as
// part of store verification (audit_verify.h).
//
// Stateless; runs on the caller's connection inside the caller's
// transaction.
#ifndef CORVANE_MANAGER_HA_DURABLE_AUDIT_TABLE_H
#define CORVANE_MANAGER_HA_DURABLE_AUDIT_TABLE_H

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "durable/audit_record.h"
#include "durable/connection.h"
#include "durable/error.h"
#include "durable/statement.h"
#include "durable/table_row.h"

namespace corvane_manager_ha_lab::durable {

// One row as it is written: the record's columns, then its canonical JSON
// and its audit digest.
struct StoredAudit : ExchangeAuditEvent {
  std::string record_json;
  std::string sha256;
};

template <>
struct TableRow<StoredAudit> {
  static constexpr std::string_view table = "exchange_audit_events";
  static constexpr auto columns = json::extended_fields<StoredAudit, ExchangeAuditEvent>(
      std::tuple{json::field("record_json", &StoredAudit::record_json),
                 json::field("sha256", &StoredAudit::sha256)});
};

namespace detail {

// The storage class a record member is kept in: texts and enumeration
// texts are TEXT, counts and the replay flag INTEGER; an optional member
// may be NULL.
template <class M>
struct AuditStorage {
  using Type = std::conditional_t<std::is_same_v<M, std::string> || json::HasEnum<M>, std::string,
                                  std::int64_t>;
};
template <class M>
struct AuditStorage<std::optional<M>> {
  using Type = std::optional<typename AuditStorage<M>::Type>;
};

template <class Fields>
struct AuditStoredMembers;
template <class... Field>
struct AuditStoredMembers<std::tuple<Field...>> {
  using Type = std::tuple<typename AuditStorage<std::remove_cvref_t<
      decltype(std::declval<ExchangeAuditEvent&>().*(std::declval<Field>().member))>>::Type...>;
};

}  // namespace detail

// The record's columns of one row in their storage classes, in field order.
using AuditColumns = typename detail::AuditStoredMembers<
    std::remove_cvref_t<decltype(json::Record<ExchangeAuditEvent>::fields)>>::Type;

// One row as SQLite holds it, unconverted.
struct AuditRow {
  AuditColumns members;
  std::string record_json;
  std::string sha256;
};

// The current row of a statement made by `select_sql<StoredAudit>`, every
// column read as the storage class its member needs; the first column of
// another class is Storage.
[[nodiscard]] std::expected<AuditRow, DurableError> read_audit_row(const Statement& row);

// Steps through the remaining rows of a statement made by
// `select_sql<StoredAudit>` and calls `visit` with each row, unconverted;
// `visit` returns std::expected<void, DurableError>. Stops at the first
// error, SQLite's, the row's or the visitor's own.
template <class Visit>
[[nodiscard]] std::expected<void, DurableError> for_each_audit_row(Statement& rows, Visit&& visit) {
  for (;;) {
    auto more = rows.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto row = read_audit_row(rows);
    if (!row) return std::unexpected(row.error());
    if (auto visited = visit(std::move(*row)); !visited) return visited;
  }
}

// The record the columns of `row` describe. An enumeration text that names
// no value, a negative byte count or a replay flag other than 0 or 1 is
// Corrupt, checked in field order.
[[nodiscard]] std::expected<ExchangeAuditEvent, DurableError> audit_record_of(const AuditRow& row);

// A query over every column of every row, in audit_event_id order; step it
// and read each row with `read_audit_row`.
[[nodiscard]] std::expected<Statement, DurableError> select_audit_rows(Connection& connection);

// The row stored under `audit_event_id`, if any, unconverted.
[[nodiscard]] std::expected<std::optional<AuditRow>, DurableError> find_audit_row(
    Connection& connection, const std::string& audit_event_id);

// The records stored under attempt identity `attempt_id`, in either
// direction, each with its stored digest: read through the table's
// (direction, attempt_id, phase) index, so the cost follows the attempt,
// not the trail. Columns that do not convert are Corrupt.
[[nodiscard]] std::expected<std::vector<ExchangeAuditEvidence>, DurableError> find_attempt_records(
    Connection& connection, const std::string& attempt_id);

// Inserts `event` with its canonical `record_json` and audit digest `sha256`
// (parameter n bound to column n). A byte count beyond SQLite's signed
// integers is Storage with the integer-conversion text; a key or UNIQUE
// violation is Storage with SQLite's text; Storage "audit insert did not
// affect exactly one row" if SQLite reports another count.
[[nodiscard]] std::expected<void, DurableError> insert_audit_row(Connection& connection,
                                                                 const ExchangeAuditEvent& event,
                                                                 std::string_view record_json,
                                                                 std::string_view sha256);

}  // namespace corvane_manager_ha_lab::durable

#endif
