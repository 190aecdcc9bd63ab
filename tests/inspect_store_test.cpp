// `--inspect-store` as an operator runs it: the real binary, also while the
// real daemon holds the store and appends to it. Every document is checked
// against its own arrays; the store's files must not change because of it,
// and no private copy may be left in the temporary directory.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "durable/inspect_test_support.h"
#include "resident_fixture.h"

namespace corvane_tests {
namespace {

namespace support = corvane_manager_ha_lab::durable::testing_support;

// The Topology JSON of the fixture's group.
const std::string TOPOLOGY_JSON =
    R"({"logical_manager_id":"lm","replicas":{"r1":{"replica_id":"r1","host_id":"h1"},)"
    R"("r2":{"replica_id":"r2","host_id":"h2"},"r3":{"replica_id":"r3","host_id":"h3"}},)"
    R"("scope_owners":{"site/r1":"r1","site/r2":"r2"}})";

class InspectStore : public Resident {
 protected:
  void SetUp() override {
    Resident::SetUp();
    tmpdir_ = dir_.path() + "/tmp";
    ASSERT_EQ(::mkdir(tmpdir_.c_str(), 0700), 0);
  }

  // One inspection run, with its own temporary directory and a network
  // mode that would refuse the resident mode.
  Outcome inspect() {
    return run_binary(BINARY, {"--config", config_, "--state-dir", state_, "--inspect-store"},
                      {{"CORVANE_MANAGER_NETWORK_MODE", "not-a-mode"}, {"TMPDIR", tmpdir_}});
  }

  // The document of a successful run, checked against itself.
  std::string document() {
    const Outcome outcome = inspect();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(outcome.out.ends_with("\n"));
    const std::string line = outcome.out.substr(0, outcome.out.find('\n'));
    EXPECT_EQ(line.size() + 1, outcome.out.size()) << "one line";
    support::expect_self_consistent(line, "lm", TOPOLOGY_JSON);
    return line;
  }

  std::uint64_t history_count(const std::string& document) {
    return std::stoull(support::raw_member(document, "history_count"));
  }

  bool tmpdir_is_empty() const { return std::filesystem::is_empty(tmpdir_); }

  std::string store_files() const {
    return support::read_file(database_) + "|" + support::read_file(database_ + "-wal") + "|" +
           support::read_file(database_ + "-shm");
  }

  std::string tmpdir_;
};

TEST_F(InspectStore, AStoppedDaemonsStore) {
  start();
  ASSERT_EQ(stop().status, 0);
  const std::string fresh = document();
  EXPECT_EQ(history_count(fresh), 0U);
  EXPECT_EQ(support::raw_member(fresh, "ordered_facts"), "[]");
  EXPECT_EQ(support::raw_member(fresh, "replica_id"), R"("r1")");
  EXPECT_EQ(document(), fresh);
  EXPECT_TRUE(tmpdir_is_empty());
}

TEST_F(InspectStore, RefusalsAreOneErrorLine) {
  const Outcome missing = inspect();
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  // The store must exist for an inspection: the path checks say so first.
  EXPECT_EQ(missing.err, "resident refused: No such file or directory (os error 2)\n");

  start();
  ASSERT_EQ(stop().status, 0);
  // The same store inspected as r2's.
  std::string config = support::read_file(config_);
  const std::string own = R"("replica_id":"r1","database_path")";
  config.replace(config.find(own), own.size(), R"("replica_id":"r2","database_path")");
  write_file(config_, config);
  const Outcome other = inspect();
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err, "resident refused: refused: identity_mismatch\n");
  EXPECT_TRUE(tmpdir_is_empty());
}

// A writer appending as fast as one writer can, each append sent the moment
// the previous answer arrived, while inspections run back to back: every
// inspection captures a whole committed state and none goes back.
TEST_F(InspectStore, WhileTheDaemonAppendsAsFastAsItCanEveryInspectionSucceeds) {
  start();
  std::atomic<bool> appending = true;
  std::atomic<int> appended = 0;
  std::thread appender([&] {
    const auto end = std::chrono::steady_clock::now() + 6s;
    for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
      const std::string answer = ask(append_request("op-" + std::to_string(n), "v"));
      if (answer.find(R"("replayed":false)") != std::string::npos) ++appended;
    }
    appending = false;
  });

  std::uint64_t last = 0;
  int inspections = 0;
  while (appending) {
    const std::string current = document();
    if (::testing::Test::HasFailure()) break;
    const std::uint64_t count = history_count(current);
    EXPECT_GE(count, last);
    last = count;
    ++inspections;
  }
  appender.join();
  std::cout << "appends stored in 6 s: " << appended.load()
            << "; inspections, all whole: " << inspections << "\n";
  EXPECT_GT(inspections, 1);
  EXPECT_GT(appended.load(), 0);
  EXPECT_EQ(history_count(document()), static_cast<std::uint64_t>(appended.load()));
  EXPECT_TRUE(tmpdir_is_empty());
  EXPECT_EQ(stop().status, 0);
}

TEST_F(InspectStore, TheDaemonsFilesAreLeftAsTheyWere) {
  start();
  ASSERT_NE(ask(append_request("op-1", "open")), REFUSED);
  ASSERT_NE(ask(append_request("op-2", "closed")), REFUSED);
  // An inspection only reads the files. The replication worker writes on
  // its own schedule (its audit trail), so a change may come from it: the
  // files must be unchanged across at least one of a few inspections.
  std::string inspected;
  bool unchanged = false;
  for (int attempt = 0; attempt < 3 && !unchanged; ++attempt) {
    const std::string before = store_files();
    inspected = document();
    unchanged = store_files() == before;
  }
  EXPECT_TRUE(unchanged);
  EXPECT_EQ(history_count(inspected), 2U);
  EXPECT_EQ(stop().status, 0);
}

}  // namespace
}  // namespace corvane_tests
