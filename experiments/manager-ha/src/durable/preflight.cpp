/*
 * Derives lstat-based stamps and keys that recognise one store file in one state for one identity.
 * It keeps the process-wide set of keys whose files passed the preflight, and carries a key across
 * this process's own writes. OwnWrite takes a key when it is constructed, and record compares that
 * key with one taken afterwards. The cache entry is replaced only when the earlier key was known
 * and the device and inode are unchanged. preflight_read_only works on a read-only snapshot
 * connection: it checks schema and identity for a store at the current version, and emptiness for
 * an uninitialized database.
 */
#include "durable/preflight.h"

#include <system_error>

#include "durable/file_access.h"
#include "durable/identity.h"
#include "durable/read_only_snapshot.h"
#include "durable/schema.h"

namespace corvane_manager_ha_lab::durable {

namespace {

// std::mutex cannot be poisoned; the only way to fail to take it is
// std::system_error, reported with the cache's one failure text.
template <class F>
auto with_lock(std::mutex& mutex, F&& f) -> decltype(f()) {
  // Deferred so that the lock is taken inside the try and a std::system_error becomes a
  // DurableError instead of escaping.
  std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    // The returned unexpected converts to f's std::expected return type, so every f must return a
    // std::expected with DurableError as its error.
    return std::unexpected(DurableError::storage("preflight cache lock poisoned"));
  }
  return f();
}

}  // namespace

// Seconds and nanoseconds of both mtime and ctime are kept, so a change within the same second
// still alters the stamp.
FileStamp file_stamp(const struct stat& status) {
  return FileStamp{
      .device = static_cast<std::uint64_t>(status.st_dev),
      .inode = static_cast<std::uint64_t>(status.st_ino),
      .size = static_cast<std::int64_t>(status.st_size),
      .modified_seconds = static_cast<std::int64_t>(status.st_mtim.tv_sec),
      .modified_nanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec),
      .changed_seconds = static_cast<std::int64_t>(status.st_ctim.tv_sec),
      .changed_nanoseconds = static_cast<std::int64_t>(status.st_ctim.tv_nsec),
  };
}

PreflightKey preflight_key(const struct stat& status, std::string_view replica_id,
                           std::string_view topology_json) {
  return PreflightKey{
      .file = file_stamp(status),
      .replica_id = std::string(replica_id),
      .topology_json = std::string(topology_json),
  };
}

std::expected<bool, DurableError> PreflightCache::contains(const PreflightKey& key) const {
  return with_lock(mutex_,
                   [&]() -> std::expected<bool, DurableError> { return keys_.contains(key); });
}

std::expected<void, DurableError> PreflightCache::insert(PreflightKey key) {
  return with_lock(mutex_, [&]() -> std::expected<void, DurableError> {
    keys_.insert(std::move(key));
    return {};
  });
}

std::expected<bool, DurableError> PreflightCache::replace(const PreflightKey& before,
                                                          PreflightKey after) {
  return with_lock(mutex_, [&]() -> std::expected<bool, DurableError> {
    // When `before` was not cached nothing is learned, so a state reached from an unknown one
    // stays unknown.
    if (keys_.erase(before) == 0) return false;
    keys_.insert(std::move(after));
    return true;
  });
}

PreflightCache& preflighted_stores() {
  static PreflightCache PREFLIGHTED_STORES;
  return PREFLIGHTED_STORES;
}

OwnWrite::OwnWrite(std::filesystem::path path, std::string_view replica_id,
                   std::string_view topology_json)
    : path_(std::move(path)), replica_id_(replica_id), topology_json_(topology_json) {
  // The state is taken now, so the object must be built before the write it brackets.
  before_ = key_now();
}

std::optional<PreflightKey> OwnWrite::key_now() const {
  auto status = status_nofollow(path_);
  // A missing file or a failed lstat yields no key, and record then does nothing.
  if (!status || !*status) return std::nullopt;
  return preflight_key(**status, replica_id_, topology_json_);
}

void OwnWrite::record() {
  if (!before_) return;
  std::optional<PreflightKey> after = key_now();
  // If the state did not change there is nothing to move.
  if (!after || *after == *before_) return;
  // A different device or inode means another file now has the name, so its state is not learned.
  if (after->file.device != before_->file.device || after->file.inode != before_->file.inode) {
    return;
  }
  // The result is ignored: at worst the next open runs the preflight again.
  static_cast<void>(preflighted_stores().replace(*before_, std::move(*after)));
}

[[nodiscard]] std::expected<void, DurableError> preflight_read_only(
    const std::filesystem::path& path, std::string_view replica_id,
    std::string_view topology_json) {
  // The path is refused here before any copy of it is taken.
  if (auto regular = require_regular_nonsymlink(path); !regular) {
    return std::unexpected(regular.error());
  }
  // The copy and its connection are released when this function returns.
  auto opened = open_read_only_snapshot(path);
  if (!opened) return std::unexpected(opened.error());
  Connection& connection = opened->connection;
  auto version = connection.user_version();
  if (!version) return std::unexpected(version.error());
  // At the current version the shape is verified before the identity rows are read.
  if (*version == SCHEMA_VERSION) {
    if (auto schema = verify_immutable_schema(connection); !schema) {
      return std::unexpected(schema.error());
    }
    return verify_identity(connection, replica_id, topology_json);
  }
  // Version 0 with no tables is an uninitialized database and is accepted; version 0 with any
  // table is a database this store did not make.
  if (*version == 0) {
    auto tables = connection.query_integer("SELECT count(*) FROM sqlite_master WHERE type='table'");
    if (!tables) return std::unexpected(tables.error());
    if (*tables != 0)
      return std::unexpected(DurableError::refused(RefusalReason::UnrecognizedStore));
    return {};
  }
  // Any other version, for example 2, is refused.
  return std::unexpected(DurableError::refused(RefusalReason::UnsupportedSchema));
}

}  // namespace corvane_manager_ha_lab::durable
