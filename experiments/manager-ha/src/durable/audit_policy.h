// The audit policy: what each phase and each outcome of an exchange audit
// record stands for, declared once as data. The single-record rules, the
// attempt rules, the verification of stored records and the network code
// that builds the records all ask these tables, so the records an exchange
// writes and the rules the store holds them to cannot drift apart (a drift
// would refuse the audit write, and with it the exchange).
//
// The tables are constant and the functions pure; safe from any thread.
#ifndef CORVANE_MANAGER_HA_DURABLE_AUDIT_POLICY_H
#define CORVANE_MANAGER_HA_DURABLE_AUDIT_POLICY_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>

#include "durable/audit_record.h"
#include "durable/error.h"

namespace corvane_manager_ha_lab::durable {

// A set of outcomes.
class OutcomeSet {
 public:
  constexpr OutcomeSet(std::initializer_list<AuditOutcome> outcomes) {
    for (const AuditOutcome outcome : outcomes) bits_ |= bit(outcome);
  }
  constexpr bool contains(AuditOutcome outcome) const { return (bits_ & bit(outcome)) != 0; }

  friend constexpr bool operator==(OutcomeSet, OutcomeSet) = default;

 private:
  static constexpr unsigned bit(AuditOutcome outcome) {
    return 1U << static_cast<unsigned>(outcome);
  }
  unsigned bits_ = 0;
};

// How far into its attempt a phase lies: 0 for the first record of either
// direction, 1 for a durable decision, 2 for a prepared reply, and
// TERMINAL_RANK for the phases that end an attempt. An attempt is described
// by its most advanced record, and is incomplete while it holds no
// terminal one.
inline constexpr int TERMINAL_RANK = 3;

struct PhasePolicy {
  AuditPhase phase;
  AuditDirection direction;
  int rank;
  OutcomeSet outcomes;  // the outcomes a record of the phase may have
  // Records the intent to send a frame; what became of it is still open.
  bool prepared = false;
  // May be recorded under a pre-authentication nonce: an unauthenticated
  // request can only have been observed and answered with a diagnostic or
  // a close.
  bool before_authentication = false;
  // May reference a receipt in this store: the import and the signed reply
  // that confirms it.
  bool local_receipt = false;
};

// One row per phase, in declaration order.
inline constexpr std::array<PhasePolicy, 9> PHASE_POLICY = [] {
  using enum AuditDirection;
  using enum AuditOutcome;
  using enum AuditPhase;
  return std::array<PhasePolicy, 9>{{
      {.phase = OutboundRequestPrepared,
       .direction = Outbound,
       .rank = 0,
       .outcomes = {Incomplete},
       .prepared = true},
      {.phase = OutboundExchangeCompleted,
       .direction = Outbound,
       .rank = TERMINAL_RANK,
       .outcomes = {Accepted, AuthenticatedRefusal, UnauthenticatedDiagnostic, Unavailable,
                    Malformed}},
      {.phase = InboundRequestObserved,
       .direction = Inbound,
       .rank = 0,
       .outcomes = {Accepted, UnauthenticatedDiagnostic, Unavailable, Malformed},
       .before_authentication = true},
      {.phase = InboundImportCommitted,
       .direction = Inbound,
       .rank = 1,
       .outcomes = {Accepted},
       .local_receipt = true},
      {.phase = InboundRefusalRecorded,
       .direction = Inbound,
       .rank = 1,
       .outcomes = {AuthenticatedRefusal}},
      {.phase = InboundReplyPrepared,
       .direction = Inbound,
       .rank = 2,
       .outcomes = {Incomplete},
       .prepared = true,
       .local_receipt = true},
      {.phase = InboundReplyWriteObserved,
       .direction = Inbound,
       .rank = TERMINAL_RANK,
       .outcomes = {Accepted, AuthenticatedRefusal, Unavailable},
       .local_receipt = true},
      {.phase = InboundDiagnosticReplyWritten,
       .direction = Inbound,
       .rank = TERMINAL_RANK,
       .outcomes = {UnauthenticatedDiagnostic, Unavailable, Malformed},
       .before_authentication = true},
      {.phase = InboundConnectionClosed,
       .direction = Inbound,
       .rank = TERMINAL_RANK,
       .outcomes = {UnauthenticatedDiagnostic, Unavailable, Malformed},
       .before_authentication = true},
  }};
}();

struct OutcomePolicy {
  AuditOutcome outcome;
  // Only a verified reply or request of an authenticated peer leads to it,
  // so its records name that peer.
  bool authenticated = false;
  // The category every record of the outcome carries; absent, it carries
  // neither category nor reason.
  std::optional<AuditErrorCategory> category = std::nullopt;
  // The reason every record of the outcome carries; absent with a
  // category, the reason is the peer's refusal, one of
  // PEER_REQUEST_REFUSALS.
  std::optional<RefusalReason> reason = std::nullopt;
};

// One row per outcome, in declaration order.
inline constexpr std::array<OutcomePolicy, 6> OUTCOME_POLICY = [] {
  using enum AuditOutcome;
  using Category = AuditErrorCategory;
  return std::array<OutcomePolicy, 6>{{
      {.outcome = Accepted, .authenticated = true},
      {.outcome = AuthenticatedRefusal, .authenticated = true, .category = Category::Refused},
      {.outcome = UnauthenticatedDiagnostic,
       .category = Category::Malformed,
       .reason = RefusalReason::InvalidRequest},
      {.outcome = Unavailable,
       .category = Category::Unavailable,
       .reason = RefusalReason::TransportUnavailable},
      {.outcome = Malformed,
       .category = Category::Malformed,
       .reason = RefusalReason::InvalidRequest},
      {.outcome = Incomplete},
  }};
}();

// The refusals a peer's request can earn, in a signed refusal and in the
// audit records of one. The other reasons describe this store, never a
// peer's request.
inline constexpr std::array<RefusalReason, 3> PEER_REQUEST_REFUSALS = {
    RefusalReason::InvalidRequest, RefusalReason::PolicyViolation,
    RefusalReason::OperationIdReused};

constexpr const PhasePolicy& phase_policy(AuditPhase phase) {
  return PHASE_POLICY[static_cast<std::size_t>(phase)];
}

constexpr const OutcomePolicy& outcome_policy(AuditOutcome outcome) {
  return OUTCOME_POLICY[static_cast<std::size_t>(outcome)];
}

// The direction a phase belongs to.
constexpr AuditDirection phase_direction(AuditPhase phase) { return phase_policy(phase).direction; }

constexpr int phase_rank(AuditPhase phase) { return phase_policy(phase).rank; }

// The phases that end an attempt; an attempt without one is incomplete.
constexpr bool is_terminal_phase(AuditPhase phase) { return phase_rank(phase) == TERMINAL_RANK; }

constexpr bool is_peer_request_refusal(RefusalReason reason) {
  return std::ranges::find(PEER_REQUEST_REFUSALS, reason) != PEER_REQUEST_REFUSALS.end();
}

namespace detail {

constexpr bool policy_rows_in_declaration_order() {
  for (std::size_t i = 0; i < PHASE_POLICY.size(); ++i) {
    if (PHASE_POLICY[i].phase != static_cast<AuditPhase>(i)) return false;
  }
  for (std::size_t i = 0; i < OUTCOME_POLICY.size(); ++i) {
    if (OUTCOME_POLICY[i].outcome != static_cast<AuditOutcome>(i)) return false;
  }
  return true;
}

// A prepared phase is exactly one whose only outcome is the open one.
constexpr bool prepared_phases_are_incomplete() {
  return std::ranges::all_of(PHASE_POLICY, [](const PhasePolicy& p) {
    return p.prepared == (p.outcomes == OutcomeSet{AuditOutcome::Incomplete});
  });
}

// A reason fixed by the outcome comes with its category.
constexpr bool error_fields_are_complete() {
  return std::ranges::all_of(OUTCOME_POLICY,
                             [](const OutcomePolicy& o) { return !o.reason || o.category; });
}

}  // namespace detail

static_assert(detail::policy_rows_in_declaration_order(),
              "one row per value, in declaration order");
static_assert(detail::prepared_phases_are_incomplete(),
              "a prepared phase allows exactly the incomplete outcome");
static_assert(detail::error_fields_are_complete(), "a fixed reason needs its category");

}  // namespace corvane_manager_ha_lab::durable

#endif
