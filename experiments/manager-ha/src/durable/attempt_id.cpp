/*
 * Builds attempt identities. The nonce is checked first, then a counter value, the wall clock, the
 * process id and random hex are gathered and digested under a fixed domain string. A refused nonce
 * draws no counter value, but a clock or randomness failure comes after the counter has already
 * advanced.
 */
#include "durable/attempt_id.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "digest.h"
#include "durable/audit_record.h"
#include "durable/random.h"
#include "durable/token.h"

namespace corvane_manager_ha_lab::durable {

// fetch_add returns the value before the increment, so the first caller in a process gets 1.
std::atomic<std::uint64_t> NEXT_ATTEMPT{1};

namespace {

constexpr std::string_view ATTEMPT_DOMAIN = "corvane-manager-ha-attempt/1";

// The sum is computed in 128 bits, so no real clock value overflows it; 1 s and 5 ns give
// 1'000'000'005.
[[nodiscard]] std::expected<EpochNanos, DurableError> wall_clock_nanos() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::unexpected(io_error(errno));
  // Negative seconds are refused rather than converted, since the unsigned cast would wrap to a
  // huge value.
  if (now.tv_sec < 0) {
    return std::unexpected(DurableError::storage("system clock is before the Unix epoch"));
  }
  return static_cast<EpochNanos>(now.tv_sec) * 1'000'000'000U +
         static_cast<EpochNanos>(now.tv_nsec);
}

}  // namespace

[[nodiscard]] std::expected<void, DurableError> validate_attempt_nonce(
    std::string_view wire_nonce) {
  // The prefix rule comes first: "preauth:" alone is a token, but no nonce.
  const bool valid =
      wire_nonce.starts_with(PREAUTH_PREFIX) ? is_preauth_nonce(wire_nonce) : is_token(wire_nonce);
  // Either rule failing gives the same InvalidRequest refusal, without saying which rule it was.
  if (!valid) return std::unexpected(DurableError::refused(RefusalReason::InvalidRequest));
  return {};
}

std::string attempt_id_of(const AttemptSeed& seed) {
  return std::string(ATTEMPT_PREFIX) + domain_digest(ATTEMPT_DOMAIN, seed.replica_id,
                                                     seed.wire_nonce, seed.process_id, seed.counter,
                                                     seed.epoch_nanos, seed.random_hex);
}

[[nodiscard]] std::expected<std::string, DurableError> new_attempt_id(std::string_view replica_id,
                                                                      std::string_view wire_nonce) {
  // Checking before drawing the counter keeps refused nonces from consuming values.
  if (auto nonce = validate_attempt_nonce(wire_nonce); !nonce) {
    return std::unexpected(nonce.error());
  }
  const std::uint64_t counter = NEXT_ATTEMPT.fetch_add(1);
  auto nanos = wall_clock_nanos();
  if (!nanos) return std::unexpected(nanos.error());
  // The process id joins the inputs so that two processes that draw the same counter value still
  // differ.
  const auto process_id = static_cast<std::uint32_t>(::getpid());
  auto random = random_hex_16();
  if (!random) return std::unexpected(random.error());
  return attempt_id_of(AttemptSeed{.replica_id = replica_id,
                                   .wire_nonce = wire_nonce,
                                   .process_id = process_id,
                                   .counter = counter,
                                   .epoch_nanos = *nanos,
                                   .random_hex = *random});
}

}  // namespace corvane_manager_ha_lab::durable
