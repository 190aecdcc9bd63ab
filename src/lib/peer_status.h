// The replication state of one configured peer as the status document
// reports it, and what the last attempt with the peer came to. Its history
// delta is a signed 128-bit count: the difference of two unsigned 64-bit
// lengths does not fit 64 bits.
//
// Plain values and a pure function; safe to copy and to share read-only
// between threads.
#ifndef CORVANE_MANAGERD_PEER_STATUS_H
#define CORVANE_MANAGERD_PEER_STATUS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "json_record.h"
#include "lib/error.h"

namespace corvane_manager_resident_lab {

using Int128 = corvane_manager_ha_lab::json::Int128;

// What the last attempt with a peer came to: nothing yet, the peer's
// verified receipt for the import, or a failure named by who decided it.
enum class PeerOutcome {
  Unknown,
  AuthenticatedImportReceipt,
  LocalExchangeFailure,
  UnauthenticatedRemoteDiagnostic,
  AuthenticatedRemoteRefusal,
};

// The outcome of an exchange that failed, by who decided the failure.
PeerOutcome failure_outcome(corvane_manager_network_lab::ErrorSource source);

struct PeerStatus {
  std::uint64_t authenticated_successes = 0;
  std::uint64_t failures = 0;
  std::optional<std::uint64_t> last_success_age_ms;
  std::optional<std::uint64_t> acknowledged_history_len;
  std::optional<std::uint64_t> local_history_len_at_attempt;
  std::optional<Int128> history_count_delta;
  PeerOutcome outcome = PeerOutcome::Unknown;
  std::uint64_t next_attempt_in_ms = 0;

  friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};

}  // namespace corvane_manager_resident_lab

namespace corvane_manager_ha_lab::json {

template <>
struct Enum<corvane_manager_resident_lab::PeerOutcome> {
  using O = corvane_manager_resident_lab::PeerOutcome;
  static constexpr std::string_view name = "PeerOutcome";
  static constexpr std::array entries = std::to_array<EnumEntry<O>>({
      {O::Unknown, "unknown"},
      {O::AuthenticatedImportReceipt, "authenticated_import_receipt"},
      {O::LocalExchangeFailure, "local_exchange_failure"},
      {O::UnauthenticatedRemoteDiagnostic, "unauthenticated_remote_diagnostic"},
      {O::AuthenticatedRemoteRefusal, "authenticated_remote_refusal"},
  });
};

template <>
struct Record<corvane_manager_resident_lab::PeerStatus> {
  using S = corvane_manager_resident_lab::PeerStatus;
  static constexpr std::string_view name = "PeerStatus";
  static constexpr auto fields =
      std::tuple{field("authenticated_successes", &S::authenticated_successes),
                 field("failures", &S::failures),
                 field("last_success_age_ms", &S::last_success_age_ms),
                 field("acknowledged_history_len", &S::acknowledged_history_len),
                 field("local_history_len_at_attempt", &S::local_history_len_at_attempt),
                 field("history_count_delta", &S::history_count_delta),
                 field("outcome", &S::outcome),
                 field("next_attempt_in_ms", &S::next_attempt_in_ms)};
};

}  // namespace corvane_manager_ha_lab::json

#endif
