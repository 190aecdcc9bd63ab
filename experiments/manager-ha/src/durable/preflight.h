// The read-only preflight of an existing store and the process-wide cache
// that lets a store skip it when this process has already opened the same
// file, unchanged, for the same identity.
//
// The preflight works on a private copy of the store's files, so a file that
// belongs to someone else is refused before SQLite ever opens it for
// writing. The cache (PREFLIGHTED_STORES) also follows the file through this
// process's own writes (commits that checkpoint the write-ahead log into it,
// the checkpoint of the last connection to close), see `OwnWrite`; a change
// made by anyone else still leaves the file in a state the cache does not
// know. The cache is guarded by a mutex that is held for one lookup, one
// insertion or one replacement; safe from any thread.
#ifndef CORVANE_MANAGER_HA_DURABLE_PREFLIGHT_H
#define CORVANE_MANAGER_HA_DURABLE_PREFLIGHT_H

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "durable/error.h"

namespace corvane_manager_ha_lab::durable {

// One file's identity, size and times, as lstat gives them. Any change to
// the file (a write, a touch, a replacement) changes its times or identity.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
  friend std::strong_ordering operator<=>(const FileStamp&, const FileStamp&) = default;
};

FileStamp file_stamp(const struct stat& status);

// One store file in one state, opened for one identity.
struct PreflightKey {
  FileStamp file;
  std::string replica_id;
  std::string topology_json;

  friend bool operator==(const PreflightKey&, const PreflightKey&) = default;
  friend std::strong_ordering operator<=>(const PreflightKey&, const PreflightKey&) = default;
};

// The key of the file whose lstat is `status`.
PreflightKey preflight_key(const struct stat& status, std::string_view replica_id,
                           std::string_view topology_json);

class PreflightCache {
 public:
  [[nodiscard]] std::expected<bool, DurableError> contains(const PreflightKey& key) const;
  [[nodiscard]] std::expected<void, DurableError> insert(PreflightKey key);
  // When `before` is known: forgets it (the file has left that state for
  // good, its change time only moves forward) and learns `after` instead, in
  // one step. Whether it did.
  [[nodiscard]] std::expected<bool, DurableError> replace(const PreflightKey& before,
                                                          PreflightKey after);

 private:
  mutable std::mutex mutex_;
  std::set<PreflightKey> keys_;
};

// PREFLIGHTED_STORES: the keys of the files this process has fully opened.
PreflightCache& preflighted_stores();

// One write of this process to a store file it opened: made just before the
// write (it takes the file's state then), `record` just after it. When the
// file was in a preflighted state before the write and is the same file
// (device and inode) after it, the state the write left it in becomes the
// preflighted one, so the next open skips the preflight. A file someone
// else changed before the write stays unknown, and so does one replaced
// under the same name. What cannot be told apart is a change by someone
// else that lands between the two states taken here, while this process
// writes the file itself.
//
// Recording is best effort: a failed lstat or cache lock only means that
// the next open runs the preflight again.
class OwnWrite {
 public:
  OwnWrite(std::filesystem::path path, std::string_view replica_id, std::string_view topology_json);
  void record();

 private:
  std::optional<PreflightKey> key_now() const;

  std::filesystem::path path_;
  std::string_view replica_id_;
  std::string_view topology_json_;
  std::optional<PreflightKey> before_;
};

// Proves, on a private copy, that the existing store at `path` is either an
// uninitialized database without tables or a store of schema version 3 with
// the expected shape and this identity. Refused(unsupported_schema),
// Refused(unrecognized_store), Refused(identity_mismatch), Corrupt on a
// schema mismatch, Storage otherwise. Never writes the store.
[[nodiscard]] std::expected<void, DurableError> preflight_read_only(
    const std::filesystem::path& path, std::string_view replica_id, std::string_view topology_json);

}  // namespace corvane_manager_ha_lab::durable

#endif
