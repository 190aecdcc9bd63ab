#include "durable/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

namespace corvane_manager_ha_lab::durable {

namespace {

constexpr int COMMON_FLAGS = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;

int mode_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::ReadWriteCreate: return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    case OpenMode::ReadWrite: return SQLITE_OPEN_READWRITE;
    case OpenMode::ReadOnly: return SQLITE_OPEN_READONLY;
  }
  return SQLITE_OPEN_READONLY;
}

struct ExecMessageDeleter {
  void operator()(char* message) const { sqlite3_free(message); }
};

}  // namespace

std::expected<Connection, DurableError> Connection::open_with_flags(const char* name, int flags,
                                                                    const char* vfs) {
  sqlite3* db = nullptr;
  const int result = sqlite3_open_v2(name, &db, flags, vfs);
  // The handle exists even when opening failed, and must be closed either way.
  Connection connection(db);
  if (result != SQLITE_OK) {
    if (db == nullptr) return std::unexpected(sqlite_error_code(result));
    return std::unexpected(sqlite_error(db));
  }
  return connection;
}

std::expected<Connection, DurableError> Connection::open(const std::filesystem::path& path,
                                                         OpenMode mode,
                                                         const std::optional<std::string>& vfs) {
  return open_with_flags(path.c_str(), mode_flags(mode) | COMMON_FLAGS,
                         vfs ? vfs->c_str() : nullptr);
}

std::expected<Connection, DurableError> Connection::open_in_memory() {
  return open_with_flags(
      ":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY | COMMON_FLAGS);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      busy_wait_(std::move(other.busy_wait_)),
      statements_(std::exchange(other.statements_, std::make_shared<StatementCache>())) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    busy_wait_ = std::move(other.busy_wait_);
    statements_ = std::exchange(other.statements_, std::make_shared<StatementCache>());
  }
  return *this;
}

// close_v2 never fails on an idle handle; a statement still alive would keep
// the handle until it is finalized instead of leaking it, so the busy
// handler, whose state goes with this Connection, is removed first.
void Connection::close() {
  if (db_ == nullptr) return;
  statements_->close();
  sqlite3_busy_handler(db_, nullptr, nullptr);
  sqlite3_close_v2(std::exchange(db_, nullptr));
  busy_wait_.reset();
}

Connection::~Connection() { close(); }

std::expected<void, DurableError> Connection::execute_batch(std::string_view sql) {
  const std::string text(sql);
  char* raw_message = nullptr;
  const int result = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &raw_message);
  const std::unique_ptr<char, ExecMessageDeleter> message(raw_message);
  if (result != SQLITE_OK) {
    if (message) return std::unexpected(DurableError::storage(message.get()));
    return std::unexpected(sqlite_error(db_));
  }
  return {};
}

std::expected<Statement, DurableError> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(DurableError::storage("statement text too long"));
  }
  if (sqlite3_stmt* idle = statements_->take(sql)) {
    return Statement(idle, statements_, std::string(sql));
  }
  sqlite3_stmt* raw = nullptr;
  const int result = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                        SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  Statement statement(raw, statements_, std::string(sql));
  if (result != SQLITE_OK) return std::unexpected(sqlite_error(db_));
  if (raw == nullptr) return std::unexpected(DurableError::storage("empty statement"));
  return statement;
}

std::expected<std::int64_t, DurableError> Connection::query_integer(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DurableError::storage("query returned no rows"));
  return statement->integer(0);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

// SQLite's own timeout handler backs off to 100 ms sleeps, so a writer that
// commits back to back can take the lock again in every gap and starve a
// waiting writer past its whole timeout. Polling every LOCK_POLL_INTERVAL
// gives each waiter a fair chance at the lock; the deadline is measured on
// the monotonic clock from the first failed attempt, so slow wake-ups under
// load cannot stretch the wait beyond the timeout.
int Connection::wait_for_lock(void* busy_wait, int attempts) {
  auto& wait = *static_cast<BusyWait*>(busy_wait);
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) wait.deadline = now + wait.timeout;
  if (now >= wait.deadline) return 0;
  std::this_thread::sleep_for(
      std::min<std::chrono::steady_clock::duration>(LOCK_POLL_INTERVAL, wait.deadline - now));
  return 1;
}

std::expected<void, DurableError> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  auto wait = std::make_unique<BusyWait>(BusyWait{.timeout = timeout, .deadline = {}});
  if (sqlite3_busy_handler(db_, wait_for_lock, wait.get()) != SQLITE_OK) {
    return std::unexpected(sqlite_error(db_));
  }
  busy_wait_ = std::move(wait);
  return {};
}

std::expected<std::int64_t, DurableError> Connection::pragma_integer(std::string_view name) {
  return query_integer("PRAGMA " + std::string(name));
}

std::expected<std::string, DurableError> Connection::pragma_text(std::string_view name) {
  auto statement = prepare("PRAGMA " + std::string(name));
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DurableError::storage("pragma returned no rows"));
  return statement->text(0);
}

std::expected<void, DurableError> Connection::set_pragma(std::string_view name,
                                                         std::string_view value) {
  auto statement = prepare("PRAGMA " + std::string(name) + "=" + std::string(value));
  if (!statement) return std::unexpected(statement.error());
  return statement->run();
}

}  // namespace corvane_manager_ha_lab::durable
