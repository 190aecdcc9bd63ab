/*
 * Wraps a SQLite prepared statement: binding, stepping and strictly typed column reads, with every
 * failure turned into a DurableError. A Statement owns its sqlite3_stmt and, when released, either
 * finalizes it or hands it to a StatementCache keyed by its SQL text. Cached statements are reset
 * and their bindings cleared before being kept, so a later take starts clean. Column readers
 * accept only the expected storage class, so the caller binds, then steps, and reads columns only
 * after step returned true.
 */
#include "durable/statement.h"

#include <sqlite3.h>

#include <utility>

namespace corvane_manager_ha_lab::durable {

namespace {

// Used only to build type-error messages.
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    case SQLITE_NULL: return "null";
    default: return "an unknown storage class";
  }
}

}  // namespace

// Removing the entry means at most one Statement holds a cached statement at a time; nullptr tells
// the caller to prepare a new one.
sqlite3_stmt* StatementCache::take(std::string_view sql) {
  auto found = idle_.find(sql);
  if (found == idle_.end()) return nullptr;
  sqlite3_stmt* statement = found->second;
  idle_.erase(found);
  return statement;
}

// Only one idle statement is kept per SQL text, so a second copy returned for the same text is
// finalized; once closed, every returned statement is finalized.
void StatementCache::give_back(std::string sql, sqlite3_stmt* statement) {
  if (closed_ || idle_.contains(sql)) {
    sqlite3_finalize(statement);
    return;
  }
  idle_.emplace(std::move(sql), statement);
}

// `closed_` is set first so that statements still held elsewhere are finalized when returned, not
// kept in a closed cache.
void StatementCache::close() {
  closed_ = true;
  for (auto& [sql, statement] : idle_) sqlite3_finalize(statement);
  idle_.clear();
}

// The source is left with a null statement, so its destructor releases nothing.
Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      cache_(std::move(other.cache_)),
      sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement this object holds is returned or finalized before it takes over the other's.
    release();
    statement_ = std::exchange(other.statement_, nullptr);
    cache_ = std::move(other.cache_);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

Statement::~Statement() { release(); }

// sqlite3_reset and sqlite3_finalize repeat the last step's error; that
// error was already reported by step(), so their results are not needed.
// The reset also ends the read the statement may still hold.
void Statement::release() noexcept {
  // Nulling the member first makes a second release a no-op.
  sqlite3_stmt* statement = std::exchange(statement_, nullptr);
  if (statement == nullptr) return;
  if (!cache_) {
    sqlite3_finalize(statement);
    return;
  }
  // The next taker must not see this use's bindings or an unfinished read.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  try {
    cache_->give_back(std::move(sql_), statement);
  } catch (...) {
    // No memory to keep it: it is simply not kept.
    sqlite3_finalize(statement);
  }
  // Clears the cache link left behind after the SQL text was moved out.
  cache_.reset();
}

std::expected<void, DurableError> Statement::check_bind(int result) const {
  // The error details are read from the connection that owns the statement.
  if (result != SQLITE_OK) return std::unexpected(sqlite_error(sqlite3_db_handle(statement_)));
  return {};
}

std::expected<void, DurableError> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(statement_, index, value));
}

std::expected<void, DurableError> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the call, and
  // the explicit size keeps embedded NUL bytes.
  return check_bind(sqlite3_bind_text64(statement_, index, text.data(), text.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, DurableError> Statement::bind(int index, const std::string& text) {
  return bind(index, std::string_view(text));
}

// Without this overload a string literal would convert to bool, a standard conversion preferred
// over the one to string_view, and bind as 1.
std::expected<void, DurableError> Statement::bind(int index, const char* text) {
  return bind(index, std::string_view(text));
}

std::expected<void, DurableError> Statement::bind(int index, std::nullptr_t) {
  return check_bind(sqlite3_bind_null(statement_, index));
}

std::expected<void, DurableError> Statement::bind(int index, std::uint64_t value) {
  // Goes through narrow, whose error, if any, is returned before anything is bound.
  auto signed_value = narrow<std::int64_t>(value);
  if (!signed_value) return std::unexpected(signed_value.error());
  return bind(index, *signed_value);
}

std::expected<void, DurableError> Statement::bind(int index, bool value) {
  // Booleans are stored as 0 and 1, the only values boolean() accepts.
  return bind(index, std::int64_t{value ? 1 : 0});
}

// True means a row is ready for the column readers; any code other than ROW or DONE is an error.
std::expected<bool, DurableError> Statement::step() {
  switch (sqlite3_step(statement_)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return std::unexpected(sqlite_error(sqlite3_db_handle(statement_)));
  }
}

// Rows produced are discarded; this is for statements run only for their effect.
std::expected<void, DurableError> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::expected<void, DurableError> Statement::reset() {
  // Unlike release(), an explicit reset reports the error it repeats.
  if (sqlite3_reset(statement_) != SQLITE_OK) {
    return std::unexpected(sqlite_error(sqlite3_db_handle(statement_)));
  }
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(statement_); }

DurableError Statement::type_error(int column, std::string_view expected) const {
  const char* name = sqlite3_column_name(statement_, column);
  const int found = sqlite3_column_type(statement_, column);
  // For example: "invalid column type real at index 2 (sql), expected text".
  return DurableError::storage("invalid column type " + std::string(storage_class_name(found)) +
                               " at index " + std::to_string(column) + " (" +
                               (name != nullptr ? name : "") + "), expected " +
                               std::string(expected));
}

DurableError Statement::value_error(int column, std::string_view found,
                                    std::string_view expected) const {
  const char* name = sqlite3_column_name(statement_, column);
  return DurableError::storage("invalid column value " + std::string(found) + " at index " +
                               std::to_string(column) + " (" + (name != nullptr ? name : "") +
                               "), expected " + std::string(expected));
}

std::expected<bool, DurableError> Statement::is_null(int column) const {
  // The index is checked here because the SQLite column accessors give no error for an index out
  // of range.
  if (column < 0 || column >= sqlite3_column_count(statement_)) {
    return std::unexpected(
        DurableError::storage("column index " + std::to_string(column) + " out of range"));
  }
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

// Whether the column is NULL; an error when it holds neither NULL nor `type`.
std::expected<bool, DurableError> Statement::is_null_or_type(int column, int type,
                                                             std::string_view expected) const {
  auto null = is_null(column);
  // Passes an error or a NULL straight through.
  if (!null || *null) return null;
  // No conversion is allowed: a REAL 1.0 in an integer column is a type error.
  if (sqlite3_column_type(statement_, column) == type) return false;
  return std::unexpected(type_error(column, expected));
}

std::expected<std::optional<std::string>, DurableError> Statement::optional_text(int column) const {
  auto null = is_null_or_type(column, SQLITE_TEXT, "text");
  if (!null) return std::unexpected(null.error());
  if (*null) return std::nullopt;
  // The text is fetched before its size, the order SQLite requires for a correct byte count; a
  // null pointer here is reported as the connection's error.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  if (bytes == nullptr) return std::unexpected(sqlite_error(sqlite3_db_handle(statement_)));
  return std::string(bytes, static_cast<std::size_t>(size));
}

std::expected<std::string, DurableError> Statement::text(int column) const {
  auto value = optional_text(column);
  if (!value) return std::unexpected(value.error());
  // For a required column, NULL is reported as a type error naming storage class "null".
  if (!*value) return std::unexpected(type_error(column, "text"));
  return std::move(**value);
}

std::expected<std::optional<std::int64_t>, DurableError> Statement::optional_integer(
    int column) const {
  auto null = is_null_or_type(column, SQLITE_INTEGER, "integer");
  if (!null) return std::unexpected(null.error());
  if (*null) return std::nullopt;
  return sqlite3_column_int64(statement_, column);
}

std::expected<std::int64_t, DurableError> Statement::integer(int column) const {
  auto value = optional_integer(column);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(type_error(column, "integer"));
  return **value;
}

std::expected<std::uint64_t, DurableError> Statement::unsigned_integer(int column) const {
  auto value = integer(column);
  if (!value) return std::unexpected(value.error());
  // For example, -1 is reported as "invalid column value -1 at index ..., expected unsigned
  // integer".
  if (*value < 0)
    return std::unexpected(value_error(column, std::to_string(*value), "unsigned integer"));
  return static_cast<std::uint64_t>(*value);
}

std::expected<bool, DurableError> Statement::boolean(int column) const {
  auto value = integer(column);
  if (!value) return std::unexpected(value.error());
  // Only 0 and 1 are accepted; 2 is a value error, not true.
  if (*value != 0 && *value != 1)
    return std::unexpected(value_error(column, std::to_string(*value), "boolean"));
  return *value == 1;
}

}  // namespace corvane_manager_ha_lab::durable
