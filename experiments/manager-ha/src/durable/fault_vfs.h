// A SQLite VFS for tests that makes the disk fail on demand: it wraps the
// default VFS, passes every call through, and fails the write, sync or lock
// calls a test has armed, the way SQLite's own I/O-error tests and LevelDB's
// FaultInjectionTestEnv do. A store opened with `StoreOptions{.vfs =
// vfs.name()}` reaches its files through it.
//
// A FaultVfs registers itself under its own name (never as the default) for
// its lifetime; every connection opened through it must be closed before it
// goes. Arming and the calls SQLite makes may come from different threads;
// one mutex guards the armed fault.
//
// Header-only (every .cpp here belongs to the library). Test use only.
#ifndef CORVANE_MANAGER_HA_DURABLE_FAULT_VFS_H
#define CORVANE_MANAGER_HA_DURABLE_FAULT_VFS_H

#include <sqlite3.h>

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace corvane_manager_ha_lab::durable::testing_support {

// The calls a fault can hit. A lock is a lock taken on the database file or
// on its shared-memory index (a write transaction in write-ahead-log mode
// takes the latter), never a release.
enum class FaultCall { Write, Sync, Lock };

// Which file the call must concern.
enum class FaultFile { Database, Wal, Journal, Any };

class FaultVfs {
 public:
  explicit FaultVfs(std::string name) : name_(std::move(name)) {
    base_ = sqlite3_vfs_find(nullptr);
    if (base_ == nullptr) std::abort();
    vfs_ = *base_;
    vfs_.szOsFile = static_cast<int>(wrapper_size() + static_cast<std::size_t>(base_->szOsFile));
    vfs_.pNext = nullptr;
    vfs_.zName = name_.c_str();
    vfs_.pAppData = this;
    vfs_.xOpen = open_file;
    if (sqlite3_vfs_register(&vfs_, 0) != SQLITE_OK) std::abort();
  }
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;
  ~FaultVfs() { sqlite3_vfs_unregister(&vfs_); }

  const std::string& name() const { return name_; }

  // From now on, lets `skip` matching calls pass, then fails the next
  // `count` of them. Replaces any fault armed before.
  void arm(FaultCall call, FaultFile file, int skip = 0, int count = 1) {
    const std::lock_guard lock(mutex_);
    armed_ = Armed{call, file, skip, count};
  }

  void disarm() {
    const std::lock_guard lock(mutex_);
    armed_.reset();
  }

  // Calls failed since this VFS was made.
  int failures() const {
    const std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  struct Armed {
    FaultCall call;
    FaultFile file;
    int skip;
    int count;
  };

  // One open file: the wrapper, followed in the same allocation by the
  // default VFS's own file object.
  struct File {
    sqlite3_file base;
    FaultVfs* owner;
    FaultFile kind;
    sqlite3_file* real;
  };

  static std::size_t wrapper_size() {
    constexpr std::size_t align = alignof(std::max_align_t);
    return (sizeof(File) + align - 1) / align * align;
  }

  static File* file_of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
  static sqlite3_file* real(sqlite3_file* file) { return file_of(file)->real; }

  static FaultFile kind_of(int flags) {
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) return FaultFile::Database;
    if ((flags & SQLITE_OPEN_WAL) != 0) return FaultFile::Wal;
    if ((flags & SQLITE_OPEN_MAIN_JOURNAL) != 0) return FaultFile::Journal;
    return FaultFile::Any;
  }

  // Whether this call is one the armed fault makes fail.
  bool fails(FaultCall call, FaultFile kind) {
    const std::lock_guard lock(mutex_);
    if (!armed_ || armed_->call != call) return false;
    if (armed_->file != FaultFile::Any && armed_->file != kind) return false;
    if (armed_->skip > 0) {
      --armed_->skip;
      return false;
    }
    if (--armed_->count <= 0) armed_.reset();
    ++failures_;
    return true;
  }

  static bool fails(sqlite3_file* file, FaultCall call) {
    return file_of(file)->owner->fails(call, file_of(file)->kind);
  }

  static int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                       int* out_flags) {
    auto* owner = static_cast<FaultVfs*>(vfs->pAppData);
    File* wrapper = file_of(file);
    wrapper->base.pMethods = nullptr;
    wrapper->owner = owner;
    wrapper->kind = kind_of(flags);
    wrapper->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + wrapper_size());
    wrapper->real->pMethods = nullptr;
    const int result = owner->base_->xOpen(owner->base_, name, wrapper->real, flags, out_flags);
    if (result != SQLITE_OK) {
      if (wrapper->real->pMethods != nullptr) wrapper->real->pMethods->xClose(wrapper->real);
      return result;
    }
    wrapper->base.pMethods = &METHODS;
    return SQLITE_OK;
  }

  static int close_file(sqlite3_file* file) { return real(file)->pMethods->xClose(real(file)); }
  static int read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
  }
  static int write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    if (fails(file, FaultCall::Write)) return SQLITE_IOERR_WRITE;
    return real(file)->pMethods->xWrite(real(file), buffer, amount, offset);
  }
  static int truncate(sqlite3_file* file, sqlite3_int64 size) {
    return real(file)->pMethods->xTruncate(real(file), size);
  }
  static int sync(sqlite3_file* file, int flags) {
    if (fails(file, FaultCall::Sync)) return SQLITE_IOERR_FSYNC;
    return real(file)->pMethods->xSync(real(file), flags);
  }
  static int file_size(sqlite3_file* file, sqlite3_int64* size) {
    return real(file)->pMethods->xFileSize(real(file), size);
  }
  static int lock(sqlite3_file* file, int level) {
    if (fails(file, FaultCall::Lock)) return SQLITE_IOERR_LOCK;
    return real(file)->pMethods->xLock(real(file), level);
  }
  static int unlock(sqlite3_file* file, int level) {
    return real(file)->pMethods->xUnlock(real(file), level);
  }
  static int check_reserved_lock(sqlite3_file* file, int* reserved) {
    return real(file)->pMethods->xCheckReservedLock(real(file), reserved);
  }
  static int file_control(sqlite3_file* file, int op, void* argument) {
    return real(file)->pMethods->xFileControl(real(file), op, argument);
  }
  static int sector_size(sqlite3_file* file) {
    return real(file)->pMethods->xSectorSize(real(file));
  }
  static int device_characteristics(sqlite3_file* file) {
    return real(file)->pMethods->xDeviceCharacteristics(real(file));
  }
  static int shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    return real(file)->pMethods->xShmMap(real(file), region, size, extend, out);
  }
  static int shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    if ((flags & SQLITE_SHM_LOCK) != 0 && fails(file, FaultCall::Lock)) {
      return SQLITE_IOERR_SHMLOCK;
    }
    return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* file) { real(file)->pMethods->xShmBarrier(real(file)); }
  static int shm_unmap(sqlite3_file* file, int delete_flag) {
    return real(file)->pMethods->xShmUnmap(real(file), delete_flag);
  }
  static int fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    return real(file)->pMethods->xFetch(real(file), offset, amount, out);
  }
  static int unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    return real(file)->pMethods->xUnfetch(real(file), offset, page);
  }

  static constexpr sqlite3_io_methods METHODS = {
      3,
      close_file,
      read,
      write,
      truncate,
      sync,
      file_size,
      lock,
      unlock,
      check_reserved_lock,
      file_control,
      sector_size,
      device_characteristics,
      shm_map,
      shm_lock,
      shm_barrier,
      shm_unmap,
      fetch,
      unfetch,
  };

  std::string name_;
  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  mutable std::mutex mutex_;
  std::optional<Armed> armed_;
  int failures_ = 0;
};

}  // namespace corvane_manager_ha_lab::durable::testing_support

#endif
