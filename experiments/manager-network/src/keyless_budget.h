// The audit rows that connections proving no key may add to the store: a
// budget shared by all of them, refilled at a steady rate, so that anyone
// who reaches the peer port cannot grow the store without bound. A
// connection the budget cannot pay for is turned away unrecorded and
// counted.
//
// Thread-safe: every serving thread of a daemon takes from one budget.
#ifndef CORVANE_MANAGER_NETWORK_KEYLESS_BUDGET_H
#define CORVANE_MANAGER_NETWORK_KEYLESS_BUDGET_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace corvane_manager_network_lab {

// Rows a minute that keyless connections may add in all, and the most
// they may add at once after a quiet spell.
inline constexpr std::uint64_t KEYLESS_AUDIT_ROWS_PER_MINUTE = 120;

// The rows one keyless connection adds: what it sent, and how it ended.
inline constexpr std::uint64_t KEYLESS_ATTEMPT_ROWS = 2;

class KeylessBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // Full at first: `rows_per_minute` rows may be taken at once.
  explicit KeylessBudget(std::uint64_t rows_per_minute = KEYLESS_AUDIT_ROWS_PER_MINUTE,
                         Clock::time_point now = Clock::now());
  KeylessBudget(const KeylessBudget&) = delete;
  KeylessBudget& operator=(const KeylessBudget&) = delete;

  // Takes `rows` at `now`, or, when the budget holds fewer, takes nothing
  // and counts one more connection turned away.
  [[nodiscard]] bool take(std::uint64_t rows, Clock::time_point now = Clock::now());

  // Connections turned away since the budget was made.
  std::uint64_t turned_away() const { return turned_away_.load(); }

 private:
  const std::uint64_t rows_per_minute_;
  std::mutex mutex_;
  // What the budget holds, in 60,000ths of a row: each millisecond adds
  // `rows_per_minute_` of them, so refilling is exact integer arithmetic.
  std::uint64_t held_;             // guarded by mutex_
  Clock::time_point refilled_at_;  // guarded by mutex_
  std::atomic<std::uint64_t> turned_away_{0};
};

}  // namespace corvane_manager_network_lab

#endif
