// The read-only preflight in the running daemon: every append opens the
// store again, and the states the daemon's own appends leave the file in
// (the checkpoint of the write-ahead log when the append's connection
// closes) must not send it through the preflight, which copies the whole
// store into the temporary directory. A change made by anyone else still
// must.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "process.h"

namespace corvane_tests {
namespace {

using namespace std::chrono_literals;

const std::string BINARY = CORVANE_MANAGERD_BINARY;
const std::string CTL_BINARY = CORVANE_MANAGERCTL_BINARY;
const std::string SNAPSHOT_PREFIX = "corvane-manager-inspect-";

// A loopback port nobody listened on a moment ago.
std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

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

// A replica r1 under a fresh private directory, with a temporary directory
// of its own (tmp/) that only the daemon uses.
class PreflightCache : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string* directory : {&state_, &run_, &tmp_}) {
      ASSERT_EQ(::mkdir(directory->c_str(), 0700), 0);
      ::chmod(directory->c_str(), 0700);
    }
    const std::uint16_t bind = unused_port();
    const std::uint16_t peer = unused_port();
    ASSERT_NE(bind, 0);
    ASSERT_NE(peer, 0);
    write_file(config_,
               R"({"network":{"replica_id":"r1","database_path":")" + database_ +
                   R"(","manager":{"logical_manager_id":"lm","replicas":[)"
                   R"({"replica_id":"r1","host_id":"h1"},{"replica_id":"r2","host_id":"h2"}],)"
                   R"("grants":[{"scope":"site/r1","owner_replica_id":"r1"}]},)"
                   R"("bind":"127.0.0.1:)" +
                   std::to_string(bind) +
                   R"(","peers":[{"replica_id":"r2","endpoint":"127.0.0.1:)" +
                   std::to_string(peer) + R"(","shared_key_hex":")" + std::string(64, 'a') +
                   R"("}]},"control_socket":")" + socket_ + R"(","observation_writer_uid":)" +
                   std::to_string(::geteuid()) +
                   R"(,"interval_ms":1000,"max_backoff_ms":8000,"incoming_workers":2})");
  }

  void start() {
    daemon_ = std::make_unique<BackgroundProcess>(
        BINARY,
        std::vector<std::string>{"--config", config_, "--state-dir", state_, "--runtime-dir", run_},
        std::map<std::string, std::optional<std::string>>{
            {"CORVANE_MANAGER_NETWORK_MODE", "authenticated-static-peers"}, {"TMPDIR", tmp_}});
    struct stat status {};
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (::lstat(socket_.c_str(), &status) != 0 && daemon_->running() &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(S_ISSOCK(status.st_mode)) << "control socket did not appear";
  }

  // Appends one observation through the control tool; an answer that leaves
  // the outcome open (busy, uncertain) is retried under the same identifier
  // until the store answers. The stored answer, or the last one.
  std::string append(const std::string& operation_id) {
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + 20s;
    do {
      answer = run_binary(CTL_BINARY,
                          {"--socket", socket_, "append", "--operation-id", operation_id, "--scope",
                           "site/r1", "--subject", "door", "--value", operation_id})
                   .out;
      if (answer.find(R"("replayed":)") != std::string::npos) return answer;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return answer;
  }

  void stop() {
    EXPECT_EQ(run_binary(CTL_BINARY, {"--socket", socket_, "shutdown"}).status, 0);
    auto ended = daemon_->wait(10s);
    ASSERT_TRUE(ended) << "daemon did not stop";
    EXPECT_EQ(ended->status, 0) << ended->err;
  }

  struct timespec modified() const {
    struct stat status {};
    ::lstat(database_.c_str(), &status);
    return status.st_mtim;
  }

  TempDir dir_;
  const std::string state_ = dir_.path() + "/state";
  const std::string run_ = dir_.path() + "/run";
  const std::string tmp_ = dir_.path() + "/tmp";
  const std::string config_ = dir_.path() + "/config.json";
  const std::string database_ = state_ + "/manager.sqlite3";
  const std::string socket_ = run_ + "/control.sock";
  std::unique_ptr<BackgroundProcess> daemon_;
};

TEST_F(PreflightCache, TheDaemonsOwnAppendsAreNotPreflightedAgain) {
  CreatedDirectories created(tmp_);
  ASSERT_TRUE(created.watching());
  start();
  const struct timespec before = modified();

  for (int i = 0; i < 200; ++i) {
    const std::string answer = append("op-" + std::to_string(i));
    ASSERT_NE(answer.find(R"("replayed":)"), std::string::npos) << i << ": " << answer;
  }
  // The appends checkpointed the log into the store file again and again...
  const struct timespec after = modified();
  EXPECT_TRUE(after.tv_sec != before.tv_sec || after.tv_nsec != before.tv_nsec);
  // ...and no open of it needed a copy of the store.
  EXPECT_EQ(snapshot_directories(created.take()), 0u);

  // Touched from outside, the file is in a state the daemon never saw: the
  // next append preflights it once, the ones after it no more.
  const struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, database_.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_NE(append("touched-1").find(R"("replayed":)"), std::string::npos);
  EXPECT_GE(snapshot_directories(created.take()), 1u);
  EXPECT_NE(append("touched-2").find(R"("replayed":)"), std::string::npos);
  EXPECT_EQ(snapshot_directories(created.take()), 0u);
  stop();
}

}  // namespace
}  // namespace corvane_tests
