// The fixture of fault scenarios: a group of replicas r1..rN of
// "demo-manager", each on a host of its own in a `NetworkLab` (replica rK on
// host K at 10.77.0.K, peer port 7400), each with its own directories, run
// as the real binary inside its host's namespace, and spoken to over its
// control socket. It starts, kills and restarts daemons, cuts links, and at
// the end checks a `WriteLedger` against every replica's store.
//
// Without network namespaces (no root, no iproute2) every test skips and
// says why. One fixture per test; not shared between threads.
#ifndef CORVANE_TESTS_FAULTS_LAB_GROUP_H
#define CORVANE_TESTS_FAULTS_LAB_GROUP_H

#include <signal.h>

#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "group_fixture.h"
#include "network_lab.h"
#include "write_ledger.h"

namespace corvane_tests {

inline constexpr std::uint16_t LAB_PEER_PORT = 7400;

class LabGroup : public ::testing::Test {
 protected:
  struct Replica {
    std::string id, home, state, run, config, database, socket;
    int host = 0;
    std::unique_ptr<BackgroundProcess> daemon;
  };

  // Builds the lab with `hosts` hosts (more than the replicas leaves hosts
  // for strangers); skips the test when no lab can be built here.
  void build_lab(int hosts) {
    auto lab = NetworkLab::create(hosts);
    if (!lab) GTEST_SKIP() << "no network lab on this machine: " << lab.error();
    lab_.emplace(std::move(*lab));
  }

  NetworkLab& lab() { return *lab_; }

  // Lays out replicas r1..r`count` (the lab must hold them) and writes their
  // configurations. `small_state` names replicas whose state directory lives
  // on a file system of that many bytes.
  void configure(int count, Timing timing,
                 const std::map<std::string, std::size_t>& small_state = {}) {
    for (int k = 1; k <= count; ++k) {
      Replica r;
      r.id = "r" + std::to_string(k);
      r.host = k;
      r.home = dir_.path() + "/" + r.id;
      r.state = r.home + "/fs/state";
      r.run = r.home + "/run";
      r.config = r.home + "/config.json";
      r.database = r.state + "/manager.sqlite3";
      r.socket = r.run + "/control.sock";
      ASSERT_EQ(::mkdir(r.home.c_str(), 0700), 0);
      ASSERT_EQ(::mkdir((r.home + "/fs").c_str(), 0700), 0);
      if (const auto small = small_state.find(r.id); small != small_state.end()) {
        auto mounted = SmallFileSystem::mount(r.home + "/fs", small->second);
        if (!mounted) GTEST_SKIP() << mounted.error();
        file_systems_.push_back(std::move(*mounted));
      }
      for (const std::string& d : {r.state, r.run}) {
        ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
        ::chmod(d.c_str(), 0700);
      }
      replicas_.emplace(r.id, std::move(r));
    }
    for (auto& [id, r] : replicas_) write_file(r.config, configuration_of(id, timing));
  }

  Replica& replica(const std::string& id) { return replicas_.at(id); }
  std::vector<std::string> ids() const {
    std::vector<std::string> all;
    for (const auto& [id, r] : replicas_) all.push_back(id);
    return all;
  }

  void start(const std::string& id) {
    Replica& r = replica(id);
    r.daemon = std::make_unique<BackgroundProcess>(
        NetworkLab::ip_binary(),
        lab().inside(
            r.host, {BINARY, "--config", r.config, "--state-dir", r.state, "--runtime-dir", r.run}),
        ENABLED);
    ASSERT_TRUE(wait_until_listening(r.socket, *r.daemon)) << id << ": the daemon did not listen";
  }

  void start_all() {
    for (const std::string& id : ids()) start(id);
  }

  // SIGKILL, then what an operator does before a restart: remove the control
  // socket the dead daemon left.
  void kill(const std::string& id) {
    Replica& r = replica(id);
    ASSERT_TRUE(r.daemon && r.daemon->running()) << id << " was not running";
    ::kill(r.daemon->pid(), SIGKILL);
    ASSERT_TRUE(r.daemon->wait(10s).has_value());
    r.daemon.reset();
    ::unlink(r.socket.c_str());
    ++faults_;
  }

  void stop_all() {
    for (auto& [id, r] : replicas_) {
      if (!r.daemon) continue;
      EXPECT_EQ(ask_socket(r.socket, R"({"operation":"shutdown"})"), SHUTDOWN_ANSWER);
      const auto outcome = r.daemon->wait(20s);
      EXPECT_TRUE(outcome.has_value()) << id << " did not stop";
      if (outcome) {
        EXPECT_EQ(outcome->status, 0) << id << ": " << outcome->err;
      }
    }
  }

  json::Value status(const std::string& id) {
    auto document = json::parse(ask_socket(replica(id).socket, R"({"operation":"status"})"));
    return document.value_or(json::Value{});
  }

  // The status entry `id` keeps for `peer`.
  json::Value peer_status(const std::string& id, const std::string& peer) {
    return peer_entry(status(id), peer);
  }

  // Every daemon that the scenario did not kill is still running.
  void expect_all_running() {
    for (auto& [id, r] : replicas_) {
      EXPECT_TRUE(r.daemon && r.daemon->running()) << id << "'s daemon died";
    }
  }

  // `--inspect-store` of `id`: its document, or nothing (with a failure) when
  // it did not exit 0 with one.
  std::optional<json::Value> inspect(const std::string& id) {
    const Replica& r = replica(id);
    const Outcome outcome =
        run_binary(BINARY, {"--config", r.config, "--state-dir", r.state, "--inspect-store"});
    if (outcome.status != 0) {
      ADD_FAILURE() << id << ": --inspect-store failed: " << outcome.err;
      return std::nullopt;
    }
    auto document = json::parse(outcome.out);
    if (!document) {
      ADD_FAILURE() << id << ": --inspect-store printed no document";
      return std::nullopt;
    }
    return std::move(*document);
  }

  // Polls `condition` until it holds (at most `limit`).
  static bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Waits until every replica's store holds the same history.
  bool converge(std::chrono::seconds limit = 90s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::set<std::string> digests;
      for (const std::string& id : ids()) {
        auto document = inspect(id);
        if (!document) return false;
        digests.insert(text(*document, "history_count") + " " +
                       text(*document, "logical_history_sha256"));
      }
      if (digests.size() == 1) return true;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }

  // Checks the ledger against every store: each observation answered
  // stored is in every replica's history exactly once, no other one more
  // than once; every store inspects "ok". Prints the scenario's figures.
  void check_ledger(const std::string& scenario, const WriteLedger& ledger,
                    const std::string& detections = "") {
    std::map<std::string, std::map<std::string, int>> held;  // replica -> value -> facts
    for (const std::string& id : ids()) {
      auto document = inspect(id);
      ASSERT_TRUE(document.has_value());
      EXPECT_EQ(text(*document, "sqlite_integrity_result"), "ok") << id;
      const json::Value* facts = member(*document, "ordered_facts");
      ASSERT_NE(facts, nullptr);
      for (const json::Value& fact : facts->items) ++held[id][text(fact, "value")];
    }
    int lost = 0, duplicated = 0;
    for (const LedgerEntry& entry : ledger.entries()) {
      for (const std::string& id : ids()) {
        const int copies = held[id][entry.operation_id];
        if (entry.answer == Answer::Stored && copies != 1) {
          ++lost;
          ADD_FAILURE() << id << " holds " << copies << " facts of stored " << entry.operation_id;
        } else if (copies > 1) {
          ++duplicated;
          ADD_FAILURE() << id << " holds " << copies << " facts of " << entry.operation_id;
        }
      }
      EXPECT_NE(entry.answer, Answer::Unexpected) << entry.operation_id << ": " << entry.text;
    }
    const auto counts = ledger.counts();
    const auto count = [&](Answer a) {
      const auto found = counts.find(a);
      return found == counts.end() ? 0 : found->second;
    };
    std::cout << "FIGURES " << scenario << ": attempted " << ledger.entries().size() << ", stored "
              << count(Answer::Stored) << ", refused " << count(Answer::Refused) << ", busy "
              << count(Answer::Busy) << ", uncertain " << count(Answer::Uncertain) << ", no answer "
              << count(Answer::NoAnswer) << ", unexpected " << count(Answer::Unexpected)
              << ", retried " << ledger.retried() << ", lost " << lost << ", duplicated "
              << duplicated << ", faults injected " << faults_ << (detections.empty() ? "" : ", ")
              << detections << "\n";
    EXPECT_EQ(lost, 0);
  }

  int faults_ = 0;

 private:
  std::string configuration_of(const std::string& id, const Timing& timing) const {
    std::string peers, replicas, grants;
    for (const auto& [peer_id, peer] : replicas_) {
      if (!replicas.empty()) {
        replicas += ",";
        grants += ",";
      }
      replicas += R"({"replica_id":")" + peer_id + R"(","host_id":"host-)" +
                  std::to_string(peer.host) + R"("})";
      grants += R"({"scope":"site/)" + peer_id + R"(","owner_replica_id":")" + peer_id + R"("})";
      if (peer_id == id) continue;
      if (!peers.empty()) peers += ",";
      peers += R"({"replica_id":")" + peer_id + R"(","endpoint":")" + lab_endpoint(peer.host) +
               R"(","shared_key_hex":")" + pair_key(id, peer_id) + R"("})";
    }
    const Replica& self = replicas_.at(id);
    return configuration_json({.replica_id = id,
                               .database = self.database,
                               .manager = R"({"logical_manager_id":"demo-manager","replicas":[)" +
                                          replicas + R"(],"grants":[)" + grants + "]}",
                               .bind = lab_endpoint(self.host),
                               .peers = peers,
                               .socket = self.socket},
                              timing);
  }

  static std::string lab_endpoint(int host) {
    return NetworkLab::address_of(host) + ":" + std::to_string(LAB_PEER_PORT);
  }

  // Declared so that daemons go first, then the file systems under them,
  // then the directories, then the lab's namespaces.
  std::optional<NetworkLab> lab_;
  TempDir dir_;
  std::vector<SmallFileSystem> file_systems_;

 protected:
  std::map<std::string, Replica> replicas_;
};

}  // namespace corvane_tests

#endif
