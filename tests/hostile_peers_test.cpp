// Strangers on the peer port of a real daemon: a flood of keyless
// connections grows the audit trail by no more than the keyless budget
// while appends and a configured peer's exchanges carry on, and slow
// clients holding every ordinary worker do not starve the peer.
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "group_fixture.h"

namespace corvane_tests {
namespace {

TEST_F(Group, AKeylessFloodStaysWithinTheBudgetWhileAppendsAndPeersCarryOn) {
  // A keepalive of one interval, so that r2 pushes to r1 every second.
  configure(2, Timing{.interval_ms = 1000, .max_backoff_ms = 2000, .keepalive_ms = 1000});
  start("r1");
  start("r2");
  ASSERT_TRUE(
      eventually([&] { return number(peer_status("r2", "r1"), "authenticated_successes") >= 1; }));
  const std::string keyless_rows =
      "select count(*) from exchange_audit_events "
      "where authenticated_peer_id is null";
  auto count = [&](const std::string& sql) {
    const Outcome outcome = run_binary(sqlite3_shell(), {"-readonly", replica("r1").database, sql});
    return std::stoll(outcome.out);
  };
  const long long rows_before = count(keyless_rows);
  const std::int64_t successes_before = number(peer_status("r2", "r1"), "authenticated_successes");

  constexpr int CONNECTIONS = 10'000;
  constexpr int THREADS = 8;
  std::atomic<int> opened{0};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> flood;
  for (int t = 0; t < THREADS; ++t) {
    flood.emplace_back([&] {
      while (opened.fetch_add(1) < CONNECTIONS) static_cast<void>(connect_tcp(replica("r1").port));
    });
  }
  int observed = 0;
  int appends = 0;
  while (opened.load() < CONNECTIONS) {
    const std::string answer = append("r1", "obs-" + std::to_string(appends++), "open");
    if (answer.find(R"("result":"observed")") != std::string::npos) ++observed;
    std::this_thread::sleep_for(50ms);
  }
  for (auto& thread : flood) thread.join();
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60.0;
  // Let r2 show that it still gets through once the flood is over, too.
  std::this_thread::sleep_for(3s);

  const long long added = count(keyless_rows) - rows_before;
  const std::int64_t successes =
      number(peer_status("r2", "r1"), "authenticated_successes") - successes_before;
  const json::Value r1_status = status("r1");
  std::printf(
      "%d keyless connections in %.1f s: %lld audit rows added, %lld turned away, "
      "%lld closed unread; %d of %d appends observed; r2 pushed %lld times\n",
      CONNECTIONS, minutes * 60, added,
      static_cast<long long>(number(r1_status, "keyless_turned_away")),
      static_cast<long long>(number(r1_status, "rejected_connections")), observed, appends,
      static_cast<long long>(successes));
  // The whole budget at once, then its refill while the flood lasted.
  EXPECT_LE(added, 120 + static_cast<long long>(120 * minutes) + 2);
  EXPECT_GT(number(r1_status, "keyless_turned_away"), 0);
  EXPECT_EQ(observed, appends);
  EXPECT_GE(successes, 2);
  EXPECT_EQ(stop("r1").status, 0);
  EXPECT_EQ(stop("r2").status, 0);
}

TEST_F(Group, SlowStrangersHoldingEveryWorkerDoNotStarveAPeer) {
  configure(2, Timing{.interval_ms = 1000, .max_backoff_ms = 2000, .keepalive_ms = 1000});
  start("r1");
  start("r2");
  ASSERT_TRUE(
      eventually([&] { return number(peer_status("r2", "r1"), "authenticated_successes") >= 1; }));

  // Eight slow strangers: more than r1's four workers.
  std::atomic<bool> done{false};
  std::atomic<int> held{0};
  std::vector<std::thread> strangers;
  for (int t = 0; t < 8; ++t) {
    strangers.emplace_back([&] {
      slow_stranger([&] { return connect_tcp(replica("r1").port, STRANGER_HOST); }, done, held);
    });
  }
  std::this_thread::sleep_for(1s);
  const json::Value at_start = peer_status("r2", "r1");
  std::this_thread::sleep_for(15s);
  const json::Value at_end = peer_status("r2", "r1");
  const std::int64_t pushed =
      number(at_end, "authenticated_successes") - number(at_start, "authenticated_successes");
  const std::int64_t failed = number(at_end, "failures") - number(at_start, "failures");
  const json::Value r1_status = status("r1");
  done = true;
  for (auto& thread : strangers) thread.join();
  std::printf(
      "while %d slow stranger connections held r1's workers, r2 pushed %lld times in "
      "15 s and failed %lld times (%lld connections closed unread)\n",
      held.load(), static_cast<long long>(pushed), static_cast<long long>(failed),
      static_cast<long long>(number(r1_status, "rejected_connections")));
  ASSERT_GT(held.load(), 8);
  // Every push of r2 found a worker: none was turned away.
  EXPECT_EQ(failed, 0);
  EXPECT_GE(pushed, 8);
  EXPECT_EQ(stop("r1").status, 0);
  EXPECT_EQ(stop("r2").status, 0);
}

}  // namespace
}  // namespace corvane_tests
