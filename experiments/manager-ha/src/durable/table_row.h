// Rows of one table, read and bound through one column table per row type.
//
// A row type declares its table and its columns once, in table order, under
// the names the table gives them, with the member tables' own `json::field`:
//
//   template <> struct TableRow<ReceiptRow> {
//     static constexpr std::string_view table = "receipts";
//     static constexpr auto columns = std::tuple{
//         json::field("operation_id", &ReceiptRow::operation_id), ...};
//   };
//
// and `select_sql`, `insert_sql`, `read_row`, `bind_row`, `find_row`,
// `insert_row` and `for_each_row` then handle it, so no column list is
// written twice. Members map to storage classes as `Statement::read` and
// `Statement::bind` do.
//
// Stateless; the statements it works on belong to their connection's thread.
#ifndef CORVANE_MANAGER_HA_DURABLE_TABLE_ROW_H
#define CORVANE_MANAGER_HA_DURABLE_TABLE_ROW_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "durable/connection.h"
#include "durable/error.h"
#include "durable/statement.h"
#include "json_record.h"

namespace corvane_manager_ha_lab::durable {

// Specialized per row type with `table` and `columns` (json::Field values).
template <class T>
struct TableRow;

namespace detail {

template <class T>
constexpr std::size_t column_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(TableRow<T>::columns)>>;

template <class T, std::size_t I>
using ColumnType =
    std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(TableRow<T>::columns).member))>;

template <class T, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> column_names(std::index_sequence<I...>) {
  return {std::get<I>(TableRow<T>::columns).name...};
}

template <class T, std::size_t... I>
[[nodiscard]] std::expected<T, DurableError> read_row(const Statement& statement,
                                                      std::index_sequence<I...>) {
  auto values = statement.columns<ColumnType<T, I>...>();
  if (!values) return std::unexpected(values.error());
  T row{};
  ((row.*(std::get<I>(TableRow<T>::columns).member) = std::move(std::get<I>(*values))), ...);
  return row;
}

template <class T, std::size_t... I>
[[nodiscard]] std::expected<void, DurableError> bind_row(Statement& statement, const T& row,
                                                         std::index_sequence<I...>) {
  return statement.bind_all(row.*(std::get<I>(TableRow<T>::columns).member)...);
}

}  // namespace detail

// The table's column names, in table order.
template <class T>
constexpr auto column_names() {
  return detail::column_names<T>(std::make_index_sequence<detail::column_count<T>>{});
}

// "SELECT <every column> FROM <table>", then " " and `clauses` when given.
template <class T>
std::string select_sql(std::string_view clauses = {}) {
  std::string sql = "SELECT ";
  for (bool first = true; const std::string_view name : column_names<T>()) {
    if (!std::exchange(first, false)) sql += ", ";
    sql += name;
  }
  sql += " FROM ";
  sql += TableRow<T>::table;
  if (!clauses.empty()) {
    sql += " ";
    sql += clauses;
  }
  return sql;
}

// "INSERT INTO <table> (<every column>) VALUES (?1, ?2, ...)".
template <class T>
std::string insert_sql() {
  std::string sql = "INSERT INTO ";
  sql += TableRow<T>::table;
  std::string names;
  std::string values;
  int index = 0;
  for (const std::string_view name : column_names<T>()) {
    if (index != 0) {
      names += ", ";
      values += ", ";
    }
    names += name;
    values += "?" + std::to_string(++index);
  }
  return sql + " (" + names + ") VALUES (" + values + ")";
}

// The current row of a statement made by `select_sql<T>`.
template <class T>
[[nodiscard]] std::expected<T, DurableError> read_row(const Statement& statement) {
  return detail::read_row<T>(statement, std::make_index_sequence<detail::column_count<T>>{});
}

// Binds ?1, ?2, ... of a statement made by `insert_sql<T>` to `row`.
template <class T>
[[nodiscard]] std::expected<void, DurableError> bind_row(Statement& statement, const T& row) {
  return detail::bind_row(statement, row, std::make_index_sequence<detail::column_count<T>>{});
}

// The first row `select_sql<T>(clauses)` selects with ?1, ?2, ... bound to
// `keys`, if there is one.
template <class T, class... Keys>
[[nodiscard]] std::expected<std::optional<T>, DurableError> find_row(Connection& connection,
                                                                     std::string_view clauses,
                                                                     const Keys&... keys) {
  auto statement = connection.prepare(select_sql<T>(clauses));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(keys...); !bound) return std::unexpected(bound.error());
  auto found = statement->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  auto row = read_row<T>(*statement);
  if (!row) return std::unexpected(row.error());
  return std::optional<T>(std::move(*row));
}

// Inserts `row` with `insert_sql<T>`; the number of rows changed.
template <class T>
[[nodiscard]] std::expected<std::int64_t, DurableError> insert_row(Connection& connection,
                                                                   const T& row) {
  auto statement = connection.prepare(insert_sql<T>());
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = bind_row(*statement, row); !bound) return std::unexpected(bound.error());
  if (auto ran = statement->run(); !ran) return std::unexpected(ran.error());
  return connection.changes();
}

// Inserts `row` as `insert_row` does, as the one new row it must be:
// Storage "<what> insert did not affect exactly one row" if SQLite reports
// another count.
template <class T>
[[nodiscard]] std::expected<void, DurableError> insert_one_row(Connection& connection, const T& row,
                                                               std::string_view what) {
  auto changed = insert_row(connection, row);
  if (!changed) return std::unexpected(changed.error());
  if (*changed != 1) {
    return std::unexpected(
        DurableError::storage(std::string(what) + " insert did not affect exactly one row"));
  }
  return {};
}

// Steps through the remaining rows of a statement made by `select_sql<T>`
// and calls `visit(T&&)` (returning std::expected<void, DurableError>) with
// each; stops at the first error.
template <class T, class Visit>
[[nodiscard]] std::expected<void, DurableError> for_each_row(Statement& statement, Visit&& visit) {
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto row = read_row<T>(statement);
    if (!row) return std::unexpected(row.error());
    if (auto visited = visit(std::move(*row)); !visited) return visited;
  }
}

// The same over the rows `select_sql<T>(clauses)` selects.
template <class T, class Visit>
[[nodiscard]] std::expected<void, DurableError> for_each_row(Connection& connection,
                                                             std::string_view clauses,
                                                             Visit&& visit) {
  auto statement = connection.prepare(select_sql<T>(clauses));
  if (!statement) return std::unexpected(statement.error());
  return for_each_row<T>(*statement, std::forward<Visit>(visit));
}

}  // namespace corvane_manager_ha_lab::durable

#endif
