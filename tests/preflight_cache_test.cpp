// The read-only preflight in the running daemon: every append opens the
// store again, and the states the daemon's own appends leave the file in
// (the checkpoint of the write-ahead log when the append's connection
// closes) must not send it through the preflight, which copies the whole
// store into the temporary directory. A change made by anyone else still
// must.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "resident_fixture.h"

namespace corvane_tests {
namespace {

const std::string SNAPSHOT_PREFIX = "corvane-manager-inspect-";

// The names of the directories created in one directory while it is watched.
class CreatedDirectories {
 public:
  explicit CreatedDirectories(const std::string& directory)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) watching_ = ::inotify_add_watch(fd_, directory.c_str(), IN_CREATE) >= 0;
  }
  CreatedDirectories(const CreatedDirectories&) = delete;
  CreatedDirectories& operator=(const CreatedDirectories&) = delete;
  ~CreatedDirectories() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool watching() const { return watching_; }

  // Every directory created since the last call.
  std::set<std::string> take() {
    std::set<std::string> names;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if ((event->mask & IN_ISDIR) != 0 && event->len > 0) names.insert(event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

 private:
  int fd_;
  bool watching_ = false;
};

std::size_t snapshot_directories(const std::set<std::string>& names) {
  std::size_t count = 0;
  for (const std::string& name : names) count += name.starts_with(SNAPSHOT_PREFIX) ? 1 : 0;
  return count;
}

// The resident replica r1 with a temporary directory of its own (tmp/) that
// only the daemon uses.
class PreflightCache : public Resident {
 protected:
  void SetUp() override {
    Resident::SetUp();
    ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
  }

  void start_with_private_tmpdir() {
    auto environment = ENABLED;
    environment["TMPDIR"] = tmp_;
    daemon_ = std::make_unique<BackgroundProcess>(BINARY, arguments(), environment);
    ASSERT_TRUE(wait_until_listening(socket_, *daemon_)) << "the daemon did not listen";
  }

  struct timespec modified() const {
    struct stat status {};
    ::lstat(database_.c_str(), &status);
    return status.st_mtim;
  }

  const std::string tmp_ = dir_.path() + "/tmp";
};

TEST_F(PreflightCache, TheDaemonsOwnAppendsAreNotPreflightedAgain) {
  CreatedDirectories created(tmp_);
  ASSERT_TRUE(created.watching());
  start_with_private_tmpdir();
  const struct timespec before = modified();

  // At least 200 appends, and on until the log has been checkpointed into
  // the store file (the daemon keeps a connection open, so only SQLite's
  // automatic checkpoint writes the file: about every 220 appends).
  const auto checkpointed = [&] {
    const struct timespec now = modified();
    return now.tv_sec != before.tv_sec || now.tv_nsec != before.tv_nsec;
  };
  for (int i = 0; i < 200 || (!checkpointed() && i < 600); ++i) {
    const std::string answer = append("op-" + std::to_string(i));
    ASSERT_NE(answer.find(R"("replayed":)"), std::string::npos) << i << ": " << answer;
  }
  EXPECT_TRUE(checkpointed());
  // ...and no open of it needed a copy of the store.
  EXPECT_EQ(snapshot_directories(created.take()), 0u);

  // Touched from outside, the file is in a state the daemon never saw. It
  // holds the file open, so nothing is preflighted again: the next append
  // proves the whole store inside its transaction instead, and is stored.
  const struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, database_.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_NE(append("touched-1").find(R"("replayed":)"), std::string::npos);
  EXPECT_NE(append("touched-2").find(R"("replayed":)"), std::string::npos);
  EXPECT_EQ(snapshot_directories(created.take()), 0u);
  EXPECT_EQ(stop().status, 0);
}

}  // namespace
}  // namespace corvane_tests
