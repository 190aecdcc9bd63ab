// Attempt identities: the name every exchange attempt's audit records share.
//
// An identity is "attempt:" + the digest of this replica's identity, the
// wire nonce, the process, a process-wide counter, the wall clock in
// nanoseconds and 16 fresh random bytes, so two attempts never share one,
// not even with the same nonce in the same nanosecond.
//
// `NEXT_ATTEMPT` is the only shared state: one atomic counter, advanced in
// one fetch-and-add, so concurrent callers never draw the same value. Safe
// from any thread.
#ifndef CORVANE_MANAGER_HA_DURABLE_ATTEMPT_ID_H
#define CORVANE_MANAGER_HA_DURABLE_ATTEMPT_ID_H

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "durable/error.h"
#include "json_integer.h"

namespace corvane_manager_ha_lab::durable {

// Nanoseconds since the Unix epoch; wider than 64 bits so it never wraps.
using EpochNanos = json::Uint128;

// The next attempt counter value; the first attempt of a process draws 1.
extern std::atomic<std::uint64_t> NEXT_ATTEMPT;

// Everything an attempt identity is computed from.
struct AttemptSeed {
  std::string_view replica_id;
  std::string_view wire_nonce;
  std::uint32_t process_id = 0;
  std::uint64_t counter = 0;
  EpochNanos epoch_nanos = 0;
  std::string_view random_hex;
};

// Refused(invalid_request) unless `wire_nonce` is a token or, when it
// starts with "preauth:", exactly "preauth:" + a hex digest.
[[nodiscard]] std::expected<void, DurableError> validate_attempt_nonce(std::string_view wire_nonce);

// "attempt:" + the digest of `seed`.
std::string attempt_id_of(const AttemptSeed& seed);

// A fresh attempt identity for an exchange of replica `replica_id` under
// `wire_nonce`: the nonce is checked, then the counter, the wall clock, the
// process identifier and fresh randomness are drawn.
[[nodiscard]] std::expected<std::string, DurableError> new_attempt_id(std::string_view replica_id,
                                                                      std::string_view wire_nonce);

}  // namespace corvane_manager_ha_lab::durable

#endif
