// The fixture of whole-daemon tests: a three-replica group whose local
// replica r1 runs as the real binary in a fresh private directory, spoken to
// over its real control socket, and the small socket helpers its clients use.
//
// One fixture per test; not shared between threads.
#ifndef CORVANE_TESTS_RESIDENT_FIXTURE_H
#define CORVANE_TESTS_RESIDENT_FIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include "json_value.h"
#include "json_writer.h"
#include "lib/socket_address.h"
#include "process.h"
#include "socket_test_support.h"
#include "unique_fd.h"

namespace corvane_tests {

using namespace std::chrono_literals;
namespace json = corvane_manager_ha_lab::json;
using corvane_manager_ha_lab::durable::UniqueFd;

inline const std::string BINARY = CORVANE_MANAGERD_BINARY;
inline const std::string CTL_BINARY = CORVANE_MANAGERCTL_BINARY;
inline const std::map<std::string, std::optional<std::string>> ENABLED = {
    {"CORVANE_MANAGER_NETWORK_MODE", "authenticated-static-peers"}};

inline const std::string PEER_BEFORE_ANY_ATTEMPT =
    R"({"authenticated_successes":0,"failures":0,"last_success_age_ms":null,)"
    R"("acknowledged_history_len":null,"local_history_len_at_attempt":null,)"
    R"("history_count_delta":null,"outcome":"unknown","next_attempt_in_ms":0})";
inline const std::string SHUTDOWN_ANSWER = R"({"shutdown_requested":true})";
inline const std::string REFUSED = R"({"error":"append_observation_refused"})";
inline const std::string BUSY = R"({"error":"append_observation_busy"})";
inline const std::string UNCERTAIN = R"({"error":"append_observation_uncertain"})";
inline const std::string INVALID = R"({"error":"invalid typed control request"})";
inline const std::string BOUND = R"({"error":"control request bound exceeded"})";

// A TCP port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_port() {
  return corvane_manager_network_lab::testing_support::unused_loopback_address().port;
}

inline std::string endpoint(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A loopback address no configured peer lives on.
inline constexpr std::uint32_t STRANGER_HOST = 0x7f000002;

inline std::unique_ptr<UniqueFd> connect_unix(const std::string& path) {
  auto address = corvane_manager_network_lab::UnixSocketAddress::at(path);
  if (!address) return nullptr;
  auto s = std::make_unique<UniqueFd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(s->get(), address->get(), address->size()) != 0) return nullptr;
  const timeval wait{10, 0};
  ::setsockopt(s->get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(s->get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  return s;
}

// Connects to `port` on 127.0.0.1; from `source` when given (127.0.0.2 is
// a host no configured peer lives on).
inline std::unique_ptr<UniqueFd> connect_tcp(std::uint16_t port,
                                             std::optional<std::uint32_t> source = std::nullopt) {
  auto s = std::make_unique<UniqueFd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (source) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(*source);
    if (::bind(s->get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return nullptr;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(s->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return nullptr;
  const timeval wait{10, 0};
  ::setsockopt(s->get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return s;
}

using corvane_manager_network_lab::testing_support::send_all;

// Everything until the other side ends (or a receive error, or 10 s).
inline std::string read_to_end(int fd) {
  return corvane_manager_network_lab::testing_support::read_to_end(fd).bytes;
}

inline std::string append_request(const std::string& operation_id, const std::string& value,
                                  const std::string& scope = "site/r1",
                                  const std::string& subject = "door") {
  json::Writer w;
  w.begin_object();
  w.key("operation");
  w.string("append_observation");
  w.key("operation_id");
  w.string(operation_id);
  w.key("scope");
  w.string(scope);
  w.key("subject");
  w.string(subject);
  w.key("value");
  w.string(value);
  w.end_object();
  return w.take();
}

inline bool is_socket(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// The control socket's file appears when the daemon binds it, a moment before
// it listens: the daemon is ready once a connection to it is accepted.
inline bool wait_until_listening(const std::string& socket, BackgroundProcess& daemon) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (daemon.running() && std::chrono::steady_clock::now() < end) {
    if (is_socket(socket) && connect_unix(socket)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

inline bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// The member `name` of a JSON object, or nothing.
inline const json::Value* member(const json::Value& object, std::string_view name) {
  for (const auto& m : object.members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

// The sqlite3 command-line shell an operator would run: the first on PATH.
inline std::string sqlite3_shell() {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::string candidate = directory + "/sqlite3";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/sqlite3";
}

// A three-replica group whose local replica r1 lives under a fresh private
// directory: state/, run/ (both 0700) and config.json (0600).
class Resident : public ::testing::Test {
 protected:
  struct Options {
    std::optional<std::uint32_t> writer_uid;  // default: this process's user
    unsigned incoming_workers = 2;
  };

  void SetUp() override {
    state_ = dir_.path() + "/state";
    run_ = dir_.path() + "/run";
    config_ = dir_.path() + "/config.json";
    database_ = state_ + "/manager.sqlite3";
    socket_ = run_ + "/control.sock";
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(run_.c_str(), 0700), 0);
    ::chmod(state_.c_str(), 0700);
    ::chmod(run_.c_str(), 0700);
    bind_port_ = free_port();
    configure(Options{});
  }

  void configure(const Options& options) {
    const std::string manager =
        R"({"logical_manager_id":"lm","replicas":[{"replica_id":"r1","host_id":"h1"},)"
        R"({"replica_id":"r2","host_id":"h2"},{"replica_id":"r3","host_id":"h3"}],)"
        R"("grants":[{"scope":"site/r1","owner_replica_id":"r1"},)"
        R"({"scope":"site/r2","owner_replica_id":"r2"}]})";
    // Peers deliberately out of order: the status document sorts them.
    const std::string peers = R"([{"replica_id":"r3","endpoint":")" + endpoint(free_port()) +
                              R"(","shared_key_hex":")" + std::string(64, 'b') +
                              R"("},{"replica_id":"r2","endpoint":")" + endpoint(free_port()) +
                              R"(","shared_key_hex":")" + std::string(64, 'a') + R"("}])";
    const std::uint32_t uid = options.writer_uid.value_or(::geteuid());
    write_file(config_, R"({"network":{"replica_id":"r1","database_path":")" + database_ +
                            R"(","manager":)" + manager + R"(,"bind":")" + endpoint(bind_port_) +
                            R"(","peers":)" + peers + R"(},"control_socket":")" + socket_ +
                            R"(","observation_writer_uid":)" + std::to_string(uid) +
                            R"(,"interval_ms":1000,"max_backoff_ms":8000,"incoming_workers":)" +
                            std::to_string(options.incoming_workers) + "}");
  }

  std::vector<std::string> arguments() const {
    return {"--config", config_, "--state-dir", state_, "--runtime-dir", run_};
  }

  // Starts the daemon and waits for its control socket.
  void start(std::optional<mode_t> umask = std::nullopt) {
    daemon_ = std::make_unique<BackgroundProcess>(BINARY, arguments(), ENABLED, umask);
    ASSERT_TRUE(wait_until_listening(socket_, *daemon_)) << "the daemon did not listen";
  }

  // Sends one complete request and returns the whole answer.
  std::string ask(const std::string& request, const std::string& socket = {}) {
    auto client = connect_unix(socket.empty() ? socket_ : socket);
    if (!client) return "<connect failed>";
    if (!send_all(client->get(), request)) return "<send failed>";
    ::shutdown(client->get(), SHUT_WR);
    return read_to_end(client->get());
  }

  // Appends one observation whose value is its identifier; an answer that
  // leaves the outcome open (busy, uncertain) is retried under the same
  // identifier until the store answers. The store's answer, or the last one.
  std::string append(const std::string& operation_id) {
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + 20s;
    do {
      answer = ask(append_request(operation_id, operation_id));
      if (stored(answer) || !daemon_->running()) return answer;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return answer;
  }

  // Whether an append answer is the store's (a new fact or a replay).
  static bool stored(const std::string& answer) {
    return answer.find(R"("replayed":)") != std::string::npos;
  }

  std::string status() { return ask(R"({"operation":"status"})"); }

  // The value of one counter of the status document.
  std::string counter(const std::string& name) {
    auto document = json::parse(status());
    if (!document) return "<no status>";
    const json::Value* value = member(*document, name);
    return value ? value->text : "<missing>";
  }

  // Polls the status until `name` reads `expected` (at most 10 s).
  bool counter_becomes(const std::string& name, const std::string& expected) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (counter(name) != expected) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Sends shutdown and waits for the process to end.
  Outcome stop() {
    EXPECT_EQ(ask(R"({"operation":"shutdown"})"), SHUTDOWN_ANSWER);
    auto outcome = daemon_->wait(10s);
    EXPECT_TRUE(outcome) << "daemon did not stop";
    return outcome.value_or(Outcome{});
  }

  TempDir dir_;
  std::string state_, run_, config_, database_, socket_;
  std::uint16_t bind_port_ = 0;
  std::unique_ptr<BackgroundProcess> daemon_;
};

// Holds SQLite's write lock on the store from a connection of its own, as a
// concurrent writer in another process would.
class WriteLock {
 public:
  explicit WriteLock(const std::string& database) {
    if (sqlite3_open_v2(database.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      return;
    // The daemon's own writers (the replication worker's exports and audit
    // records) hold the lock for moments at a time; wait for them as any
    // writer would.
    sqlite3_busy_timeout(db_, 5000);
    held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~WriteLock() {
    release();
    sqlite3_close(db_);
  }
  bool held() const { return held_; }
  void release() {
    if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

}  // namespace corvane_tests

#endif
