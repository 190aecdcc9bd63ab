#include "durable/store.h"

#include <sqlite3.h>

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

// The key of the Stores that share the file stamped `file`.
OpenStoreFileKey file_key(const FileStamp& file, std::string_view replica_id,
                          std::string_view topology_json, const StoreOptions& options) {
  return OpenStoreFileKey{.device = file.device,
                          .inode = file.inode,
                          .replica_id = std::string(replica_id),
                          .topology_json = std::string(topology_json),
                          .vfs = options.vfs,
                          .setup_sql = options.setup_sql};
}

// The OpenStoreFile another Store of this process holds on the regular file now
// at `path`, if any.
std::shared_ptr<OpenStoreFile> live_file(const std::filesystem::path& path,
                                         std::string_view replica_id,
                                         std::string_view topology_json,
                                         const StoreOptions& options) {
  auto status = status_nofollow(path);
  if (!status || !*status || !S_ISREG((*status)->st_mode)) return nullptr;
  return open_store_files().find(
      file_key(file_stamp(**status), replica_id, topology_json, options));
}

// Storage unless the file now at the store's path is the one its shared
// connection holds: a file replaced under the name is never written
// through a connection to the one it replaced.
[[nodiscard]] std::expected<void, DurableError> same_file(const OpenStoreFileKey& key,
                                                          const FileStamp& now) {
  if (now.device == key.device && now.inode == key.inode) return {};
  return std::unexpected(DurableError::storage("manager store path changed after it was opened"));
}

// The whole verification: identity, schema, receipts, facts and audit
// trail, inside the caller's transaction. The stored facts, loaded.
[[nodiscard]] std::expected<Replica, DurableError> verify_whole_store(
    Connection& connection, const Topology& topology, const std::string& replica_id,
    std::string_view topology_json) {
  if (auto identity = verify_identity(connection, replica_id, topology_json); !identity) {
    return std::unexpected(identity.error());
  }
  auto verified = verify_all(connection, topology, replica_id);
  if (!verified) return std::unexpected(verified.error());
  return std::move(verified->local);
}

// Inside a transaction of `file`'s connection: the stored facts, proven by
// the verified state when the files are exactly as it says, otherwise by
// the whole verification, which then becomes the verified state.
[[nodiscard]] std::expected<Replica*, DurableError> prove(OpenStoreFile& file,
                                                          const Topology& topology,
                                                          std::string_view topology_json) {
  auto state = file_state(file.connection, file.path);
  if (!state) return std::unexpected(state.error());
  if (auto same = same_file(file.key, state->store); !same) return std::unexpected(same.error());
  if (file.verified && file.verified->files == *state) return &file.verified->local;
  file.verified.reset();
  // Pages this connection still caches may predate a change made without
  // SQLite; the whole verification reads what the files hold now.
  sqlite3_db_release_memory(file.connection.handle());
  auto local = verify_whole_store(file.connection, topology, file.key.replica_id, topology_json);
  if (!local) return std::unexpected(local.error());
  file.verified.emplace(VerifiedState{.files = *state, .local = std::move(*local)});
  return &file.verified->local;
}

}  // namespace

std::expected<Store, DurableError> Store::open(const std::filesystem::path& database_path,
                                               Configuration configuration, std::string replica_id,
                                               const StoreOptions& options) {
  auto topology = validate_local_configuration(configuration, replica_id);
  if (!topology) return std::unexpected(topology.error());
  std::string topology_json = json(*topology);

  if (auto live = live_file(database_path, replica_id, topology_json, options)) {
    return Store(std::move(configuration), std::move(*topology), std::move(topology_json),
                 std::move(replica_id), std::move(live));
  }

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
  OpenStoreFileKey shared_key = file_key(opened_key->file, replica_id, topology_json, options);
  if (auto cached = preflighted_stores().insert(std::move(*opened_key)); !cached) {
    return std::unexpected(cached.error());
  }
  auto file = open_store_files().adopt(std::make_shared<OpenStoreFile>(
      std::move(shared_key), database_path, std::move(*connection)));
  return Store(std::move(configuration), std::move(*topology), std::move(topology_json),
               std::move(replica_id), std::move(file));
}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    close();
    configuration_ = std::move(other.configuration_);
    topology_ = std::move(other.topology_);
    topology_json_ = std::move(other.topology_json_);
    replica_id_ = std::move(other.replica_id_);
    file_ = std::move(other.file_);
    write_lock_released_ = other.write_lock_released_;
  }
  return *this;
}

Store::~Store() { close(); }

void Store::close() { file_.reset(); }

template <class T, class Work>
std::expected<T, DurableError> Store::in_transaction(bool write, Work&& work) {
  if (!file_) return std::unexpected(DurableError::storage("manager store is closed"));
  OpenStoreFile& file = *file_;
  // The turn is waited out before the file is taken, so that this
  // process's other Stores are not held up by it.
  std::optional<WriterTurn> turn;
  if (write) turn.emplace(write_lock_released_);
  std::unique_lock<std::mutex> lock(file.mutex);
  if (file.failure) return std::unexpected(*file.failure);
  // The guard rolls back on every early return; in a write, SQLite's write
  // lock is held from here to the commit, so the proof and the writes see
  // one state.
  auto transaction = Transaction::begin(
      file.connection, write ? TransactionMode::Immediate : TransactionMode::Deferred);
  if (!transaction) return std::unexpected(transaction.error());
  if (turn) turn->held();
  auto proven = prove(file, topology_, topology_json_);
  if (!proven) return std::unexpected(proven.error());
  Replica& local = **proven;
  const std::size_t facts_before = local.facts.size();
  const std::uint64_t sequence_before = local.next_producer_sequence;
  const std::int64_t data_version = file.verified->files.data_version;

  std::expected<T, DurableError> result = work(file.connection, local);
  if (result && !write) {
    if (auto ended = transaction->commit(); !ended) return std::unexpected(ended.error());
    return result;
  }
  if (!result) {
    // Facts are only ever added: a replica of the same size and sequence is
    // the one that was proven.
    if (local.facts.size() != facts_before || local.next_producer_sequence != sequence_before) {
      file.verified.reset();
    }
    return result;
  }
  OwnWrite own(file.path, replica_id_, topology_json_);
  auto committed = transaction->commit();
  own.record();
  if (!committed) {
    file.verified.reset();
    return std::unexpected(committed.error());
  }
  // The data version read inside the transaction: a connection's own
  // commits do not change it, so a commit by anyone else since still shows.
  if (auto after = file_state(file.path, data_version); after) {
    file.verified->files = *after;
  } else {
    file.verified.reset();
  }
  return result;
}

std::expected<Executed, DurableError> Store::execute_with_receipt(const Request& request) {
  const bool write = operation_id(request) != nullptr;
  return in_transaction<Executed>(write, [&](Connection& connection, Replica& local) {
    return execute_transaction(connection, configuration_, topology_, local, request,
                               local_receipt_context(request));
  });
}

std::expected<Store::PartialExport, DurableError> Store::export_beyond(const OriginMarks& marks) {
  return in_transaction<PartialExport>(false, [&](Connection&, Replica& local) {
    return std::expected<PartialExport, DurableError>(
        PartialExport{export_snapshot_beyond(configuration_, local, marks), local.facts.size()});
  });
}

std::expected<ExchangeAuditEvidence, DurableError> Store::record_exchange_audit(
    const ExchangeAuditEvent& event) {
  if (event.phase == AuditPhase::InboundImportCommitted) {
    return std::unexpected(DurableError::invalid_audit(
        "inbound import audit must use the atomic authenticated-import API"));
  }
  return in_transaction<ExchangeAuditEvidence>(true, [&](Connection& connection, Replica&) {
    return insert_audit(connection, topology_, replica_id_, event, false);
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
  return in_transaction<Result>(
      true, [&](Connection& connection, Replica& local) -> std::expected<Result, DurableError> {
        if (auto ready = prevalidate_authenticated_import_audit(connection, topology_, replica_id_,
                                                                event, *receipt_id);
            !ready) {
          return std::unexpected(ready.error());
        }
        auto executed = execute_transaction(connection, configuration_, topology_, local,
                                            import->request, import->context);
        if (!executed) return std::unexpected(executed.error());
        if (!executed->receipt) {
          return std::unexpected(DurableError::corrupt("authenticated import has no receipt"));
        }
        ExchangeAuditEvent completed = event;
        completed.local_receipt_operation_id = executed->receipt->operation_id;
        completed.local_receipt_sha256 = executed->receipt->sha256;
        completed.replayed = executed->replayed;
        auto evidence = insert_audit(connection, topology_, replica_id_, completed, true);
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

std::expected<void, DurableError> Store::scrub() {
  if (!file_) return std::unexpected(DurableError::storage("manager store is closed"));
  OpenStoreFile& file = *file_;
  auto connection = Connection::open(file.path, OpenMode::ReadWrite, file.key.vfs);
  if (!connection) return std::unexpected(connection.error());
  if (auto busy = connection->set_busy_timeout(STORE_BUSY_TIMEOUT); !busy) {
    return std::unexpected(busy.error());
  }
  auto transaction = Transaction::begin(*connection, TransactionMode::Deferred);
  if (!transaction) return std::unexpected(transaction.error());
  auto verified = verify_whole_store(*connection, topology_, replica_id_, topology_json_);
  // Checked once the read snapshot is taken: the file verified is the one
  // the shared connection holds.
  auto state = file_state(*connection, file.path);
  if (!state) return std::unexpected(state.error());
  if (auto same = same_file(file.key, state->store); !same) return std::unexpected(same.error());
  if (verified) return {};
  if (std::holds_alternative<DurableError::Corrupt>(verified.error().variant())) {
    std::lock_guard<std::mutex> lock(file.mutex);
    file.failure = verified.error();
    file.verified.reset();
  }
  return std::unexpected(verified.error());
}

}  // namespace corvane_manager_ha_lab::durable
