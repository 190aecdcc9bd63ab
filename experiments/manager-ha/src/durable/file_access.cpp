#include "durable/file_access.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>

#include "unique_fd.h"

namespace corvane_manager_ha_lab::durable {

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::unexpected<DurableError> unsafe() {
  return std::unexpected(DurableError::refused(RefusalReason::UnsafeStore));
}

// One store file opened read-only through SQLite's default VFS, and closed
// through it. A process loses every POSIX lock it holds on a file when it
// closes any descriptor of that file, SQLite's own locks included; SQLite's
// unix layer therefore keeps such a descriptor open, and reuses it, for as
// long as a connection of this process holds a lock on the file. A plain
// open and close here would silently free a live store for another process
// to checkpoint and remove its log under this one.
//
// The file is opened as a main database file, so that its layer tracks the
// file's identity and locks. The VFS keeps a pointer to the name, so the
// file is neither copied nor moved.
class VfsFile {
 public:
  explicit VfsFile(std::string name) : vfs_(sqlite3_vfs_find(nullptr)), name_(std::move(name)) {
    if (vfs_ == nullptr) {
      error_ = ENOSYS;
      return;
    }
    storage_ = std::make_unique<std::max_align_t[]>(
        (static_cast<std::size_t>(vfs_->szOsFile) + sizeof(std::max_align_t) - 1) /
        sizeof(std::max_align_t));
    file_ = reinterpret_cast<sqlite3_file*>(storage_.get());
    file_->pMethods = nullptr;
    int flags = 0;
    errno = 0;
    if (vfs_->xOpen(vfs_, name_.c_str(), file_,
                    SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_NOFOLLOW,
                    &flags) != SQLITE_OK) {
      error_ = errno != 0 ? errno : EIO;
      if (file_->pMethods != nullptr) file_->pMethods->xClose(file_);
      file_ = nullptr;
    }
  }
  VfsFile(const VfsFile&) = delete;
  VfsFile& operator=(const VfsFile&) = delete;
  ~VfsFile() {
    if (file_ != nullptr) file_->pMethods->xClose(file_);
  }

  // The system error of a failed open; 0 when the file is open.
  int open_error() const { return error_; }

  // Whether the path no longer names the file that was opened.
  bool moved() const {
    int moved = 0;
    if (file_->pMethods->xFileControl(file_, SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
      return true;
    }
    return moved != 0;
  }

  // The whole file as it stands: its size, then its bytes. A file that
  // shrinks under the read ends where it now ends; one that grows is read
  // to the size it had (a capture's second read tells either apart).
  [[nodiscard]] std::expected<std::string, DurableError> read_all() const {
    sqlite3_int64 size = 0;
    if (file_->pMethods->xFileSize(file_, &size) != SQLITE_OK) {
      return std::unexpected(io_error(errno));
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    constexpr sqlite3_int64 CHUNK = 64 * 1024;
    for (sqlite3_int64 offset = 0; offset < size; offset += CHUNK) {
      const sqlite3_int64 amount = std::min(CHUNK, size - offset);
      const int read =
          file_->pMethods->xRead(file_, bytes.data() + offset, static_cast<int>(amount), offset);
      if (read == SQLITE_IOERR_SHORT_READ) {
        sqlite3_int64 now = 0;
        if (file_->pMethods->xFileSize(file_, &now) != SQLITE_OK) {
          return std::unexpected(io_error(errno));
        }
        bytes.resize(static_cast<std::size_t>(std::clamp(now, offset, offset + amount)));
        break;
      }
      if (read != SQLITE_OK) return std::unexpected(io_error(errno != 0 ? errno : EIO));
    }
    return bytes;
  }

 private:
  sqlite3_vfs* vfs_;
  const std::string name_;
  std::unique_ptr<std::max_align_t[]> storage_;
  sqlite3_file* file_ = nullptr;
  int error_ = 0;
};

// What a read makes of a file that is no longer where it was opened. A file
// that may be absent and now is was removed under the read (SQLite removes
// the write-ahead log when the last connection closes): it reads as absent,
// and a capture's next read tells whether the store changed. Anything else
// at the name is not the file that was checked: unsafe, as is a file that
// must exist. `error` is the system error that showed it, 0 for none.
std::expected<std::optional<std::string>, DurableError> gone(const std::filesystem::path& path,
                                                             bool absence_allowed, int error) {
  auto now = status_nofollow(path);
  if (!now) return std::unexpected(now.error());
  if (*now) return unsafe();
  if (absence_allowed) return std::nullopt;
  if (error != 0) return std::unexpected(io_error(error));
  return unsafe();
}

void run_probe(const ReadProbe& probe, ReadCheckpoint checkpoint) {
  if (probe) probe(checkpoint);
}

}  // namespace

[[nodiscard]] std::expected<std::optional<struct stat>, DurableError> status_nofollow(
    const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return status;
  if (errno == ENOENT) return std::nullopt;
  return std::unexpected(io_error(errno));
}

[[nodiscard]] std::expected<void, DurableError> require_regular_nonsymlink(
    const std::filesystem::path& path) {
  auto status = status_nofollow(path);
  if (!status) return std::unexpected(status.error());
  if (!*status) return std::unexpected(DurableError::refused(RefusalReason::MissingStore));
  if (!S_ISREG((*status)->st_mode)) return unsafe();
  return {};
}

[[nodiscard]] std::expected<std::optional<std::string>, DurableError> read_regular_file_nofollow(
    const std::filesystem::path& path, bool absence_allowed, const ReadProbe& probe) {
  auto before = status_nofollow(path);
  if (!before) return std::unexpected(before.error());
  if (!*before) {
    if (absence_allowed) return std::nullopt;
    return std::unexpected(DurableError::refused(RefusalReason::MissingStore));
  }
  if (!S_ISREG((*before)->st_mode)) return unsafe();
  run_probe(probe, ReadCheckpoint::AfterFirstStatus);

  // A path descriptor proves what the name holds now without reading it
  // (a FIFO swapped in after the lstat opens without blocking), and closing
  // it drops no lock. SQLite's VFS then opens the name, which must still
  // hold that file when opened and after the read. (A file swapped in again
  // in the moment between the proof and the open is not opened without
  // blocking: that takes write access to the store's private directory.)
  {
    const UniqueFd pinned(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!pinned.valid()) return gone(path, absence_allowed, errno);
    struct stat opened {};
    if (::fstat(pinned.get(), &opened) != 0) return std::unexpected(io_error(errno));
    if (!S_ISREG(opened.st_mode) || !same_file(opened, **before)) return unsafe();
  }
  const VfsFile file(path.native());
  if (file.open_error() != 0) return gone(path, absence_allowed, file.open_error());
  if (file.moved()) return gone(path, absence_allowed, 0);
  auto bytes = file.read_all();
  if (!bytes) return std::unexpected(bytes.error());
  run_probe(probe, ReadCheckpoint::AfterRead);
  if (file.moved()) return gone(path, absence_allowed, 0);

  struct stat after {};
  if (::lstat(path.c_str(), &after) != 0) return gone(path, absence_allowed, errno);
  if (!S_ISREG(after.st_mode) || !same_file(after, **before)) return unsafe();
  return std::move(*bytes);
}

[[nodiscard]] std::expected<FileImage, DurableError> read_store_files(
    const std::filesystem::path& database_path, const ReadProbe& probe) {
  FileImage image;
  for (const char* suffix : {"", "-wal"}) {
    const bool is_database = *suffix == '\0';
    std::filesystem::path path = database_path;
    path += suffix;
    auto bytes = read_regular_file_nofollow(path, !is_database, probe);
    if (!bytes) return std::unexpected(bytes.error());
    if (*bytes) image.push_back(StoreFile{suffix, std::move(**bytes)});
  }
  return image;
}

}  // namespace corvane_manager_ha_lab::durable
