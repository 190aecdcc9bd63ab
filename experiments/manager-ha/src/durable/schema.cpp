/*
 * Reads back the (type, name, normalized SQL) shape of a store's schema from sqlite_master and
 * compares it with the shape that SCHEMA_BATCH produces in a private in-memory database. The
 * expected shape is built lazily once per process, and any failure to build it aborts. A store
 * matches only if both lists are equal element by element, so the query's ORDER BY is what makes
 * the comparison independent of creation order.
 */
#include "durable/schema.h"

#include <cstdio>
#include <cstdlib>

#include "durable/table_row.h"
#include "utf8.h"

namespace corvane_manager_ha_lab::durable {

// The columns of SQLite's own table that a shape holds (it has others).
template <>
struct TableRow<SchemaObject> {
  using T = SchemaObject;
  // Only these three columns are selected, in this order, and each fills the SchemaObject member
  // named beside it.
  static constexpr std::string_view table = "sqlite_master";
  static constexpr auto columns = std::tuple{
      json::field("type", &T::type), json::field("name", &T::name), json::field("sql", &T::sql)};
};

namespace {

// SQLite's automatic indexes are named "sqlite_..." and have no SQL.
constexpr std::string_view SHAPE_CLAUSES =
    "WHERE substr(name, 1, 7) <> 'sqlite_' AND sql IS NOT NULL ORDER BY type, name";

// The expected shape comes from a constant batch, so there is no caller to hand an error to; the
// message goes to stderr before the abort.
[[noreturn]] void abort_with(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// The shape is read through the same schema_shape path as real stores, so both sides are
// normalized identically.
SchemaShape compute_expected_shape() {
  auto connection = Connection::open_in_memory();
  if (!connection) abort_with("constant manager schema must open an in-memory SQLite database");
  if (!connection->execute_batch(SCHEMA_BATCH)) {
    abort_with("constant manager schema must initialize an in-memory SQLite database");
  }
  auto shape = schema_shape(*connection);
  if (!shape) abort_with("constant manager schema must be inspectable");
  return std::move(*shape);
}

}  // namespace

// Pieces are joined before semicolons are stripped, so trailing white space after a semicolon does
// not stop the stripping; "CREATE  TABLE t (a);; \n" becomes "create table t (a)".
std::string normalize_schema_sql(std::string_view sql) {
  std::string out;
  for (const std::string_view piece : split_whitespace(sql)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  while (!out.empty() && out.back() == ';') out.pop_back();
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

[[nodiscard]] std::expected<SchemaShape, DurableError> schema_shape(Connection& connection) {
  auto statement = connection.prepare(select_sql<SchemaObject>(SHAPE_CLAUSES));
  if (!statement) return std::unexpected(statement.error());
  SchemaShape shape;
  auto read = for_each_row<SchemaObject>(
      *statement, [&](SchemaObject&& object) -> std::expected<void, DurableError> {
        object.sql = normalize_schema_sql(object.sql);
        shape.push_back(std::move(object));
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return shape;
}

const SchemaShape& expected_schema_shape() {
  // A function-local static is initialized once, and C++ makes concurrent first calls wait for
  // that one initialization.
  static const SchemaShape EXPECTED_SCHEMA_SHAPE = compute_expected_shape();
  return EXPECTED_SCHEMA_SHAPE;
}

[[nodiscard]] std::expected<void, DurableError> verify_immutable_schema(Connection& connection) {
  auto shape = schema_shape(connection);
  if (!shape) return std::unexpected(shape.error());
  // Vector equality is order-sensitive, so an extra object, a missing object or any changed
  // statement counts as a mismatch.
  if (*shape != expected_schema_shape()) {
    return std::unexpected(DurableError::corrupt("manager store schema shape mismatch"));
  }
  return {};
}

}  // namespace corvane_manager_ha_lab::durable
