#include "keyless_budget.h"

#include <algorithm>

namespace corvane_manager_network_lab {

namespace {

// One row is worth a minute of refill at one row a minute.
constexpr std::uint64_t UNITS_PER_ROW = 60'000;

}  // namespace

KeylessBudget::KeylessBudget(std::uint64_t rows_per_minute, Clock::time_point now)
    : rows_per_minute_(rows_per_minute),
      held_(rows_per_minute * UNITS_PER_ROW),
      refilled_at_(now) {}

bool KeylessBudget::take(std::uint64_t rows, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t capacity = rows_per_minute_ * UNITS_PER_ROW;
  if (now > refilled_at_) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - refilled_at_).count();
    // Each millisecond refills rows_per_minute units; a long quiet spell
    // only fills the budget up.
    const std::uint64_t refill = static_cast<std::uint64_t>(elapsed) >= capacity
                                     ? capacity
                                     : static_cast<std::uint64_t>(elapsed) * rows_per_minute_;
    held_ = std::min(capacity, held_ + refill);
    refilled_at_ += std::chrono::milliseconds(elapsed);
  }
  const std::uint64_t cost = rows * UNITS_PER_ROW;
  if (held_ < cost) {
    turned_away_.fetch_add(1);
    return false;
  }
  held_ -= cost;
  return true;
}

}  // namespace corvane_manager_network_lab
