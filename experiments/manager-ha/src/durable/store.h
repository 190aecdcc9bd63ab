// One open manager store: the SQLite file that holds one replica's identity,
// fact history, receipts and exchange audit trail.
//
// `Store::open` creates a new store (schema, identity row and user_version 3
// in one transaction) or reopens an existing one after proving, first on a
// private read-only copy and again inside an immediate transaction, that it
// belongs to this replica of this topology and has exactly the expected
// schema. Nothing is written to a file whose identity or schema is refused.
// The store is left in write-ahead-log mode with synchronous FULL.
//
// A Store owns one connection, closed when the Store is dropped; it holds no
// transaction between operations. Not for use by two threads at once: every
// operation borrows it exclusively. Several Stores, in one or several
// processes, may use the same file; SQLite's write lock serializes them.
#ifndef CORVANE_MANAGER_HA_DURABLE_STORE_H
#define CORVANE_MANAGER_HA_DURABLE_STORE_H

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "durable/audit_record.h"
#include "durable/connection.h"
#include "durable/error.h"
#include "durable/executed.h"
#include "durable/request.h"
#include "durable/response.h"
#include "durable/snapshot.h"
#include "topology.h"

namespace corvane_manager_ha_lab::durable {

// How long every store operation waits for SQLite's write lock.
inline constexpr std::chrono::milliseconds STORE_BUSY_TIMEOUT = std::chrono::seconds(5);

class Store {
 public:
  static std::expected<Store, DurableError> open(const std::filesystem::path& database_path,
                                                 Configuration configuration,
                                                 std::string replica_id);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() = default;

  // The configuration the store was opened with, list order kept.
  const Configuration& configuration() const { return configuration_; }
  // Its validated form; requests rebuild the local replica from it.
  const Topology& topology() const { return topology_; }
  const std::string& replica_id() const { return replica_id_; }

  // Runs `request` in its own immediate transaction: verifies the whole
  // store, executes the request with the receipt context it implies, and
  // commits; on any error the transaction is rolled back and nothing remains.
  std::expected<Executed, DurableError> execute_with_receipt(const Request& request);

  // `execute_with_receipt` without the receipt evidence.
  std::expected<Response, DurableError> execute(const Request& request);

  // Records one audit event of any phase but the committed import, in an
  // immediate transaction of its own after verifying the whole store. The
  // same record again returns the stored evidence and writes nothing.
  std::expected<ExchangeAuditEvidence, DurableError> record_exchange_audit(
      const ExchangeAuditEvent& event);

  // Imports `snapshot`, received from its replica under wire operation
  // `wire_operation_id`, and records `event` (its inbound_import_committed
  // record, without the receipt fields, which the import completes) in one
  // immediate transaction: the import and its audit record are committed
  // together or not at all. Executed again with the same event, the import
  // replays its receipt and the first stored record is returned.
  std::expected<std::pair<Executed, ExchangeAuditEvidence>, DurableError>
  execute_authenticated_import(std::string_view wire_operation_id, const Snapshot& snapshot,
                               const ExchangeAuditEvent& event);

  // A fresh identity for an exchange attempt of this replica under
  // `wire_nonce` (see attempt_id.h); Refused(invalid_request) for a nonce
  // that is neither a token nor a "preauth:" digest.
  std::expected<std::string, DurableError> new_attempt_id(std::string_view wire_nonce) const;

  // The store's connection, for the store's own operations.
  Connection& connection() { return connection_; }

 private:
  Store(Configuration configuration, Topology topology, std::string replica_id,
        Connection connection)
      : configuration_(std::move(configuration)),
        topology_(std::move(topology)),
        replica_id_(std::move(replica_id)),
        connection_(std::move(connection)) {}

  Configuration configuration_;
  Topology topology_;
  std::string replica_id_;
  Connection connection_;
};

}  // namespace corvane_manager_ha_lab::durable

#endif
