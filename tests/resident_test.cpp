// The resident daemon as its clients see it: the real binary in fresh
// private directories, spoken to over its real control socket.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "resident_fixture.h"

namespace corvane_tests {
namespace {

TEST_F(Resident, StatusAppendReplayShutdownAndRestart) {
  start();
  EXPECT_EQ(
      status(),
      R"({"kind":"resident_observation","replica_id":"r1",)"
      R"("canonical_inspection_available_via":"--inspect-store","peers":{"r2":)" +
          PEER_BEFORE_ANY_ATTEMPT + R"(,"r3":)" + PEER_BEFORE_ANY_ATTEMPT +
          R"(},"active_incoming":0,"peak_incoming":0,"rejected_connections":0,)"
          R"("keyless_turned_away":0,"append_worker_failures":0,"incoming_limit":2,"outgoing_limit":1,)"
          R"("activation_authority":false})");

  const std::string first = ask(append_request("op-1", "open"));
  auto executed = json::parse(first);
  ASSERT_TRUE(executed) << first;
  const json::Value* response = member(*executed, "response");
  const json::Value* receipt = member(*executed, "receipt");
  ASSERT_TRUE(response && receipt) << first;
  EXPECT_EQ(member(*response, "result")->text, "observed");
  EXPECT_EQ(member(*receipt, "operation_id")->text, "op-1");
  EXPECT_EQ(member(*receipt, "kind")->text, "observe");
  const std::string fresh_tail = R"("replayed":false})";
  ASSERT_TRUE(first.ends_with(fresh_tail)) << first;
  const std::string replayed =
      first.substr(0, first.size() - fresh_tail.size()) + R"("replayed":true})";

  EXPECT_EQ(ask(append_request("op-1", "open")), replayed);
  EXPECT_EQ(ask(append_request("op-1", "closed")), REFUSED);

  const Outcome ended = stop();
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.out, "");
  EXPECT_EQ(ended.err, "");
  EXPECT_FALSE(exists(socket_));
  EXPECT_TRUE(exists(state_ + "/manager.resident-lock"));

  start();
  EXPECT_EQ(ask(append_request("op-1", "open")), replayed);
  EXPECT_EQ(stop().status, 0);
}

TEST_F(Resident, AppendChecksRefuseBadFields) {
  start();
  struct Case {
    std::string operation_id, scope, subject, value;
    bool refused;
  };
  const std::string long_id(129, 'i');
  const std::vector<Case> cases = {
      {"", "site/r1", "door", "v", true},            // operation_id: token rule
      {long_id, "site/r1", "door", "v", true},       // operation_id: 129 bytes
      {"op/1", "site/r1", "door", "v", true},        // operation_id: not a token byte
      {"network:op", "site/r1", "door", "v", true},  // reserved for network imports
      {"network:", "site/r1", "door", "v", true},    // the prefix alone
      {"op-2", "/site", "door", "v", true},          // scope rule
      {"op-2", "site//r1", "door", "v", true},       // scope rule
      {"op-2", "site/r1", "a door", "v", true},      // subject: token rule
      {"op-2", "site/r1", "door", "", true},         // empty value
      {"op-2", "site/r1", "door", std::string(4097, 'v'), true},
      {"op-2", "site/r1", "door", std::string(4096, 'v'), false},
      {"network-op", "site/r1", "door", "v", false},     // no colon right after "network"
      {"op:network:", "site/r1", "window", "v", false},  // the colon elsewhere
      {std::string(128, 'i'), "site/r1", "lamp", "v", false},
  };
  for (const auto& c : cases) {
    const std::string answer = ask(append_request(c.operation_id, c.value, c.scope, c.subject));
    if (c.refused) {
      EXPECT_EQ(answer, REFUSED) << c.operation_id << " " << c.scope << " " << c.subject;
    } else {
      EXPECT_TRUE(answer.ends_with(R"("replayed":false})")) << c.operation_id << ": " << answer;
    }
  }
  EXPECT_EQ(stop().status, 0);
}

// An observation may name an exclusive resource and claim it; the stored
// fact carries both, and the claim's rules refuse what the model refuses.
TEST_F(Resident, AnAppendMayClaimAnExclusiveResource) {
  start();
  const std::string head =
      R"({"operation":"append_observation","scope":"site/r1","subject":"lease","value":"held",)";
  struct Case {
    std::string members;    // after the common ones
    std::string fact_part;  // in the stored fact; empty: refused
  };
  const std::vector<Case> cases = {
      {R"("operation_id":"c1","exclusive_resource":"gpu","active_claim":true})",
       R"("exclusive_resource":"gpu","active_claim":true,)"},
      {R"("operation_id":"c2","exclusive_resource":"gpu"})",
       R"("exclusive_resource":"gpu","active_claim":false,)"},
      {R"("operation_id":"c3","exclusive_resource":null,"active_claim":null})",
       R"("exclusive_resource":null,"active_claim":false,)"},
      {R"("operation_id":"c4","active_claim":true})", ""},
      {R"("operation_id":"c5","exclusive_resource":"a gpu","active_claim":true})", ""},
      {R"("operation_id":"c6","exclusive_resource":"","active_claim":true})", ""},
  };
  for (const auto& c : cases) {
    const std::string answer = ask(head + c.members);
    if (c.fact_part.empty()) {
      EXPECT_EQ(answer, REFUSED) << c.members;
    } else {
      EXPECT_NE(answer.find(c.fact_part), std::string::npos) << c.members << ": " << answer;
      EXPECT_TRUE(answer.ends_with(R"("replayed":false})")) << answer;
    }
  }
  // The same identifier with the claim changed is other content.
  EXPECT_EQ(ask(head + R"("operation_id":"c1","exclusive_resource":"gpu","active_claim":false})"),
            REFUSED);
  EXPECT_EQ(stop().status, 0);
}

TEST_F(Resident, OnlyTheConfiguredWriterMayAppend) {
  configure(Options{.writer_uid = ::geteuid() + 1});
  start();
  EXPECT_EQ(ask(append_request("op-1", "open")), REFUSED);
  // Status and shutdown are governed by the socket's mode alone.
  EXPECT_TRUE(status().starts_with(R"({"kind":"resident_observation")"));
  EXPECT_EQ(stop().status, 0);
}

TEST_F(Resident, RequestFormsAndBounds) {
  start();
  EXPECT_EQ(ask(R"({"operation":"status","verbose":true})"), INVALID);
  EXPECT_EQ(ask(R"({"operation":"Status"})"), INVALID);
  EXPECT_TRUE(ask(R"(["status"])").starts_with(R"({"kind":"resident_observation")"));

  const std::string request = R"({"operation":"status"})";
  const std::string at_bound = request + std::string(32'768 - request.size(), ' ');
  EXPECT_TRUE(ask(at_bound).starts_with(R"({"kind":"resident_observation")"));
  EXPECT_EQ(ask(at_bound + " "), BOUND);
  EXPECT_EQ(ask(std::string(100'000, '[')), BOUND);
  EXPECT_EQ(stop().status, 0);
}

TEST_F(Resident, AClientThatNeverFinishesGetsNoAnswer) {
  start();
  auto client = connect_unix(socket_);
  ASSERT_TRUE(client);
  const auto connected = std::chrono::steady_clock::now();
  ASSERT_TRUE(send_all(client->get(), R"({"operation":"status"})"));
  EXPECT_EQ(read_to_end(client->get()), "");
  const auto closed_after = std::chrono::steady_clock::now() - connected;
  EXPECT_GE(closed_after, 240ms);
  EXPECT_LT(closed_after, 5s);
  // The daemon goes on serving.
  EXPECT_TRUE(status().starts_with(R"({"kind":"resident_observation")"));
  EXPECT_EQ(stop().status, 0);
}

TEST_F(Resident, ASecondDaemonOnTheSameStoreStopsAtTheLock) {
  start();
  // The same configuration: had it got past the lock, binding would fail instead.
  const Outcome second = run_binary(BINARY, arguments(), ENABLED);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "resident refused: Resource temporarily unavailable (os error 11)\n");
  EXPECT_TRUE(status().starts_with(R"({"kind":"resident_observation")"));
  EXPECT_EQ(stop().status, 0);
}

TEST_F(Resident, ALeftoverControlSocketMakesTheBindFail) {
  {
    const UniqueFd leftover(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto address = corvane_manager_network_lab::UnixSocketAddress::at(socket_);
    ASSERT_TRUE(address);
    ASSERT_EQ(::bind(leftover.get(), address->get(), address->size()), 0);
    ASSERT_EQ(::chmod(socket_.c_str(), 0600), 0);
  }
  const Outcome outcome = run_binary(BINARY, arguments(), ENABLED);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "resident refused: Address already in use (os error 98)\n");
  EXPECT_TRUE(is_socket(socket_));
}

TEST_F(Resident, TheResidentModeNeedsNetworkingSwitchedOnExplicitly) {
  const std::string refused =
      "resident refused: runtime networking disabled; set "
      "CORVANE_MANAGER_NETWORK_MODE=authenticated-static-peers explicitly\n";
  for (const std::optional<std::string>& mode :
       {std::optional<std::string>(), std::optional<std::string>("disabled")}) {
    const std::map<std::string, std::optional<std::string>> environment = {
        {"CORVANE_MANAGER_NETWORK_MODE", mode}};
    const Outcome resident = run_binary(BINARY, arguments(), environment);
    EXPECT_EQ(resident.status, 1);
    EXPECT_EQ(resident.err, refused);
    auto check = arguments();
    check.push_back("--validate-config");
    const Outcome checked = run_binary(BINARY, check, environment);
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.err, "");
  }
  EXPECT_FALSE(exists(database_));
  EXPECT_FALSE(exists(state_ + "/manager.resident-lock"));
}

TEST_F(Resident, ADeletedControlSocketMakesTheOrderlyShutdownFail) {
  start();
  const std::string other = run_ + "/other.sock";
  ASSERT_EQ(::link(socket_.c_str(), other.c_str()), 0);
  ASSERT_EQ(::unlink(socket_.c_str()), 0);
  EXPECT_EQ(ask(R"({"operation":"shutdown"})", other), SHUTDOWN_ANSWER);
  auto outcome = daemon_->wait(10s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, 1);
  EXPECT_EQ(outcome->err, "resident refused: No such file or directory (os error 2)\n");
}

TEST_F(Resident, TheWorkerLimitRejectsAndCountsConnections) {
  configure(Options{.writer_uid = std::nullopt, .incoming_workers = 1});
  start();
  // While the write lock is held, an inbound worker waits in opening its
  // store, so its connection stays in the worker list.
  WriteLock lock(database_);
  ASSERT_TRUE(lock.held());
  std::vector<std::unique_ptr<UniqueFd>> held;
  held.push_back(connect_tcp(bind_port_, STRANGER_HOST));
  ASSERT_TRUE(held.back());
  ASSERT_TRUE(counter_becomes("active_incoming", "1"));

  // Past the one worker, a stranger is closed unread...
  auto rejected = connect_tcp(bind_port_, STRANGER_HOST);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(read_to_end(rejected->get()), "");
  EXPECT_TRUE(counter_becomes("rejected_connections", "1"));
  EXPECT_EQ(counter("peak_incoming"), "1");

  // ...while connections from the peers' host (r2 and r3 live on
  // 127.0.0.1) get the worker kept for each peer, and no more.
  for (const char* active : {"2", "3"}) {
    held.push_back(connect_tcp(bind_port_));
    ASSERT_TRUE(held.back());
    ASSERT_TRUE(counter_becomes("active_incoming", active));
  }
  auto beyond = connect_tcp(bind_port_);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(read_to_end(beyond->get()), "");
  EXPECT_TRUE(counter_becomes("rejected_connections", "2"));

  lock.release();
  EXPECT_TRUE(counter_becomes("active_incoming", "0"));
  EXPECT_EQ(counter("peak_incoming"), "3");
  EXPECT_EQ(stop().status, 0);
}

TEST_F(Resident, ASlowCommitIsUncertainThenBusyAndLaterReplayed) {
  start();
  WriteLock lock(database_);
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(ask(append_request("slow-1", "open")), UNCERTAIN);
  EXPECT_EQ(ask(append_request("slow-2", "open")), BUSY);
  std::this_thread::sleep_for(50ms);
  lock.release();

  const auto end = std::chrono::steady_clock::now() + 10s;
  std::string retry = ask(append_request("slow-1", "open"));
  while (retry == BUSY && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    retry = ask(append_request("slow-1", "open"));
  }
  EXPECT_TRUE(retry.ends_with(R"("replayed":true})")) << retry;
  EXPECT_NE(retry.find(R"("operation_id":"slow-1")"), std::string::npos) << retry;
  EXPECT_EQ(counter("append_worker_failures"), "0");
  EXPECT_EQ(stop().status, 0);
}

// A writer that sends its next append the moment it reads the answer to the
// last one: once an answer says how the append ended, nothing runs, so the
// next append is never told "busy". (An "uncertain" answer leaves the worker
// running; the retry that follows it may be told "busy" and is retried.)
TEST_F(Resident, ABackToBackWriterIsNeverToldBusyAfterAnAnswer) {
  start();
  for (int i = 0; i < 40; ++i) {
    const std::string id = "b2b-" + std::to_string(i);
    std::string answer = ask(append_request(id, "open"));
    ASSERT_NE(answer, BUSY) << id << " follows a stored append";
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!stored(answer) && std::chrono::steady_clock::now() < end) {
      ASSERT_TRUE(answer == UNCERTAIN || answer == BUSY) << id << ": " << answer;
      const bool after_uncertain = answer == UNCERTAIN;
      answer = ask(append_request(id, "open"));
      if (!after_uncertain) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(stored(answer)) << id << ": " << answer;
  }
  EXPECT_EQ(stop().status, 0);
}

TEST_F(Resident, UnderAnOpenUmaskTheLockFileIsStillPrivate) {
  start(0);
  struct stat lock_status {};
  ASSERT_EQ(::lstat((state_ + "/manager.resident-lock").c_str(), &lock_status), 0);
  EXPECT_EQ(lock_status.st_mode & 07777, 0600u);
  struct stat socket_status {};
  ASSERT_EQ(::lstat(socket_.c_str(), &socket_status), 0);
  EXPECT_EQ(socket_status.st_mode & 07777, 0600u);
  EXPECT_EQ(stop().status, 0);
  // The next start passes its own path checks on what this one left.
  start(0);
  EXPECT_EQ(stop().status, 0);
}

TEST_F(Resident, TheControlToolPrintsOneAnswer) {
  start();
  const Outcome status = run_binary(CTL_BINARY, {"--socket", socket_, "status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_TRUE(status.out.starts_with(R"({"kind":"resident_observation")")) << status.out;
  EXPECT_TRUE(status.out.ends_with("}\n"));

  const Outcome append =
      run_binary(CTL_BINARY, {"--socket", socket_, "append", "--operation-id", "ctl-1", "--scope",
                              "site/r1", "--subject", "door", "--value", "open"});
  EXPECT_EQ(append.status, 0);
  EXPECT_TRUE(append.out.ends_with("\"replayed\":false}\n")) << append.out;

  // r2's scope is not this replica's to write: an answer, but a refusal.
  const Outcome refused =
      run_binary(CTL_BINARY, {"--socket", socket_, "append", "--operation-id", "ctl-2", "--scope",
                              "site/r2", "--subject", "door", "--value", "open"});
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.out, REFUSED + "\n");

  const Outcome shutdown = run_binary(CTL_BINARY, {"shutdown", "--socket", socket_});
  EXPECT_EQ(shutdown.status, 0);
  EXPECT_EQ(shutdown.out, SHUTDOWN_ANSWER + "\n");
  auto ended = daemon_->wait(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 0);

  const Outcome nobody = run_binary(CTL_BINARY, {"--socket", socket_, "status"});
  EXPECT_EQ(nobody.status, 3);
  EXPECT_EQ(nobody.out, "");
  EXPECT_NE(nobody.err.find("No such file or directory (os error 2)"), std::string::npos);
}

}  // namespace
}  // namespace corvane_tests
