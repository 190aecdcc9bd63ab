#include "durable/store.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "durable/attempt_id.h"
#include "durable/audit_store.h"
#include "durable/canonical_json.h"
#include "durable/execute.h"
#include "durable/file_access.h"
#include "durable/identity.h"
#include "durable/import.h"
#include "durable/preflight.h"
#include "durable/schema.h"
#include "durable/token.h"
#include "durable/transaction.h"
#include "durable/verify.h"

namespace corvane_manager_ha_lab::durable {

namespace {

// The key of an existing file, after running the read-only preflight unless
// this process already opened the file in this very state for this identity.
// Empty when there is no file yet.
[[nodiscard]] std::expected<std::optional<PreflightKey>, DurableError> preflight_existing(
    const std::filesystem::path& path, std::string_view replica_id,
    std::string_view topology_json) {
  auto status = status_nofollow(path);
  if (!status) return std::unexpected(status.error());
  if (!*status) return std::nullopt;
  if (auto regular = require_regular_nonsymlink(path); !regular) {
    return std::unexpected(regular.error());
  }
  PreflightKey key = preflight_key(**status, replica_id, topology_json);
  auto known = preflighted_stores().contains(key);
  if (!known) return std::unexpected(known.error());
  if (!*known) {
    if (auto checked = preflight_read_only(path, replica_id, topology_json); !checked) {
      return std::unexpected(checked.error());
    }
  }
  return key;
}

[[nodiscard]] std::expected<PreflightKey, DurableError> current_key(
    const std::filesystem::path& path, std::string_view replica_id,
    std::string_view topology_json) {
  auto status = status_nofollow(path);
  if (!status) return std::unexpected(status.error());
  if (!*status) return std::unexpected(io_error(ENOENT));
  return preflight_key(**status, replica_id, topology_json);
}

// Inside the open transaction: initializes an empty database, or accepts a
// store of the current version. Other contents are refused.
[[nodiscard]] std::expected<void, DurableError> initialize_or_accept(
    Connection& connection, std::string_view replica_id, std::string_view topology_json) {
  auto version = connection.user_version();
  if (!version) return std::unexpected(version.error());
  if (*version == SCHEMA_VERSION) return {};
  if (*version != 0) {
    return std::unexpected(DurableError::refused(RefusalReason::UnsupportedSchema));
  }
  auto tables = connection.query_integer("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
  if (!tables) return std::unexpected(tables.error());
  if (*tables != 0) return std::unexpected(DurableError::refused(RefusalReason::UnrecognizedStore));
  if (auto created = connection.execute_batch(SCHEMA_BATCH); !created) {
    return std::unexpected(created.error());
  }
  return insert_identity(connection, replica_id, topology_json);
}

// The write lock taken by one request, and the turn other writers get
// before this store takes it again. Made before the request's transaction
// and dropped after it, so the release it records follows the commit or the
// rollback.
class WriterTurn {
 public:
  // Waits out the rest of the turn that began when the store last released
  // the lock.
  explicit WriterTurn(std::optional<std::chrono::steady_clock::time_point>& released)
      : released_(released) {
    if (!released_) return;
    const auto turn_ends = *released_ + WRITER_TURN;
    const auto now = std::chrono::steady_clock::now();
    if (now < turn_ends) std::this_thread::sleep_for(turn_ends - now);
  }
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;
  ~WriterTurn() {
    if (held_) released_ = std::chrono::steady_clock::now();
  }

  // The transaction began: the lock is held until this turn is dropped.
  void held() { held_ = true; }

 private:
  std::optional<std::chrono::steady_clock::time_point>& released_;
  bool held_ = false;
};

}  // namespace

std::expected<Store, DurableError> Store::open(const std::filesystem::path& database_path,
                                               Configuration configuration, std::string replica_id,
                                               const StoreOptions& options) {
  auto topology = validate_local_configuration(configuration, replica_id);
  if (!topology) return std::unexpected(topology.error());
  std::string topology_json = json(*topology);

  auto expected_key = preflight_existing(database_path, replica_id, topology_json);
  if (!expected_key) return std::unexpected(expected_key.error());

  auto connection = Connection::open(database_path, OpenMode::ReadWriteCreate, options.vfs);
  if (!connection) return std::unexpected(connection.error());
  if (*expected_key) {
    // The file that was preflighted must be the file SQLite opened.
    auto key = current_key(database_path, replica_id, topology_json);
    if (!key) return std::unexpected(key.error());
    if (*key != **expected_key) {
      return std::unexpected(
          DurableError::storage("manager store path changed after read-only preflight"));
    }
  }
  if (auto busy = connection->set_busy_timeout(STORE_BUSY_TIMEOUT); !busy) {
    return std::unexpected(busy.error());
  }

  {
    auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
    if (!transaction) return std::unexpected(transaction.error());
    if (auto ready = initialize_or_accept(*connection, replica_id, topology_json); !ready) {
      return std::unexpected(ready.error());
    }
    if (auto identity = verify_identity(*connection, replica_id, topology_json); !identity) {
      return std::unexpected(identity.error());
    }
    if (auto schema = verify_immutable_schema(*connection); !schema) {
      return std::unexpected(schema.error());
    }
    if (auto committed = transaction->commit(); !committed) {
      return std::unexpected(committed.error());
    }
  }

  if (auto wal = connection->set_pragma("journal_mode", "WAL"); !wal) {
    return std::unexpected(wal.error());
  }
  if (auto full = connection->set_pragma("synchronous", "FULL"); !full) {
    return std::unexpected(full.error());
  }
  // A first read in write-ahead-log mode makes this connection hold the log
  // for as long as it is open. Without it, another connection to the file
  // (the daemon opens one per worker) would find no other holder when it
  // closes, checkpoint and remove the log and its index under this one,
  // and the files would keep vanishing and reappearing under a reader
  // copying them.
  if (auto read = connection->user_version(); !read) return std::unexpected(read.error());
  if (!options.setup_sql.empty()) {
    if (auto setup = connection->execute_batch(options.setup_sql); !setup) {
      return std::unexpected(setup.error());
    }
  }

  auto opened_key = current_key(database_path, replica_id, topology_json);
  if (!opened_key) return std::unexpected(opened_key.error());
  if (auto cached = preflighted_stores().insert(std::move(*opened_key)); !cached) {
    return std::unexpected(cached.error());
  }
  return Store(database_path, std::move(configuration), std::move(*topology),
               std::move(topology_json), std::move(replica_id), std::move(*connection));
}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    configuration_ = std::move(other.configuration_);
    topology_ = std::move(other.topology_);
    topology_json_ = std::move(other.topology_json_);
    replica_id_ = std::move(other.replica_id_);
    connection_ = std::move(other.connection_);
    write_lock_released_ = other.write_lock_released_;
  }
  return *this;
}

Store::~Store() { close(); }

void Store::close() {
  if (connection_.handle() == nullptr) return;
  OwnWrite write(path_, replica_id_, topology_json_);
  connection_.close();
  write.record();
}

template <class T, class Work>
std::expected<T, DurableError> Store::in_write_transaction(Work&& work) {
  WriterTurn turn(write_lock_released_);
  // The guard rolls back on every early return; SQLite's write lock is held
  // from here to the commit, so verification and the writes see one state.
  auto transaction = Transaction::begin(connection_, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(transaction.error());
  turn.held();
  auto verified = verify_all(connection_, topology_, replica_id_);
  if (!verified) return std::unexpected(verified.error());
  std::expected<T, DurableError> result = work(*verified);
  if (!result) return result;
  OwnWrite write(path_, replica_id_, topology_json_);
  auto committed = transaction->commit();
  write.record();
  if (!committed) return std::unexpected(committed.error());
  return result;
}

std::expected<Executed, DurableError> Store::execute_with_receipt(const Request& request) {
  return in_write_transaction<Executed>([&](VerifiedStore& verified) {
    return execute_transaction(connection_, configuration_, topology_, std::move(verified.local),
                               request, local_receipt_context(request));
  });
}

std::expected<ExchangeAuditEvidence, DurableError> Store::record_exchange_audit(
    const ExchangeAuditEvent& event) {
  if (event.phase == AuditPhase::InboundImportCommitted) {
    return std::unexpected(DurableError::invalid_audit(
        "inbound import audit must use the atomic authenticated-import API"));
  }
  return in_write_transaction<ExchangeAuditEvidence>([&](VerifiedStore& verified) {
    return insert_audit(connection_, topology_, replica_id_, event, false, verified.audits);
  });
}

std::expected<std::pair<Executed, ExchangeAuditEvidence>, DurableError>
Store::execute_authenticated_import(std::string_view wire_operation_id, const Snapshot& snapshot,
                                    const ExchangeAuditEvent& event) {
  if (auto consistent = check_import_event(wire_operation_id, snapshot, event); !consistent) {
    return std::unexpected(consistent.error());
  }
  // Identifier faults reach the network as audit faults, with the
  // refusal's own text.
  if (!is_token(wire_operation_id)) {
    return std::unexpected(
        DurableError::invalid_audit(DurableError::refused(RefusalReason::InvalidRequest).text()));
  }
  auto import = authenticated_import(topology_, std::string(wire_operation_id), snapshot);
  if (!import) return std::unexpected(DurableError::invalid_audit(import.error().text()));
  const std::string* receipt_id = operation_id(import->request);
  if (receipt_id == nullptr) {
    return std::unexpected(DurableError::corrupt("authenticated import has no operation id"));
  }

  using Result = std::pair<Executed, ExchangeAuditEvidence>;
  return in_write_transaction<Result>(
      [&](VerifiedStore& verified) -> std::expected<Result, DurableError> {
        if (auto ready = prevalidate_authenticated_import_audit(topology_, replica_id_, event,
                                                                *receipt_id, verified.audits);
            !ready) {
          return std::unexpected(ready.error());
        }
        auto executed =
            execute_transaction(connection_, configuration_, topology_, std::move(verified.local),
                                import->request, import->context);
        if (!executed) return std::unexpected(executed.error());
        if (!executed->receipt) {
          return std::unexpected(DurableError::corrupt("authenticated import has no receipt"));
        }
        ExchangeAuditEvent completed = event;
        completed.local_receipt_operation_id = executed->receipt->operation_id;
        completed.local_receipt_sha256 = executed->receipt->sha256;
        completed.replayed = executed->replayed;
        auto evidence =
            insert_audit(connection_, topology_, replica_id_, completed, true, verified.audits);
        if (!evidence) return std::unexpected(evidence.error());
        return Result{std::move(*executed), std::move(*evidence)};
      });
}

std::expected<Response, DurableError> Store::execute(const Request& request) {
  auto executed = execute_with_receipt(request);
  if (!executed) return std::unexpected(executed.error());
  return std::move(executed->response);
}

std::expected<std::string, DurableError> Store::new_attempt_id(std::string_view wire_nonce) const {
  return durable::new_attempt_id(replica_id_, wire_nonce);
}

}  // namespace corvane_manager_ha_lab::durable
