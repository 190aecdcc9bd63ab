#include "durable/transaction.h"

#include <utility>

namespace corvane_manager_ha_lab::durable {

std::expected<Transaction, DurableError> Transaction::begin(Connection& connection,
                                                            TransactionMode mode) {
  const char* sql = mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
  if (auto begun = connection.execute(sql); !begun) return std::unexpected(begun.error());
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
  // SQLite may already have rolled back on its own (after some errors); then
  // there is nothing left to undo.
  if (open_ && !connection_->autocommit()) {
    static_cast<void>(connection_->execute("ROLLBACK"));
  }
}

std::expected<void, DurableError> Transaction::commit() {
  if (auto committed = connection_->execute("COMMIT"); !committed) {
    return std::unexpected(committed.error());
  }
  open_ = false;
  return {};
}

}  // namespace corvane_manager_ha_lab::durable
