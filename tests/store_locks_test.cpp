// SQLite's locks on a live store, held by the running daemon while other
// SQLite processes use the same store, as an operator's shell or a backup
// script would. The kernel drops every POSIX lock a process holds on a file
// when the process closes any descriptor of it; a daemon that reads its own
// store files with a plain open and close loses the lock on the "-shm" that
// tells every other process the write-ahead log is in use, and the next
// read-write shell then checkpoints and deletes the log under it.
//
// The daemon's hold is read from /proc: its open descriptors and the
// system's lock table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "durable/inspect_test_support.h"
#include "resident_fixture.h"

namespace corvane_tests {
namespace {

namespace support = corvane_manager_ha_lab::durable::testing_support;

// SQLite's "dead man switch" byte of the log index: every process that uses
// the log holds a read lock on it.
constexpr const char* SHM_DMS_BYTE = "128";

std::optional<ino_t> inode(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return status.st_ino;
}

// Whether process `pid` has a descriptor open on the file with inode `ino`.
bool has_open(pid_t pid, ino_t ino) {
  std::error_code error;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    struct stat status {};
    if (::stat(entry.path().c_str(), &status) == 0 && status.st_ino == ino) return true;
  }
  return false;
}

// Whether process `pid` holds a POSIX lock starting at `start` on the file
// with inode `ino`. A line of /proc/locks reads
// "1: POSIX  ADVISORY  READ  <pid> <major>:<minor>:<inode> <start> <end>";
// a waiter's line has "->" after its number and holds nothing.
bool holds_lock(pid_t pid, ino_t ino, const std::string& start) {
  std::ifstream locks("/proc/locks");
  const std::string file_suffix = ":" + std::to_string(ino);
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    if (f.size() < 8 || f[1] != "POSIX") continue;
    if (f[4] == std::to_string(pid) && f[5].ends_with(file_suffix) && f[6] == start) return true;
  }
  return false;
}

class StoreLocks : public Resident {
 protected:
  // How the daemon holds its "-shm" at one moment: open, and whether
  // locked while it stayed open.
  struct Hold {
    bool open = false;
    bool locked = false;
  };

  Hold shm_hold() {
    const auto shm = inode(database_ + "-shm");
    if (!shm) return {};
    const pid_t pid = daemon_->pid();
    const bool open_before = has_open(pid, *shm);
    const bool locked = holds_lock(pid, *shm, SHM_DMS_BYTE);
    const bool open_after = has_open(pid, *shm);
    return Hold{.open = open_before && open_after, .locked = locked};
  }

  // One query of the live store from the sqlite3 shell, as an operator
  // runs it.
  Outcome shell_query(bool read_only) {
    std::vector<std::string> arguments;
    if (read_only) arguments.push_back("-readonly");
    arguments.push_back(database_);
    arguments.push_back("select count(*) from facts");
    return run_binary(sqlite3_shell(), arguments);
  }

  void touch_store() {
    const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ::utimensat(AT_FDCWD, database_.c_str(), now, AT_SYMLINK_NOFOLLOW);
  }

  // The inspection of the stopped daemon's store: it verifies the whole
  // store, and holds each of `operation_ids` (appended with their
  // identifiers as values) once.
  void expect_store_holds(const std::vector<std::string>& operation_ids) {
    const Outcome inspected =
        run_binary(BINARY, {"--config", config_, "--state-dir", state_, "--inspect-store"});
    ASSERT_EQ(inspected.status, 0) << inspected.err;
    EXPECT_EQ(std::stoull(support::raw_member(inspected.out, "history_count")),
              operation_ids.size());
    for (const std::string& id : operation_ids) {
      EXPECT_NE(inspected.out.find("\"" + id + "\""), std::string::npos) << id;
    }
  }

  // Load on the running daemon until `stop`: appends one after another
  // (each retried until the store answers), the store file touched every
  // 300 ms (so that the next append's open of the store preflights it
  // again), keyless connect-and-close clients on the peer port, and, when
  // asked, a read-only sqlite3 reader every 200 ms.
  class Load {
   public:
    Load(StoreLocks& test, bool shell_reader) : test_(test) {
      threads_.emplace_back([this] {
        for (int n = 0; running_; ++n) {
          const std::string id = "load-" + std::to_string(n);
          const std::string answer = test_.append(id);
          if (!stored(answer)) {
            failures_.push_back(id + ": " + answer);
            return;
          }
          appended_.push_back(id);
        }
      });
      threads_.emplace_back([this] {
        while (running_) {
          test_.touch_store();
          std::this_thread::sleep_for(300ms);
        }
      });
      for (int i = 0; i < 16; ++i) {
        threads_.emplace_back([this] {
          while (running_) {
            connect_tcp(test_.bind_port_);
            std::this_thread::sleep_for(5ms);
          }
        });
      }
      if (shell_reader) {
        threads_.emplace_back([this] {
          while (running_) {
            test_.shell_query(true);
            std::this_thread::sleep_for(200ms);
          }
        });
      }
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;
    ~Load() { stop(); }

    void stop() {
      running_ = false;
      for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
      }
    }

    // Valid once stopped.
    const std::vector<std::string>& appended() const { return appended_; }
    const std::vector<std::string>& failures() const { return failures_; }

   private:
    StoreLocks& test_;
    std::atomic<bool> running_ = true;
    std::vector<std::string> appended_;
    std::vector<std::string> failures_;
    std::vector<std::thread> threads_;
  };

  // After the load: a read-write shell query leaves the log and its index
  // in place, later appends are stored, and the stopped daemon's store
  // verifies and holds every append that was answered.
  void expect_store_survives_a_shell_writer(std::vector<std::string> appended) {
    ASSERT_TRUE(daemon_->running());
    const Outcome shell = shell_query(false);
    EXPECT_EQ(shell.status, 0) << shell.err;
    EXPECT_TRUE(exists(database_ + "-wal"));
    EXPECT_TRUE(exists(database_ + "-shm"));
    for (int i = 0; i < 10; ++i) {
      const std::string id = "after-" + std::to_string(i);
      const std::string answer = append(id);
      ASSERT_TRUE(stored(answer)) << id << ": " << answer;
      appended.push_back(id);
    }
    ASSERT_TRUE(daemon_->running());
    EXPECT_EQ(stop().status, 0);
    expect_store_holds(appended);
  }
};

TEST_F(StoreLocks, AStoreTouchedFromOutsideKeepsTheDaemonsLocks) {
  start();
  ASSERT_TRUE(stored(append("op-1")));
  touch_store();
  // This append's open of the store runs the read-only preflight.
  ASSERT_TRUE(stored(append("op-2")));
  const Hold hold = shm_hold();
  EXPECT_TRUE(hold.open);
  EXPECT_TRUE(hold.locked);
  expect_store_survives_a_shell_writer({"op-1", "op-2"});
}

TEST_F(StoreLocks, UnderLoadTheDaemonNeverHasTheLogIndexOpenWithoutItsLock) {
  start();
  int samples = 0;
  int unlocked = 0;
  Load load(*this, false);
  const auto end = std::chrono::steady_clock::now() + 6s;
  while (std::chrono::steady_clock::now() < end) {
    const Hold hold = shm_hold();
    if (hold.open) {
      ++samples;
      if (!hold.locked) ++unlocked;
    }
    std::this_thread::sleep_for(2ms);
  }
  load.stop();
  std::printf("shm samples %d, without the lock %d, appends %zu\n", samples, unlocked,
              load.appended().size());
  EXPECT_GT(samples, 100);
  EXPECT_EQ(unlocked, 0);
  EXPECT_TRUE(load.failures().empty()) << load.failures().front();
  EXPECT_GT(load.appended().size(), 10u);
  expect_store_survives_a_shell_writer(load.appended());
}

TEST_F(StoreLocks, AReadOnlyShellReaderDuringAFloodLeavesTheDaemonUp) {
  start();
  Load load(*this, true);
  std::this_thread::sleep_for(6s);
  load.stop();
  EXPECT_TRUE(daemon_->running());
  EXPECT_TRUE(load.failures().empty()) << load.failures().front();
  expect_store_survives_a_shell_writer(load.appended());
}

}  // namespace
}  // namespace corvane_tests
