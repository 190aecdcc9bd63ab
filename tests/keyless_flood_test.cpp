// A flood of keyless connections against a real daemon: the audit trail
// grows by no more than the keyless budget, the daemon counts what it
// turned away, and appends and a configured peer's exchanges carry on.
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

}  // namespace
}  // namespace corvane_tests
