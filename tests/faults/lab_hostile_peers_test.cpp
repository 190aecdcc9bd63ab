// Strangers on another host of the network: from a fourth host that holds
// no key, a flood of keyless connections grows r1's audit trail by no more
// than the keyless budget, and slow senders holding connections do not stop
// the group's exchanges, while writers keep appending on every replica.
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>

#include "lab_group.h"

namespace corvane_tests {
namespace {

constexpr int STRANGER = 4;

// A connection to r1's peer port, from whatever network the calling thread is in.
std::unique_ptr<UniqueFd> connect_to_r1() {
  // Dials host 1's address, which is r1's because replica rK runs on host K. Returns null when the
  // connect fails. Which network the connection leaves from depends on the calling thread: after
  // `lab().enter(STRANGER)` it is the fourth host.
  auto s = std::make_unique<UniqueFd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(LAB_PEER_PORT);
  ::inet_pton(AF_INET, NetworkLab::address_of(1).c_str(), &address.sin_addr);
  if (::connect(s->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return nullptr;
  }
  return s;
}

class LabHostilePeers : public LabGroup {
 protected:
  // GTEST_SKIP inside build_lab only returns from build_lab, so SetUp must check IsSkipped itself
  // before configuring anything.
  void SetUp() override {
    build_lab(4);
    if (IsSkipped()) return;
    // A keepalive of one interval, so that every replica pushes every second.
    configure(3, Timing{.interval_ms = 1000, .max_backoff_ms = 2000, .keepalive_ms = 1000});
    start_all();
    for (const std::string& id : ids()) {
      writers_.push_back(std::make_unique<Writer>(
          WriterOptions{.replica = id, .socket = replica(id).socket, .pause = 50ms}, ledger_));
    }
    // Waits until r2 has pushed to r1 at least once. The group is then exchanging before any
    // stranger arrives, and the tests measure only deltas taken after this point.
    ASSERT_TRUE(eventually(
        [&] { return number(peer_status("r2", "r1"), "authenticated_successes") >= 1; }, 20s));
  }

  // Counts r1's audit rows that carry no authenticated peer by running the sqlite3 shell read-only
  // on its database. std::stoll throws if the shell printed no number.
  long long keyless_rows() {
    const Outcome outcome =
        run_binary(sqlite3_shell(), {"-readonly", replica("r1").database,
                                     "select count(*) from exchange_audit_events "
                                     "where authenticated_peer_id is null"});
    return std::stoll(outcome.out);
  }

  void finish(const std::string& scenario, const std::string& figures) {
    for (auto& writer : writers_) writer->stop();
    expect_all_running();
    EXPECT_TRUE(converge());
    check_ledger(scenario, ledger_, figures);
    stop_all();
  }

  WriteLedger ledger_;
  std::vector<std::unique_ptr<Writer>> writers_;
};

TEST_F(LabHostilePeers, AKeylessFloodFromAnotherHostStaysWithinTheBudget) {
  const long long rows_before = keyless_rows();
  const std::int64_t pushes_before = number(peer_status("r2", "r1"), "authenticated_successes");
  // The eight flooding threads share `opened`. fetch_add hands out the values 0..9999 exactly once
  // across all threads, so exactly CONNECTIONS connects are attempted in total. Each thread stops
  // at its first value at or above the limit.
  constexpr int CONNECTIONS = 10'000;
  std::atomic<int> opened{0};
  // Any thread that cannot enter the stranger's namespace returns without connecting and clears
  // this flag. The test then fails after the join instead of having flooded from the test's own
  // network.
  std::atomic<bool> entered{true};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> flood;
  for (int t = 0; t < 8; ++t) {
    flood.emplace_back([&] {
      if (!lab().enter(STRANGER)) {
        entered = false;
        return;
      }
      while (opened.fetch_add(1) < CONNECTIONS) static_cast<void>(connect_to_r1());
    });
  }
  for (auto& thread : flood) thread.join();
  ASSERT_TRUE(entered.load());
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60.0;
  // Pauses before counting so that rows for connections r1 is still handling are included.
  std::this_thread::sleep_for(3s);
  const long long added = keyless_rows() - rows_before;
  const std::int64_t pushes =
      number(peer_status("r2", "r1"), "authenticated_successes") - pushes_before;
  const std::int64_t turned_away = number(status("r1"), "keyless_turned_away");
  // The budget is 120 rows, plus 120 per minute the flood lasted, plus 2. For example, a 30 s
  // flood gives minutes = 0.5 and a limit of 120 + 60 + 2 = 182.
  EXPECT_LE(added, 120 + static_cast<long long>(120 * minutes) + 2);
  EXPECT_GT(turned_away, 0);
  // With a keepalive of one second, r2 must have kept pushing to r1 through the flood.
  EXPECT_GE(pushes, 2);
  finish("keyless flood from a fourth host",
         std::to_string(CONNECTIONS) + " keyless connections in " +
             std::to_string(static_cast<int>(minutes * 60)) + " s, audit rows added " +
             std::to_string(added) + ", turned away " + std::to_string(turned_away) +
             ", r2 pushed to r1 " + std::to_string(pushes) + " times");
}

TEST_F(LabHostilePeers, SlowSendersFromAnotherHostDoNotStopThePeers) {
  // Eight slow strangers on the fourth host.
  std::atomic<bool> done{false};
  std::atomic<int> held{0};
  std::vector<std::thread> strangers;
  for (int t = 0; t < 8; ++t) {
    strangers.emplace_back([&] {
      if (lab().enter(STRANGER)) slow_stranger(connect_to_r1, done, held);
    });
  }
  std::this_thread::sleep_for(1s);
  // Snapshots are taken one second in, once the strangers have had time to connect. The 15 s
  // window then starts from these.
  const json::Value from_r2 = peer_status("r2", "r1");
  const json::Value from_r3 = peer_status("r3", "r1");
  std::this_thread::sleep_for(15s);
  const std::int64_t r2_pushed = number(peer_status("r2", "r1"), "authenticated_successes") -
                                 number(from_r2, "authenticated_successes");
  const std::int64_t r3_pushed = number(peer_status("r3", "r1"), "authenticated_successes") -
                                 number(from_r3, "authenticated_successes");
  // Tells every slow_stranger to stop. The threads are joined before `held` is read and before
  // finish converges the group.
  done = true;
  for (auto& thread : strangers) thread.join();
  ASSERT_GT(held.load(), 8);
  // A push each second over 15 s leaves room for this floor of 8.
  EXPECT_GE(r2_pushed, 8);
  EXPECT_GE(r3_pushed, 8);
  finish("slow senders from a fourth host",
         std::to_string(held.load()) + " slow connections held, in 15 s r2 pushed to r1 " +
             std::to_string(r2_pushed) + " times and r3 " + std::to_string(r3_pushed));
}

}  // namespace
}  // namespace corvane_tests
