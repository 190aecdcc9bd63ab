// One SQLite connection, opened with explicit flags and closed when dropped.
//
// Every connection is opened without SQLite's own mutex and without following
// a symbolic link as the final path component; URI file names are never
// enabled. A Connection is owned by one thread at a time; not for concurrent
// use.
#ifndef CORVANE_MANAGER_HA_DURABLE_CONNECTION_H
#define CORVANE_MANAGER_HA_DURABLE_CONNECTION_H

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "durable/error.h"
#include "durable/statement.h"

struct sqlite3;

namespace corvane_manager_ha_lab::durable {

// How often a statement waiting for a lock tries again. Short, so that a
// waiter sees the lock free in the gaps other writers leave between their
// transactions.
inline constexpr std::chrono::milliseconds LOCK_POLL_INTERVAL{1};

enum class OpenMode {
  ReadWriteCreate,  // the store itself: created when absent
  ReadWrite,        // an existing private copy that must not be created
  ReadOnly,         // a private copy that is only read
};

class Connection {
 public:
  // `vfs` names a registered SQLite VFS to reach the file through; only tests
  // set it (to inject I/O faults), everything else uses SQLite's default.
  [[nodiscard]] static std::expected<Connection, DurableError> open(
      const std::filesystem::path& path, OpenMode mode,
      const std::optional<std::string>& vfs = std::nullopt);
  // A private in-memory database, gone when the connection closes.
  [[nodiscard]] static std::expected<Connection, DurableError> open_in_memory();

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Closes the handle now (when the last connection to a file in
  // write-ahead-log mode closes, SQLite checkpoints the log into the file
  // and removes it). Idempotent; the destructor closes a handle still open.
  void close();

  // Runs every statement of `sql` in order (sqlite3_exec); stops at the first error.
  [[nodiscard]] std::expected<void, DurableError> execute_batch(std::string_view sql);

  // Prepares the single statement `sql`, or takes the idle one prepared
  // before from exactly the same text.
  [[nodiscard]] std::expected<Statement, DurableError> prepare(std::string_view sql);

  // Prepares `sql`, binds ?1, ?2, ... to `values`, runs it to the end and
  // returns the number of rows it changed.
  template <class... Values>
  [[nodiscard]] std::expected<std::int64_t, DurableError> execute(std::string_view sql,
                                                                  const Values&... values) {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_all(values...); !bound) return std::unexpected(bound.error());
    if (auto ran = statement->run(); !ran) return std::unexpected(ran.error());
    return changes();
  }

  // The first column of the first row of `sql` as an integer ("SELECT count(*) ...").
  [[nodiscard]] std::expected<std::int64_t, DurableError> query_integer(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // Whether no transaction is open.
  bool autocommit() const;

  // Makes a statement that finds the database locked retry until `timeout`
  // has passed on the monotonic clock since it first found it locked,
  // polling every LOCK_POLL_INTERVAL; then it fails with SQLite's
  // "database is locked".
  [[nodiscard]] std::expected<void, DurableError> set_busy_timeout(
      std::chrono::milliseconds timeout);

  // "PRAGMA <name>": its first value as an integer or as text.
  [[nodiscard]] std::expected<std::int64_t, DurableError> pragma_integer(std::string_view name);
  [[nodiscard]] std::expected<std::string, DurableError> pragma_text(std::string_view name);
  // "PRAGMA <name>=<value>"; any rows it answers are ignored.
  [[nodiscard]] std::expected<void, DurableError> set_pragma(std::string_view name,
                                                             std::string_view value);

  // The store's "user_version".
  [[nodiscard]] std::expected<std::int64_t, DurableError> user_version() {
    return pragma_integer("user_version");
  }

  sqlite3* handle() const { return db_; }

 private:
  // The busy handler's state; held on the heap so that the handler's
  // pointer to it survives moves of the Connection.
  struct BusyWait {
    std::chrono::steady_clock::duration timeout{};
    std::chrono::steady_clock::time_point deadline{};
  };

  explicit Connection(sqlite3* db) : db_(db) {}
  [[nodiscard]] static std::expected<Connection, DurableError> open_with_flags(
      const char* name, int flags, const char* vfs = nullptr);
  static int wait_for_lock(void* busy_wait, int attempts);

  sqlite3* db_ = nullptr;
  // Released by `close` after the handler was removed from the handle.
  std::unique_ptr<BusyWait> busy_wait_;
  // Statements prepared once and used again; shared with the Statements
  // in use, which outlive a move of the Connection.
  std::shared_ptr<StatementCache> statements_ = std::make_shared<StatementCache>();
};

}  // namespace corvane_manager_ha_lab::durable

#endif
