// One store file as this process holds it open: the connection every Store
// of the process on that file works through, and what the last verification
// on it established, carried from one transaction to the next.
//
// A transaction proves the whole store before it writes. Doing that every
// time makes every write cost what the store holds, so the proof is kept
// instead: `VerifiedState` holds the replica the verification rebuilt and
// the exact state the files were left in (`FileState`) by the last commit
// this process made or the last verification it ran. A transaction that
// finds the files in exactly that state has nothing new to prove; any other
// state means the whole verification again.
//
// What makes "exactly that state" exact is that every transaction of this
// process on the file runs on the one shared connection: SQLite's
// "PRAGMA data_version" on it then changes exactly when another connection,
// in this process or any other, committed to the file. The files' own
// identities, sizes and times catch a replacement and changes made without
// SQLite, except one that lands between a commit and the look at the files
// just after it; the scheduled scrub (`Store::scrub`) is what finds those.
//
// Every Store opened in this process on the same file, for the same
// identity and with the same options, shares one OpenStoreFile; the registry
// (OPEN_STORE_FILES) hands out the live one and forgets it when the last
// Store lets go. A OpenStoreFile is safe from any thread: `mutex` gives one
// thread at a time the connection and the state it guards.
#ifndef CORVANE_MANAGER_HA_DURABLE_OPEN_STORE_FILE_H
#define CORVANE_MANAGER_HA_DURABLE_OPEN_STORE_FILE_H

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "durable/connection.h"
#include "durable/error.h"
#include "durable/preflight.h"
#include "replica.h"

namespace corvane_manager_ha_lab::durable {

// The store file and its write-ahead log as seen from inside a transaction
// of the shared connection.
struct FileState {
  FileStamp store;
  std::optional<FileStamp> wal;  // absent while there is no log file
  std::int64_t data_version = 0;

  friend bool operator==(const FileState&, const FileState&) = default;
};

// The files at `path` as they are now, with `data_version`. Storage when
// the store file is gone or cannot be looked at.
[[nodiscard]] std::expected<FileState, DurableError> file_state(const std::filesystem::path& path,
                                                                std::int64_t data_version);

// The same with the data version of `connection`, which must be inside a
// transaction whose read snapshot has begun (the version is that
// snapshot's).
[[nodiscard]] std::expected<FileState, DurableError> file_state(Connection& connection,
                                                                const std::filesystem::path& path);

// What the last verification of the file, carried forward by this
// process's own commits since, established. Per audit record it keeps
// nothing: a new record is checked against its attempt's stored records,
// read through the table's (direction, attempt_id, phase) index.
struct VerifiedState {
  FileState files;  // as the last commit or verification left them
  Replica local;    // every stored fact
};

// Which Stores share one OpenStoreFile.
struct OpenStoreFileKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string replica_id;
  std::string topology_json;
  std::optional<std::string> vfs;
  std::string setup_sql;

  friend bool operator==(const OpenStoreFileKey&, const OpenStoreFileKey&) = default;
  friend std::strong_ordering operator<=>(const OpenStoreFileKey&,
                                          const OpenStoreFileKey&) = default;
};

class OpenStoreFile {
 public:
  OpenStoreFile(OpenStoreFileKey key, std::filesystem::path path, Connection connection)
      : key(std::move(key)), path(std::move(path)), connection(std::move(connection)) {}
  OpenStoreFile(const OpenStoreFile&) = delete;
  OpenStoreFile& operator=(const OpenStoreFile&) = delete;
  // Closes the connection; the state its close leaves the file in is
  // recorded as preflighted (see `OwnWrite`).
  ~OpenStoreFile();

  const OpenStoreFileKey key;
  const std::filesystem::path path;

  std::mutex mutex;
  Connection connection;                  // guarded by mutex
  std::optional<VerifiedState> verified;  // guarded by mutex; empty: prove everything
  // Set once a scrub found the store corrupt: every later transaction is
  // refused with it. Guarded by mutex.
  std::optional<DurableError> failure;
};

// OPEN_STORE_FILES: the OpenStoreFiles of this process that some Store still
// holds. Safe from any thread.
class OpenStoreFileRegistry {
 public:
  // The live OpenStoreFile under `key`, if any.
  std::shared_ptr<OpenStoreFile> find(const OpenStoreFileKey& key);
  // `file`, unless another live one was registered under its key first,
  // which is then returned instead.
  std::shared_ptr<OpenStoreFile> adopt(std::shared_ptr<OpenStoreFile> file);

 private:
  std::mutex mutex_;
  std::map<OpenStoreFileKey, std::weak_ptr<OpenStoreFile>> files_;
};

OpenStoreFileRegistry& open_store_files();

}  // namespace corvane_manager_ha_lab::durable

#endif
