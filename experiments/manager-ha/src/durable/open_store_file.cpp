/*
 * Builds the state a transaction compares with its carried proof: lstat stamps of the store file
 * and of its "-wal" log, plus SQLite's data_version. It also closes an OpenStoreFile's shared
 * connection so that the close counts as this process's own write. A process-wide map from key to
 * weak pointer lets every Store of one file share the live OpenStoreFile. find and adopt both hold
 * the registry mutex. adopt can hand back an already live file in place of the one offered, so
 * callers must use what it returns.
 */
#include "durable/open_store_file.h"

#include <cerrno>

#include "durable/file_access.h"
#include "durable/preflight.h"

namespace corvane_manager_ha_lab::durable {

namespace {

[[nodiscard]] std::expected<std::optional<FileStamp>, DurableError> stamp_of(
    const std::filesystem::path& path) {
  // An error passes through, a path with nothing at it yields nullopt, and anything else yields
  // its stamp.
  auto status = status_nofollow(path);
  if (!status) return std::unexpected(status.error());
  if (!*status) return std::nullopt;
  return file_stamp(**status);
}

}  // namespace

std::expected<FileState, DurableError> file_state(const std::filesystem::path& path,
                                                  std::int64_t data_version) {
  auto store = stamp_of(path);
  if (!store) return std::unexpected(store.error());
  // A missing store file is an error, while a missing log only leaves `wal` empty.
  if (!*store) return std::unexpected(io_error(ENOENT));
  std::filesystem::path wal_path = path;
  // For example "store.sqlite" becomes "store.sqlite-wal".
  wal_path += "-wal";
  auto wal = stamp_of(wal_path);
  if (!wal) return std::unexpected(wal.error());
  return FileState{.store = **store, .wal = *wal, .data_version = data_version};
}

std::expected<FileState, DurableError> file_state(Connection& connection,
                                                  const std::filesystem::path& path) {
  auto version = connection.pragma_integer("data_version");
  if (!version) return std::unexpected(version.error());
  return file_state(path, *version);
}

OpenStoreFile::~OpenStoreFile() {
  // With no handle there is nothing to close, so nothing is recorded.
  if (connection.handle() == nullptr) return;
  // The file's state is taken before the close, so anything the close writes into the file can
  // move the preflight cache entry to the state it leaves.
  OwnWrite write(path, key.replica_id, key.topology_json);
  connection.close();
  write.record();
}

std::shared_ptr<OpenStoreFile> OpenStoreFileRegistry::find(const OpenStoreFileKey& key) {
  std::lock_guard lock(mutex_);
  auto found = files_.find(key);
  if (found == files_.end()) return nullptr;
  // lock() yields null once the last holder has let go; the expired entry stays until the next
  // adopt prunes it.
  return found->second.lock();
}

std::shared_ptr<OpenStoreFile> OpenStoreFileRegistry::adopt(std::shared_ptr<OpenStoreFile> file) {
  std::lock_guard lock(mutex_);
  // Forgotten files are dropped here, so the map holds about as many
  // entries as there are live files.
  std::erase_if(files_, [](const auto& entry) { return entry.second.expired(); });
  // try_emplace leaves an existing entry untouched, so a second file under the same key is not
  // registered here.
  auto [entry, inserted] = files_.try_emplace(file->key, file);
  if (inserted) return file;
  // Live when the map was pruned, but its last holder may have let go since.
  if (auto live = entry->second.lock()) return live;
  // The old entry has expired, so the offered file takes its place.
  entry->second = file;
  return file;
}

OpenStoreFileRegistry& open_store_files() {
  static OpenStoreFileRegistry OPEN_STORE_FILES;
  return OPEN_STORE_FILES;
}

}  // namespace corvane_manager_ha_lab::durable
