// One prepared SQLite statement: numbered parameters (?1, ?2, ...) and
// column reads that check the stored type instead of converting silently.
//
// Values map to SQLite storage classes one way only: texts and enumerations
// (their JSON text) are TEXT, signed and unsigned integers and booleans are
// INTEGER (an unsigned value above the signed 64-bit range is refused when
// bound, a negative one when read; a boolean is 0 or 1; an enumeration's
// text must name one of its values), an absent optional is NULL. `read<T>` and `columns<Ts...>`
// apply the same map to the current row, `for_each_row` to every row.
//
// A Statement is made by `Connection::prepare`. Dropped, it is reset and
// handed back to its connection's cache of idle statements, so the next
// prepare of the same text compiles nothing; the connection finalizes them
// when it closes, and a statement dropped after that is finalized at once.
// It belongs to its connection's thread; not for concurrent use.
#ifndef CORVANE_MANAGER_HA_DURABLE_STATEMENT_H
#define CORVANE_MANAGER_HA_DURABLE_STATEMENT_H

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "durable/error.h"
#include "json_enum.h"

struct sqlite3_stmt;

namespace corvane_manager_ha_lab::durable {

// The idle prepared statements of one connection, by their SQL text. One
// thread at a time, with its connection.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { close(); }

  // An idle statement of exactly `sql`, now in use; nullptr when none.
  sqlite3_stmt* take(std::string_view sql);
  // A statement no longer in use, already reset: kept for the next `take`,
  // or finalized when the cache is closed or holds one of that text.
  void give_back(std::string sql, sqlite3_stmt* statement);
  // Finalizes every idle statement; later ones are finalized as they come.
  void close();

 private:
  std::map<std::string, sqlite3_stmt*, std::less<>> idle_;
  bool closed_ = false;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter ?`index` (counted from 1). Texts are copied.
  [[nodiscard]] std::expected<void, DurableError> bind(int index, std::int64_t value);
  [[nodiscard]] std::expected<void, DurableError> bind(int index, std::string_view text);
  [[nodiscard]] std::expected<void, DurableError> bind(int index, const std::string& text);
  [[nodiscard]] std::expected<void, DurableError> bind(int index, const char* text);
  [[nodiscard]] std::expected<void, DurableError> bind(int index, std::nullptr_t);
  // SQLite integers are signed: a value above the signed 64-bit range is
  // Storage (the `narrow` error), never stored as a negative number.
  [[nodiscard]] std::expected<void, DurableError> bind(int index, std::uint64_t value);
  // 1 or 0.
  [[nodiscard]] std::expected<void, DurableError> bind(int index, bool value);
  // The value's text.
  template <json::HasEnum E>
  [[nodiscard]] std::expected<void, DurableError> bind(int index, E value) {
    return bind(index, json::enum_text(value));
  }
  // An absent value is bound as SQL NULL.
  template <class T>
  [[nodiscard]] std::expected<void, DurableError> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // Binds ?1, ?2, ... to `values` in order.
  template <class... Values>
  [[nodiscard]] std::expected<void, DurableError> bind_all(const Values&... values) {
    std::expected<void, DurableError> result;
    int index = 0;
    static_cast<void>(((result = bind(++index, values)).has_value() && ...));
    return result;
  }

  // Advances to the next row: true when a row is ready, false at the end.
  [[nodiscard]] std::expected<bool, DurableError> step();

  // Steps to the end, ignoring any rows.
  [[nodiscard]] std::expected<void, DurableError> run();

  // Rewinds for another execution; bindings are kept.
  [[nodiscard]] std::expected<void, DurableError> reset();

  // Typed reads of column `column` (counted from 0) of the current row. A
  // value of another storage class, or NULL where a value is required, is
  // Storage naming the column and the type found.
  [[nodiscard]] std::expected<std::string, DurableError> text(int column) const;
  [[nodiscard]] std::expected<std::optional<std::string>, DurableError> optional_text(
      int column) const;
  [[nodiscard]] std::expected<std::int64_t, DurableError> integer(int column) const;
  [[nodiscard]] std::expected<std::optional<std::int64_t>, DurableError> optional_integer(
      int column) const;
  // An integer that is not negative.
  [[nodiscard]] std::expected<std::uint64_t, DurableError> unsigned_integer(int column) const;
  // The integer 0 or 1.
  [[nodiscard]] std::expected<bool, DurableError> boolean(int column) const;

  // Column `column` as `T`: std::string, std::int64_t, std::uint64_t, bool,
  // an enumeration with a JSON text table, or std::optional of one of them
  // (NULL reads as absent).
  template <class T>
  [[nodiscard]] std::expected<T, DurableError> read(int column) const;

  // Columns 0, 1, ... of the current row as Ts..., read with `read`.
  template <class... Ts>
  [[nodiscard]] std::expected<std::tuple<Ts...>, DurableError> columns() const {
    return columns_from<Ts...>(std::index_sequence_for<Ts...>{});
  }

  // Steps through the remaining rows and calls `visit` with each row's
  // columns read as Ts...; `visit` returns std::expected<void, DurableError>.
  // Stops at the first error, SQLite's, a column's or the visitor's own.
  template <class... Ts, class Visit>
  [[nodiscard]] std::expected<void, DurableError> for_each_row(Visit&& visit) {
    for (;;) {
      auto more = step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      auto row = columns<Ts...>();
      if (!row) return std::unexpected(row.error());
      if (auto visited = std::apply(visit, std::move(*row)); !visited) return visited;
    }
  }

  int column_count() const;

  sqlite3_stmt* handle() const { return statement_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* statement, std::shared_ptr<StatementCache> cache, std::string sql)
      : statement_(statement), cache_(std::move(cache)), sql_(std::move(sql)) {}

  // Hands the statement back to its cache (or finalizes it); leaves none.
  void release() noexcept;

  [[nodiscard]] std::expected<void, DurableError> check_bind(int result) const;
  DurableError type_error(int column, std::string_view expected) const;
  [[nodiscard]] std::expected<bool, DurableError> is_null_or_type(int column, int type,
                                                                  std::string_view expected) const;
  // Whether the column is NULL; an error when there is no such column.
  [[nodiscard]] std::expected<bool, DurableError> is_null(int column) const;
  DurableError value_error(int column, std::string_view found, std::string_view expected) const;

  template <class... Ts, std::size_t... I>
  [[nodiscard]] std::expected<std::tuple<Ts...>, DurableError> columns_from(
      std::index_sequence<I...>) const {
    std::optional<DurableError> error;
    auto take = [&]<class T>(std::expected<T, DurableError> value) -> T {
      if (!value && !error) error = std::move(value.error());
      return value ? std::move(*value) : T{};
    };
    // Braced initialization reads the columns in order.
    std::tuple<Ts...> row{take(read<Ts>(static_cast<int>(I)))...};
    if (error) return std::unexpected(std::move(*error));
    return row;
  }

  sqlite3_stmt* statement_ = nullptr;
  std::shared_ptr<StatementCache> cache_;  // empty: finalized when dropped
  std::string sql_;                        // its key in the cache
};

namespace detail {
template <class T>
struct IsOptionalColumn : std::false_type {};
template <class T>
struct IsOptionalColumn<std::optional<T>> : std::true_type {
  using Value = T;
};
}  // namespace detail

template <class T>
[[nodiscard]] std::expected<T, DurableError> Statement::read(int column) const {
  if constexpr (detail::IsOptionalColumn<T>::value) {
    auto null = is_null(column);
    if (!null) return std::unexpected(null.error());
    if (*null) return T{};
    auto value = read<typename detail::IsOptionalColumn<T>::Value>(column);
    if (!value) return std::unexpected(value.error());
    return T{std::move(*value)};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return text(column);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return integer(column);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return unsigned_integer(column);
  } else if constexpr (std::is_same_v<T, bool>) {
    return boolean(column);
  } else if constexpr (json::HasEnum<T>) {
    auto stored = text(column);
    if (!stored) return std::unexpected(stored.error());
    if (auto value = json::enum_from_text<T>(*stored)) return *value;
    return std::unexpected(
        value_error(column, json::quote(*stored), "one of " + json::detail::enum_texts<T>()));
  } else {
    static_assert(!sizeof(T), "no column form for this type");
  }
}

}  // namespace corvane_manager_ha_lab::durable

#endif
