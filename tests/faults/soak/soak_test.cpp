// A soak: three replicas on three hosts under a steady writer (one append a
// second per replica) for CORVANE_SOAK_MINUTES minutes (3 unless set;
// `scripts/soak` runs 30), with one replica killed and restarted at every
// sixth of the run and one partition of a thirtieth of it. Nothing answered
// stored may be lost, and the last sixth may cost no more than the first:
// append p99 and each daemon's CPU within 1.5 times, plus an allowance for
// a busy machine (a short run's p99 is nearly its slowest append, and a
// build beside it moves that by tens of milliseconds).
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lab_group.h"

namespace corvane_tests {
namespace {

// Seconds of CPU process `pid` has used, user and system.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command's closing parenthesis, from field 3 on.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14 || n == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

constexpr double P99_ALLOWANCE_MS = 100.0;
constexpr double CPU_ALLOWANCE = 0.02;  // of one core

int soak_minutes() {
  const char* set = std::getenv("CORVANE_SOAK_MINUTES");
  return set != nullptr && std::atoi(set) > 0 ? std::atoi(set) : 3;
}

class Soak : public LabGroup {
 protected:
  void SetUp() override { build_lab(3); }

  std::map<std::string, double> cpu_now() {
    std::map<std::string, double> seconds;
    for (const std::string& id : ids()) seconds[id] = cpu_seconds(replica(id).daemon->pid());
    return seconds;
  }

  // The 99th percentile latency, in milliseconds, of the appends answered
  // stored that were sent within [from, to).
  double p99_ms(const WriteLedger& ledger, std::chrono::steady_clock::time_point from,
                std::chrono::steady_clock::time_point to) {
    std::vector<double> latencies;
    for (const LedgerEntry& entry : ledger.entries()) {
      if (entry.answer == Answer::Stored && entry.sent_at >= from && entry.sent_at < to) {
        latencies.push_back(static_cast<double>(entry.latency.count()) / 1000.0);
      }
    }
    if (latencies.empty()) return 0;
    std::sort(latencies.begin(), latencies.end());
    return latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
};

TEST_F(Soak, SteadyWritersThroughKillsAndAPartitionLoseNothingAndDoNotSlowDown) {
  const int minutes = soak_minutes();
  const auto run =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::minutes(minutes));
  const auto sixth = run / 6;
  // Measurements leave out the first moments after a start or restart.
  const auto settle = std::min<std::chrono::milliseconds>(sixth / 10, 30s);
  configure(3, Timing{.interval_ms = 1000, .max_backoff_ms = 8000, .keepalive_ms = {}});
  start_all();
  WriteLedger ledger;
  std::vector<std::unique_ptr<Writer>> writers;
  for (const std::string& id : ids()) {
    writers.push_back(std::make_unique<Writer>(
        WriterOptions{.replica = id, .socket = replica(id).socket, .pause = 1000ms}, ledger));
  }
  const auto begin = std::chrono::steady_clock::now();
  const auto at = [&](std::chrono::milliseconds offset) {
    std::this_thread::sleep_until(begin + offset);
  };

  at(settle);
  const auto first_cpu_from = cpu_now();
  at(sixth);
  const auto first_cpu_to = cpu_now();
  for (int k = 1; k <= 5; ++k) {
    at(sixth * k);
    const std::string victim = "r" + std::to_string((k - 1) % 3 + 1);
    kill(victim);
    start(victim);
    if (k == 2) {
      at(sixth * k + sixth / 2);
      ASSERT_TRUE(lab().cut(3));
      ++faults_;
      at(sixth * k + sixth / 2 + run / 30);
      ASSERT_TRUE(lab().restore(3));
    }
  }
  at(sixth * 5 + settle);
  const auto last_cpu_from = cpu_now();
  at(run);
  const auto last_cpu_to = cpu_now();
  for (auto& writer : writers) writer->stop();

  const double first_p99 = p99_ms(ledger, begin, begin + sixth);
  const double last_p99 = p99_ms(ledger, begin + sixth * 5 + settle, begin + run);
  const double first_window = std::chrono::duration<double>(sixth - settle).count();
  const double last_window = std::chrono::duration<double>(sixth - settle).count();
  std::cout << "FIGURES soak " << minutes << " min: append p99 first sixth " << first_p99
            << " ms, last sixth " << last_p99 << " ms\n";
  EXPECT_LE(last_p99, 1.5 * first_p99 + P99_ALLOWANCE_MS);
  for (const std::string& id : ids()) {
    const double first = (first_cpu_to.at(id) - first_cpu_from.at(id)) / first_window;
    const double last = (last_cpu_to.at(id) - last_cpu_from.at(id)) / last_window;
    std::cout << "FIGURES soak " << minutes << " min: " << id << " CPU first sixth " << first * 100
              << " %, last sixth " << last * 100 << " %\n";
    EXPECT_LE(last, 1.5 * first + CPU_ALLOWANCE) << id;
  }
  expect_all_running();
  EXPECT_TRUE(converge()) << "the group did not converge";
  check_ledger("soak " + std::to_string(minutes) + " min", ledger);
  stop_all();
}

}  // namespace
}  // namespace corvane_tests
