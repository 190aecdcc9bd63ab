/*
 * Builds pre-authentication nonces by hashing the process ID, a counter shared across the process
 * and the wall-clock nanoseconds, so two nonces from one process differ by counter even within a
 * single clock tick.
 */
#include "preauth_nonce.h"

#include <unistd.h>

#include <chrono>

#include "sha256.h"

namespace corvane_manager_network_lab {

std::atomic<std::uint64_t> NEXT_PREAUTH_NONCE{1};

std::string preauth_nonce(std::int64_t pid, std::uint64_t counter, std::uint64_t nanos) {
  const std::string seed =
      std::to_string(pid) + ":" + std::to_string(counter) + ":" + std::to_string(nanos);
  return std::string(PREAUTH_NONCE_PREFIX) + sha256(seed);
}

std::string new_preauth_nonce() {
  // fetch_add returns the value before the increment, so the first nonce uses 1 and concurrent
  // callers never get the same counter.
  const std::uint64_t counter = NEXT_PREAUTH_NONCE.fetch_add(1);
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::uint64_t nanos =
      since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
  return preauth_nonce(::getpid(), counter, nanos);
}

}  // namespace corvane_manager_network_lab
