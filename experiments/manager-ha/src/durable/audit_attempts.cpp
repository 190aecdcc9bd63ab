/*
 * Checks that exchange audit events describe well-formed attempts. Events are first grouped into
 * one phase map per attempt, keyed by direction and attempt ID; each group is then checked against
 * the outbound or inbound rules, and the first failure is returned as a message. The groups hold
 * pointers and views into the caller's events, so those events must stay alive and unchanged while
 * the groups are used. validate_candidate_audit_sequence runs the whole check over stored events
 * plus one candidate before it is accepted.
 */
#include "durable/audit_attempts.h"

#include <algorithm>

namespace corvane_manager_ha_lab::durable {

namespace {

using Event = ExchangeAuditEvent;
using Result = std::expected<void, std::string>;

using enum AuditOutcome;
using enum AuditPhase;

Result fail(std::string_view message) { return std::unexpected(std::string(message)); }

Result check(bool holds, std::string_view message) {
  if (holds) return {};
  return fail(message);
}

// Only the addresses are copied, so the returned pointers stay valid as long as the caller's
// vector does.
std::vector<const Event*> pointers_to(const std::vector<Event>& records) {
  std::vector<const Event*> pointers;
  pointers.reserve(records.size());
  for (const Event& record : records) pointers.push_back(&record);
  return pointers;
}

// Returns null for an absent phase; callers test for it before dereferencing.
const Event* find(const AttemptRecords& records, AuditPhase phase) {
  const auto it = records.find(phase);
  return it == records.end() ? nullptr : it->second;
}

// A phase whose own direction differs from the direction recorded on its event makes the group
// fail here.
bool all_in_direction(const AttemptRecords& records, AuditDirection direction) {
  return std::ranges::all_of(
      records, [&](const auto& entry) { return phase_direction(entry.first) == direction; });
}

// Both present and equal: an identity both records assert.
bool same_present(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Two absent identities do not count as equal, so an unauthenticated pair never passes: {"p1"}
  // with {"p1"} holds, nullopt with nullopt does not.
  return a && b && *a == *b;
}

bool same_error(const Event& a, const Event& b) {
  return a.outcome == b.outcome && a.error_category == b.error_category &&
         a.reason_code == b.reason_code;
}

// The phases of one inbound attempt, each present or not.
struct InboundPhases {
  const Event* observed;    // O
  const Event* decision;    // D: the import, else the refusal
  const Event* prepared;    // P
  const Event* written;     // W
  const Event* diagnostic;  // G
  const Event* closed;      // C
};

// Called only when decision, preparation and write are all present. The write must carry the
// prepared frame's size, hash and peer and the decision's receipt. A committed import allows
// Accepted or Unavailable; a refusal allows Unavailable, or an authenticated refusal that repeats
// the decision's category and reason.
Result validate_reply_write(const InboundPhases& a) {
  const Event& d = *a.decision;
  const Event& p = *a.prepared;
  const Event& w = *a.written;
  if (!same_present(w.authenticated_peer_id, p.authenticated_peer_id) ||
      !same_local_receipt(w, d)) {
    return fail("inbound reply write does not match its prepared decision");
  }
  if (w.reply_announced_body_bytes != p.reply_announced_body_bytes ||
      w.reply_sha256 != p.reply_sha256) {
    return fail("inbound reply write does not match its prepared frame");
  }
  const bool fits = d.phase == InboundImportCommitted
                        ? (w.outcome == Accepted || w.outcome == Unavailable)
                        : (w.outcome == Unavailable || (w.outcome == AuthenticatedRefusal &&
                                                        w.error_category == d.error_category &&
                                                        w.reason_code == d.reason_code));
  return check(fits, "inbound reply outcome does not match its durable decision");
}

// The observation is always present here. A decision requires an accepted, authenticated
// observation from the same peer; a preparation requires a decision and must match its peer and
// receipt. A write without a preparation fails on the last line, whether or not a decision exists.
Result validate_signed_reply(const InboundPhases& a) {
  if (a.decision) {
    const Event& o = *a.observed;
    const Event& d = *a.decision;
    if (o.outcome != Accepted || !same_present(o.authenticated_peer_id, d.authenticated_peer_id)) {
      return fail("authenticated inbound decision requires an authenticated accepted observation");
    }
    if (a.prepared) {
      const Event& p = *a.prepared;
      if (!same_present(p.authenticated_peer_id, d.authenticated_peer_id) ||
          !same_local_receipt(p, d)) {
        return fail("inbound reply preparation does not match its durable decision");
      }
      if (a.written) {
        if (auto written = validate_reply_write(a); !written) return written;
      }
    }
  } else if (a.prepared) {
    return fail("inbound reply preparation lacks a durable decision");
  }
  return check(a.prepared || !a.written, "inbound reply write lacks its prepared predecessor");
}

// Called only when a diagnostic is present, and after validate_signed_reply, so any decision,
// preparation or write ends the check at once.
Result validate_inbound_diagnostic(const InboundPhases& a) {
  const Event& o = *a.observed;
  const Event& g = *a.diagnostic;
  if (a.decision || a.prepared || a.written) {
    return fail("diagnostic reply cannot follow a durable or prepared signed decision");
  }
  if (a.closed) return fail("an inbound attempt cannot both write a diagnostic and close");
  if (o.outcome == Accepted) {
    return check(
        g.outcome == Unavailable && same_present(g.authenticated_peer_id, o.authenticated_peer_id),
        "diagnostic after authenticated observation must record matching unavailability");
  }
  if (g.authenticated_peer_id) {
    return fail("diagnostic after unauthenticated observation cannot assert an authenticated peer");
  }
  // A diagnostic written whole repeats the observation's verdict; a partial
  // one records unavailability instead.
  const bool whole =
      g.reply_announced_body_bytes && g.reply_frame_bytes == *g.reply_announced_body_bytes + 4;
  return check(same_peer_reference(g, o) && (!whole || same_error(g, o)),
               "diagnostic reply does not match its observed diagnostic");
}

// The order of checks matters. A preparation implies a decision, already verified by
// validate_signed_reply, so a close after it must record unavailability for the same nonce,
// operation and peer. A decision with no preparation cannot close. Otherwise the close follows the
// observation: unavailability for an authenticated peer, or a copy of the diagnostic verdict.
Result validate_inbound_close(const InboundPhases& a) {
  const Event& o = *a.observed;
  const Event& c = *a.closed;
  if (a.diagnostic) return fail("an inbound attempt cannot both write a diagnostic and close");
  if (a.written) return fail("an inbound attempt cannot both write a reply and close without one");
  if (a.prepared) {
    const Event& p = *a.prepared;
    return check(c.outcome == Unavailable && c.wire_nonce == p.wire_nonce &&
                     c.operation_id == p.operation_id &&
                     same_present(c.authenticated_peer_id, p.authenticated_peer_id),
                 "close after reply preparation must record matching unavailability");
  }
  if (a.decision) return fail("a durable inbound decision must prepare a reply before close");
  if (o.outcome == Accepted) {
    return check(
        c.outcome == Unavailable && same_present(c.authenticated_peer_id, o.authenticated_peer_id),
        "close after authenticated observation must record matching unavailability");
  }
  return check(same_error(c, o) && same_peer_reference(c, o),
               "unauthenticated close does not match its observed diagnostic");
}

}  // namespace

// Returns a reference to one of the event's own members, so it lives only as long as the event
// does.
const std::optional<std::string>& peer_reference(const ExchangeAuditEvent& event) {
  return event.authenticated_peer_id ? event.authenticated_peer_id : event.peer_claim;
}

// Unlike same_present, two absent references compare equal here.
bool same_peer_reference(const ExchangeAuditEvent& a, const ExchangeAuditEvent& b) {
  return peer_reference(a) == peer_reference(b);
}

bool same_local_receipt(const ExchangeAuditEvent& a, const ExchangeAuditEvent& b) {
  return a.local_receipt_operation_id == b.local_receipt_operation_id &&
         a.local_receipt_sha256 == b.local_receipt_sha256;
}

[[nodiscard]] std::expected<Attempts, std::string> group_attempts(
    std::span<const ExchangeAuditEvent* const> records) {
  std::map<std::string_view, AuditDirection> directions;
  Attempts attempts;
  for (const Event* entry : records) {
    const Event& record = *entry;
    // The first event seen fixes an attempt ID's direction; a later event with the same ID and the
    // other direction fails the whole grouping.
    const auto [known, first] = directions.emplace(record.attempt_id, record.direction);
    if (!first && known->second != record.direction) {
      return std::unexpected("one attempt ID cannot span both audit directions");
    }
    // The key holds a view of the event's attempt ID, so the event must outlive the grouping.
    AttemptRecords& phases = attempts[AttemptKey{record.direction, record.attempt_id}];
    // A second event of the same phase for one attempt is refused rather than replacing the first.
    // An empty input yields no groups and therefore passes validation.
    if (!phases.emplace(record.phase, &record).second) {
      return std::unexpected("exchange attempt already contains this phase");
    }
  }
  return attempts;
}

[[nodiscard]] std::expected<Attempts, std::string> group_attempts(
    const std::vector<ExchangeAuditEvent>& records) {
  return group_attempts(pointers_to(records));
}

[[nodiscard]] std::expected<void, std::string> validate_outbound_sequence(
    const AttemptRecords& records) {
  if (!all_in_direction(records, AuditDirection::Outbound)) {
    return fail("outbound attempt contains an inbound phase");
  }
  const Event* prepared = find(records, OutboundRequestPrepared);
  if (!prepared) return fail("outbound exchange lacks its prepared predecessor");
  const Event* completed = find(records, OutboundExchangeCompleted);
  // A prepared request with no completion yet is a valid, unfinished attempt.
  if (!completed) return {};
  if (completed->wire_nonce != prepared->wire_nonce ||
      completed->operation_id != prepared->operation_id ||
      !same_peer_reference(*completed, *prepared)) {
    return fail("outbound exchange phases do not describe one attempt");
  }
  return check(completed->request_announced_body_bytes == prepared->request_announced_body_bytes &&
                   completed->request_sha256 == prepared->request_sha256,
               "outbound completion does not match its prepared request");
}

[[nodiscard]] std::expected<void, std::string> validate_inbound_sequence(
    const AttemptRecords& records) {
  if (!all_in_direction(records, AuditDirection::Inbound)) {
    return fail("inbound attempt contains an outbound phase");
  }
  const Event* observed = find(records, InboundRequestObserved);
  if (!observed) return fail("inbound exchange lacks its request observation");
  // Every phase must share the observation's nonce and operation ID, so one attempt ID cannot mix
  // two exchanges.
  const bool one_attempt = std::ranges::all_of(records, [&](const auto& entry) {
    return entry.second->wire_nonce == observed->wire_nonce &&
           entry.second->operation_id == observed->operation_id;
  });
  if (!one_attempt) return fail("inbound exchange phases do not describe one attempt");
  const Event* imported = find(records, InboundImportCommitted);
  const Event* refused = find(records, InboundRefusalRecorded);
  if (imported && refused) {
    return fail("inbound exchange contains both accepted and refused decisions");
  }
  const InboundPhases phases{.observed = observed,
                             .decision = imported ? imported : refused,
                             .prepared = find(records, InboundReplyPrepared),
                             .written = find(records, InboundReplyWriteObserved),
                             .diagnostic = find(records, InboundDiagnosticReplyWritten),
                             .closed = find(records, InboundConnectionClosed)};
  // The checks run in this order because the diagnostic and close rules rely on the signed-reply
  // rules having held, for example that a preparation implies a decision.
  if (auto signed_reply = validate_signed_reply(phases); !signed_reply) return signed_reply;
  if (phases.diagnostic) {
    if (auto diagnostic = validate_inbound_diagnostic(phases); !diagnostic) return diagnostic;
  }
  if (phases.closed) return validate_inbound_close(phases);
  return {};
}

[[nodiscard]] std::expected<void, std::string> validate_audit_attempts(
    std::span<const ExchangeAuditEvent* const> records) {
  auto attempts = group_attempts(records);
  if (!attempts) return std::unexpected(std::move(attempts.error()));
  // Stops at the first attempt that fails and returns only its message.
  for (const auto& [key, phases] : *attempts) {
    auto valid = key.first == AuditDirection::Outbound ? validate_outbound_sequence(phases)
                                                       : validate_inbound_sequence(phases);
    if (!valid) return valid;
  }
  return {};
}

[[nodiscard]] std::expected<void, std::string> validate_audit_attempts(
    const std::vector<ExchangeAuditEvent>& records) {
  return validate_audit_attempts(pointers_to(records));
}

// The candidate is checked together with every stored event, so it is refused if it repeats a
// stored phase of its attempt, switches that attempt's direction, or contradicts an earlier phase;
// any failure message becomes an invalid_audit error.
[[nodiscard]] std::expected<void, DurableError> validate_candidate_audit_sequence(
    const std::vector<ExchangeAuditEvidence>& stored, const ExchangeAuditEvent& candidate) {
  std::vector<const ExchangeAuditEvent*> records;
  records.reserve(stored.size() + 1);
  for (const ExchangeAuditEvidence& evidence : stored) records.push_back(&evidence.event);
  records.push_back(&candidate);
  if (auto valid = validate_audit_attempts(records); !valid) {
    return std::unexpected(DurableError::invalid_audit(std::move(valid.error())));
  }
  return {};
}

}  // namespace corvane_manager_ha_lab::durable
