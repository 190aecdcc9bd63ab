// Fault scenarios on a three-replica group spread over three hosts: writers
// keep appending on every replica while a link is cut, a daemon is killed,
// or a store's file system fills up. Afterwards every observation answered
// stored is in every replica's history exactly once, no observation is there
// twice, every store inspects "ok", and no daemon died that the scenario did
// not kill.
#include <filesystem>

#include "lab_group.h"

namespace corvane_tests {
namespace {

const Timing LAB_TIMING{.interval_ms = 200, .max_backoff_ms = 2000, .keepalive_ms = {}};

class FaultScenario : public LabGroup {
 protected:
  void SetUp() override { build_lab(3); }

  // One writer per replica, all recording into `ledger_`.
  void start_writers(std::chrono::milliseconds pause, bool retry_until_definite = false) {
    for (const std::string& id : ids()) {
      writers_.push_back(
          std::make_unique<Writer>(WriterOptions{.replica = id,
                                                 .socket = replica(id).socket,
                                                 .pause = pause,
                                                 .retry_until_definite = retry_until_definite},
                                   ledger_));
    }
  }

  void stop_writers() {
    for (auto& writer : writers_) writer->stop();
  }

  // Whether `id`'s writer gets a stored answer within `limit` from now.
  bool stores_again(const std::string& id, std::chrono::seconds limit = 20s) {
    const auto since = std::chrono::steady_clock::now();
    return eventually(
        [&] {
          for (const LedgerEntry& entry : ledger_.entries()) {
            if (entry.replica == id && entry.answer == Answer::Stored && entry.sent_at >= since) {
              return true;
            }
          }
          return false;
        },
        limit);
  }

  void finish(const std::string& scenario, const std::string& detections = "") {
    stop_writers();
    expect_all_running();
    EXPECT_TRUE(converge()) << "the group did not converge";
    check_ledger(scenario, ledger_, detections);
    stop_all();
  }

  WriteLedger ledger_;
  std::vector<std::unique_ptr<Writer>> writers_;
};

TEST_F(FaultScenario, APartitionedReplicaKeepsTakingWritesAndTheGroupConvergesAfterTheHeal) {
  configure(3, LAB_TIMING);
  start_all();
  start_writers(20ms);
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(lab().cut(3));
  ++faults_;
  std::this_thread::sleep_for(6s);
  // Cut off, r3 still stores its own observations.
  EXPECT_TRUE(stores_again("r3", 5s));
  ASSERT_TRUE(lab().restore(3));
  std::this_thread::sleep_for(3s);
  finish("partition");
}

TEST_F(FaultScenario, AKilledReplicaRestartsWithEveryAnsweredWriteAndCatchesUp) {
  configure(3, LAB_TIMING);
  start_all();
  start_writers(10ms);
  std::this_thread::sleep_for(3s);
  kill("r2");
  std::this_thread::sleep_for(2s);
  start("r2");
  EXPECT_TRUE(stores_again("r2"));
  std::this_thread::sleep_for(2s);
  finish("sigkill");
}

TEST_F(FaultScenario, AFullFileSystemRefusesWritesUntilSpaceIsFreed) {
  configure(3, LAB_TIMING, {{"r1", 24u << 20}});
  start_all();
  start_writers(20ms);
  std::this_thread::sleep_for(2s);
  const std::string filler = replica("r1").home + "/fs/filler";
  const std::size_t filled = SmallFileSystem::fill(filler);
  ASSERT_GT(filled, 0u);
  ++faults_;
  const auto full_since = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(4s);
  // An append may still be stored while log pages written before can be
  // reused; the others must be told refused, busy or uncertain.
  int not_stored = 0;
  for (const LedgerEntry& entry : ledger_.entries()) {
    if (entry.replica == "r1" && entry.sent_at >= full_since) {
      not_stored += entry.answer == Answer::Stored ? 0 : 1;
    }
  }
  EXPECT_GT(not_stored, 0);
  EXPECT_TRUE(replica("r1").daemon->running());
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_TRUE(stores_again("r1"));
  std::this_thread::sleep_for(2s);
  finish("disk full", "appends not stored while full " + std::to_string(not_stored));
}

// Every writer retries an uncertain (or unanswered) observation under the
// same identifier until it is stored or refused, through a killed daemon
// and a full file system: each identifier ends as one fact.
TEST_F(FaultScenario, RetriedUncertainWritesEndAsOneFactEach) {
  configure(3, LAB_TIMING, {{"r2", 24u << 20}});
  start_all();
  start_writers(10ms, true);
  std::this_thread::sleep_for(2s);
  kill("r1");
  std::this_thread::sleep_for(1s);
  start("r1");
  const std::string filler = replica("r2").home + "/fs/filler";
  ASSERT_GT(SmallFileSystem::fill(filler), 0u);
  ++faults_;
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_TRUE(stores_again("r1"));
  EXPECT_TRUE(stores_again("r2"));
  std::this_thread::sleep_for(2s);
  stop_writers();
  for (const LedgerEntry& entry : ledger_.entries()) {
    EXPECT_TRUE(entry.answer == Answer::Stored || entry.answer == Answer::Refused)
        << entry.operation_id << " ended " << answer_name(entry.answer);
  }
  EXPECT_GT(ledger_.retried(), 0);
  finish("retried uncertain writes");
}

}  // namespace
}  // namespace corvane_tests
