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
// Every Store of this process on one file (same identity, same options)
// works through one shared connection and one verified state (open_store_file.h):
// opening the file again while another Store holds it costs a look at the
// file and nothing more, and a transaction proves the whole store only when
// the files are not as this process's last commit or verification left
// them. The connection is closed when the last of those Stores is dropped;
// the file states its own commits and its close leave behind are known to
// this process's preflight cache, so reopening the file after them needs no
// new preflight.
//
// A Store may be used from any thread; the Stores sharing a file take turns
// on its connection. Several Stores in several processes may use the same
// file; SQLite's write lock serializes them.
#ifndef CORVANE_MANAGER_HA_DURABLE_STORE_H
#define CORVANE_MANAGER_HA_DURABLE_STORE_H

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "durable/audit_record.h"
#include "durable/connection.h"
#include "durable/error.h"
#include "durable/executed.h"
#include "durable/open_store_file.h"
#include "durable/request.h"
#include "durable/response.h"
#include "durable/snapshot.h"
#include "topology.h"

namespace corvane_manager_ha_lab::durable {

// How long every store operation waits for SQLite's write lock.
inline constexpr std::chrono::milliseconds STORE_BUSY_TIMEOUT = std::chrono::seconds(5);

// How long a store leaves the write lock free after one of its requests
// released it before it takes the lock again: two polls of a waiting writer
// (LOCK_POLL_INTERVAL), so that a writer waiting in another connection or
// process gets its turn instead of finding the lock taken again in every
// gap. Only a store that comes back this soon waits; a request after a quiet
// moment, like every request of a store just opened, starts at once.
inline constexpr std::chrono::steady_clock::duration WRITER_TURN = 2 * LOCK_POLL_INTERVAL;

// How a store's file is reached and its connection set up. Production
// opens every store with the defaults; tests name a VFS of their own to make
// the disk fail on demand, or give statements for state that only the
// store's own connection can hold (a temporary trigger, a checkpoint
// interval).
struct StoreOptions {
  std::optional<std::string> vfs = std::nullopt;
  // Run on the store's connection once the store is open, before its first
  // operation. Empty: nothing is run.
  std::string setup_sql = {};
};

class Store {
 public:
  [[nodiscard]] static std::expected<Store, DurableError> open(
      const std::filesystem::path& database_path, Configuration configuration,
      std::string replica_id, const StoreOptions& options = {});

  Store(Store&&) noexcept = default;
  Store& operator=(Store&& other) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Lets go of the file (see `close`).
  ~Store();

  // Lets go of the file now; the last Store of this process to let go closes
  // the shared connection. The last connection to close checkpoints the
  // write-ahead log into the file; the state that leaves the file in is
  // recorded as preflighted, so this process's next open skips the
  // preflight. Idempotent.
  void close();

  // The configuration the store was opened with, list order kept.
  const Configuration& configuration() const { return configuration_; }
  // Its validated form; requests rebuild the local replica from it.
  const Topology& topology() const { return topology_; }
  const std::string& replica_id() const { return replica_id_; }

  // Runs `request` in its own transaction: proves the store (see
  // `in_transaction`), executes the request with the receipt context it
  // implies, and commits; on any error the transaction is rolled back and
  // nothing remains. A request that writes nothing (an export, an
  // inspection, a service check) runs in a read transaction and never takes
  // SQLite's write lock.
  [[nodiscard]] std::expected<Executed, DurableError> execute_with_receipt(const Request& request);

  // `execute_with_receipt` without the receipt evidence.
  [[nodiscard]] std::expected<Response, DurableError> execute(const Request& request);

  // The local snapshot with only the facts beyond `marks` (see
  // `export_snapshot_beyond`), and the length of the whole history, read
  // like an export.
  struct PartialExport {
    Snapshot snapshot;
    std::uint64_t history_len = 0;
  };
  [[nodiscard]] std::expected<PartialExport, DurableError> export_beyond(const OriginMarks& marks);

  // Records one audit event of any phase but the committed import, in an
  // immediate transaction of its own after proving the store. The
  // same record again returns the stored evidence and writes nothing.
  [[nodiscard]] std::expected<ExchangeAuditEvidence, DurableError> record_exchange_audit(
      const ExchangeAuditEvent& event);

  // Imports `snapshot`, received from its replica under wire operation
  // `wire_operation_id`, and records `event` (its inbound_import_committed
  // record, without the receipt fields, which the import completes) in one
  // immediate transaction: the import and its audit record are committed
  // together or not at all. Executed again with the same event, the import
  // replays its receipt and the first stored record is returned.
  [[nodiscard]] std::expected<std::pair<Executed, ExchangeAuditEvidence>, DurableError>
  execute_authenticated_import(std::string_view wire_operation_id, const Snapshot& snapshot,
                               const ExchangeAuditEvent& event);

  // A fresh identity for an exchange attempt of this replica under
  // `wire_nonce` (see attempt_id.h); Refused(invalid_request) for a nonce
  // that is neither a token nor a "preauth:" digest.
  [[nodiscard]] std::expected<std::string, DurableError> new_attempt_id(
      std::string_view wire_nonce) const;

  // The whole-store verification on a connection of its own, in a read
  // transaction, so writers go on meanwhile. A store found corrupt is
  // failed for writing in this process: every later transaction of every
  // Store on the file is refused with the corruption error returned here.
  // Other failures (a storage error) change nothing.
  [[nodiscard]] std::expected<void, DurableError> scrub();

 private:
  Store(Configuration configuration, Topology topology, std::string topology_json,
        std::string replica_id, std::shared_ptr<OpenStoreFile> file)
      : configuration_(std::move(configuration)),
        topology_(std::move(topology)),
        topology_json_(std::move(topology_json)),
        replica_id_(std::move(replica_id)),
        file_(std::move(file)) {}

  // Runs `work` (given the shared connection and the stored facts, proven)
  // inside one transaction of the shared connection, immediate when `write`:
  // waits for this store's turn, takes the write lock, proves the store, and
  // commits what `work` wrote, recording the state the commit left the files
  // in (a commit may checkpoint the write-ahead log into the store file).
  // The store is proven by the verified state when the files are as it
  // says, by the whole verification otherwise. Any error rolls everything
  // back; a replica `work` changed and did not put back is then forgotten.
  template <class T, class Work>
  [[nodiscard]] std::expected<T, DurableError> in_transaction(bool write, Work&& work);

  Configuration configuration_;
  Topology topology_;
  std::string topology_json_;  // the preflight keys' form of the topology
  std::string replica_id_;
  std::shared_ptr<OpenStoreFile> file_;  // empty once closed
  // When a request of this store last released the write lock.
  std::optional<std::chrono::steady_clock::time_point> write_lock_released_;
};

}  // namespace corvane_manager_ha_lab::durable

#endif
