/*
 * Checks one exchange audit record against an ordered list of rules and returns the first failure.
 * validate_audit walks RECORD_RULES, and its last two entries are the exported byte and phase
 * checks. Those dispatch through PHASE_BYTES, which holds one byte-accounting rule per AuditPhase
 * indexed by the enum value, and through PHASE_SEMANTIC_RULES. Byte accounting views a record as a
 * request side and a reply side, each one frame of a 4-byte length prefix plus an announced body,
 * and validate_transfer checks one side. What a phase or outcome permits comes from the audit
 * policy tables, and compile-time checks tie this file's tables to them.
 */
#include "durable/audit_rules.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "durable/audit_policy.h"
#include "durable/receipt.h"
#include "durable/token.h"

namespace corvane_manager_ha_lab::durable {

namespace {

using Event = ExchangeAuditEvent;
using Result = std::expected<void, DurableError>;
using Rule = Result (*)(const Event&);

using enum AuditOutcome;
using enum AuditPhase;

// Builds the InvalidAudit error most rules return; validate_audit also routes every other error
// kind through here, keeping its text.
Result fail(std::string message) {
  return std::unexpected(DurableError::invalid_audit(std::move(message)));
}

// Turns a rule's predicate into a result; the message is only copied into a string when the
// predicate fails.
Result check(bool holds, std::string_view message) {
  if (holds) return {};
  return fail(std::string(message));
}

// A signed reply must have moved whole when it carried a decision: the
// outcome only an authenticated peer's word leads to.
bool signed_decision(AuditOutcome outcome) { return outcome_policy(outcome).authenticated; }

// --- Frame accounting -------------------------------------------------------

// One transfer side of a record: the request or the reply frame.
struct Side {
  // Bytes that actually moved for this frame, length prefix included, so a whole frame counts
  // announced + 4.
  std::uint64_t frame_bytes;
  // Body size the frame's length prefix announced, when it is known.
  std::optional<std::uint64_t> announced;
  // Bound by reference to the event's own field, so a Side must not outlive the Event it was built
  // from.
  const std::optional<std::string>& sha256;

  // Nothing moved and nothing was known about the frame.
  bool zero() const { return frame_bytes == 0 && !announced && !sha256; }
};

Side request_side(const Event& e) {
  return Side{e.request_frame_bytes, e.request_announced_body_bytes, e.request_sha256};
}

Side reply_side(const Event& e) {
  return Side{e.reply_frame_bytes, e.reply_announced_body_bytes, e.reply_sha256};
}

// Shared message builders, so a phase rule and validate_transfer word the same fault alike: label
// "inbound reply" gives "inbound reply frame byte accounting is invalid".
std::string accounting_invalid(std::string_view label) {
  return std::string(label) + " frame byte accounting is invalid";
}

std::string needs_announced_size(std::string_view label) {
  return std::string(label) + " frame requires its announced body size";
}

std::string needs_complete_transfer(std::string_view label) {
  return "complete " + std::string(label) + " frame requires digest and exact byte accounting";
}

Result transfer(std::string_view label, const Side& side, bool complete) {
  return validate_transfer(label, side.frame_bytes, side.announced, side.sha256, complete);
}

// The intent to send a frame: nothing has moved yet, but the frame is
// encoded, so its size is announced and its digest known.
struct Intent {
  std::string_view subject;  // "outbound request preparation"
  std::string_view label;    // "prepared outbound request"
  std::string_view side;     // "request"
};

// Checks a preparation record: the side to be sent has moved nothing and the other side is
// entirely empty, then the sent side needs an announced size no larger than
// MAX_ANNOUNCED_BODY_BYTES and a digest. Moved bytes are reported first, then an oversized
// announcement, then a digest without a size as a missing size, and anything else as unbounded.
Result prepared_intent(const Intent& intent, const Side& sent, const Side& other) {
  // Example: a prepared request with request_frame_bytes 104, or one with
  // reply_announced_body_bytes 50, fails here before its own size is looked at.
  if (sent.frame_bytes != 0 || !other.zero()) {
    return fail(std::string(intent.subject) + " records intent with zero transferred bytes");
  }
  const std::string unbounded =
      std::string(intent.subject) + " requires bounded " + std::string(intent.side) + " intent";
  if (sent.announced) {
    if (*sent.announced > MAX_ANNOUNCED_BODY_BYTES) return fail(accounting_invalid(intent.label));
    return check(sent.sha256.has_value(), unbounded);
  }
  // A digest needs the size it was computed over; with neither present the intent is simply
  // unbounded.
  if (sent.sha256) return fail(needs_announced_size(intent.label));
  return fail(unbounded);
}

// --- Byte accounting per phase ----------------------------------------------

Result no_transfer(const Event& e, std::string_view label) {
  // Decision and close phases record no frame: both sides must have no bytes, no announcement and
  // no digest.
  return check(request_side(e).zero() && reply_side(e).zero(),
               std::string(label) + " phase cannot carry transferred bytes or frame intent");
}

Result outbound_request_prepared_bytes(const Event& e) {
  return prepared_intent({"outbound request preparation", "prepared outbound request", "request"},
                         request_side(e), reply_side(e));
}

Result outbound_exchange_completed_bytes(const Event& e) {
  // A request that failed in transit may be partial; one the peer answered
  // (even with a diagnostic) went out whole.
  constexpr OutcomeSet request_complete = {Accepted, AuthenticatedRefusal,
                                           UnauthenticatedDiagnostic, Malformed};
  // The request side is checked first, so a record wrong on both sides reports the request.
  if (auto r = transfer("outbound request", request_side(e), request_complete.contains(e.outcome));
      !r) {
    return r;
  }
  // The reply must be whole only for outcomes whose policy marks them authenticated; for any other
  // outcome a partial reply, or none, passes as long as its bytes fit the announced size.
  return transfer("inbound reply", reply_side(e), signed_decision(e.outcome));
}

Result inbound_request_observed_bytes(const Event& e) {
  // A digest implies the body was read in full, so its presence alone demands exact accounting,
  // and Accepted demands it even without one. Example: a pre-authentication observation keeping
  // its digest with request_frame_bytes 10 fails as incomplete.
  const bool complete = e.request_sha256.has_value() || e.outcome == Accepted;
  if (auto r = transfer("inbound request", request_side(e), complete); !r) return r;
  return check(reply_side(e).zero(),
               "inbound request observation cannot carry reply transfer evidence");
}

// The outbound preparation with the sides swapped: the reply is the intent and the request side
// must be empty.
Result inbound_reply_prepared_bytes(const Event& e) {
  return prepared_intent({"inbound reply preparation", "prepared inbound reply", "reply"},
                         reply_side(e), request_side(e));
}

Result inbound_reply_write_observed_bytes(const Event& e) {
  // The write phase carries only the reply; request evidence belongs to the observation record.
  if (!request_side(e).zero()) {
    return fail("inbound reply write cannot repeat request transfer evidence");
  }
  const Side reply = reply_side(e);
  if (auto r = transfer("outbound reply", reply, signed_decision(e.outcome)); !r) {
    return r;
  }
  // Only Unavailable adds a check, that the write stopped partway. With 50 announced, 54 bytes is
  // whole and 0 is nothing, and both fail; 20 passes.
  if (e.outcome != Unavailable) return {};
  // Without an announced size the write cannot count as whole, so a nonzero count suffices then.
  const bool whole = reply.announced && reply.frame_bytes == *reply.announced + 4;
  return check(reply.frame_bytes != 0 && !whole,
               "unavailable reply write requires a nonzero partial frame");
}

Result inbound_diagnostic_reply_written_bytes(const Event& e) {
  constexpr std::string_view label = "outbound diagnostic reply";
  constexpr std::string_view unbounded =
      "diagnostic reply write requires bounded nonzero reply evidence";
  if (!request_side(e).zero()) {
    return fail("inbound diagnostic reply cannot repeat request transfer evidence");
  }
  const Side reply = reply_side(e);
  // Without a size, fewer than 4 bytes and no digest is the unbounded case, for example 2 prefix
  // bytes; anything else, such as a digest alone, is reported as a missing size.
  if (!reply.announced) {
    if (reply.frame_bytes < 4 && !reply.sha256) return fail(std::string(unbounded));
    return fail(needs_announced_size(label));
  }
  const std::uint64_t n = *reply.announced;
  // Bounds come before the nonzero and digest test, so an overrun reports accounting; the first
  // test short-circuits, so n + 4 is only computed for n within the frame maximum.
  if (n > MAX_ANNOUNCED_BODY_BYTES || reply.frame_bytes > n + 4) {
    return fail(accounting_invalid(label));
  }
  // Unlike validate_transfer, a diagnostic write must always have moved something and always carry
  // its digest.
  if (reply.frame_bytes == 0 || !reply.sha256) return fail(std::string(unbounded));
  // An exact n + 4 frame passes whatever the outcome; a partial one needs both the outcome and the
  // error category to be Unavailable.
  if (reply.frame_bytes == n + 4) return {};
  return check(e.outcome == Unavailable && e.error_category == AuditErrorCategory::Unavailable,
               "partial diagnostic reply write must record unavailability");
}

// --- The byte accounting of each phase --------------------------------------

struct PhaseBytes {
  AuditPhase phase;
  Rule bytes;
};

// One row per AuditPhase in enum order, so bytes_of can index by the enum value. Decision and
// close phases reuse no_transfer through capture-less lambdas, which convert to the Rule function
// pointer.
constexpr std::array<PhaseBytes, 9> PHASE_BYTES = {{
    {OutboundRequestPrepared, &outbound_request_prepared_bytes},
    {OutboundExchangeCompleted, &outbound_exchange_completed_bytes},
    {InboundRequestObserved, &inbound_request_observed_bytes},
    {InboundImportCommitted, [](const Event& e) { return no_transfer(e, "inbound import"); }},
    {InboundRefusalRecorded, [](const Event& e) { return no_transfer(e, "inbound refusal"); }},
    {InboundReplyPrepared, &inbound_reply_prepared_bytes},
    {InboundReplyWriteObserved, &inbound_reply_write_observed_bytes},
    {InboundDiagnosticReplyWritten, &inbound_diagnostic_reply_written_bytes},
    {InboundConnectionClosed,
     [](const Event& e) { return no_transfer(e, "inbound connection close"); }},
}};

// Evaluated at compile time: each row's phase must equal its index and the table must be as long
// as PHASE_POLICY, so a phase added without its row, or rows reordered, stops the build.
constexpr bool phase_bytes_in_phase_order() {
  for (std::size_t i = 0; i < PHASE_BYTES.size(); ++i) {
    if (PHASE_BYTES[i].phase != static_cast<AuditPhase>(i)) return false;
  }
  return PHASE_BYTES.size() == PHASE_POLICY.size();
}
static_assert(phase_bytes_in_phase_order(), "one row per phase, in declaration order");

// Every phase has its row (checked above), so the index is always in range.
Rule bytes_of(AuditPhase phase) { return PHASE_BYTES[static_cast<std::size_t>(phase)].bytes; }

// --- Phase semantics --------------------------------------------------------

bool accepted_completion(const Event& e) {
  return e.phase == OutboundExchangeCompleted && e.outcome == Accepted;
}

// The allowed outcome set comes from the phase policy; Accepted on the inbound refusal phase, for
// one, fails here.
Result outcome_allowed(const Event& e) {
  return check(phase_policy(e.phase).outcomes.contains(e.outcome),
               "audit outcome is invalid for its phase");
}

// With remote_receipt_only_on_accepted_completion, a remote receipt ID appears exactly on accepted
// outbound completions.
Result accepted_completion_names_remote_receipt(const Event& e) {
  return check(!accepted_completion(e) || e.remote_receipt_operation_id.has_value(),
               "accepted outbound completion requires remote receipt evidence");
}

Result import_names_local_receipt(const Event& e) {
  return check(e.phase != InboundImportCommitted || e.local_receipt_operation_id.has_value(),
               "inbound import evidence must reference its accepted local receipt");
}

Result remote_receipt_only_on_accepted_completion(const Event& e) {
  return check(accepted_completion(e) || !e.remote_receipt_operation_id,
               "only an accepted outbound completion can reference a remote receipt");
}

// Run in this order by validate_audit_phase_semantics, which returns the first failure.
constexpr std::array<Rule, 4> PHASE_SEMANTIC_RULES = {
    &outcome_allowed,
    &accepted_completion_names_remote_receipt,
    &import_names_local_receipt,
    &remote_receipt_only_on_accepted_completion,
};

// --- Single-record rules ----------------------------------------------------

Result event_id_is_token(const Event& e) { return validate_token(e.audit_event_id); }

// The attempt ID is the attempt prefix followed by a hex digest; 63 hex characters, or uppercase
// hex, pass the prefix test and fail the digest test.
Result attempt_id_is_local(const Event& e) {
  if (!e.attempt_id.starts_with(ATTEMPT_PREFIX)) {
    return fail("attempt ID must use the locally generated attempt:<sha256> format");
  }
  return check(is_hex_digest(std::string_view(e.attempt_id).substr(ATTEMPT_PREFIX.size())),
               "attempt ID digest is invalid");
}

// An ordinary nonce only needs token syntax, and this rule also checks the authenticated peer ID
// as an optional token, since OPTIONAL_SYNTAX does not list it. A nonce with the preauth prefix is
// judged by that prefix alone: it must be preauth:<digest>, sit on an inbound phase the policy
// marks before_authentication, and carry no peer, claim, operation, receipt or replay flag.
Result wire_nonce_fits_authority(const Event& e) {
  if (!e.wire_nonce.starts_with(PREAUTH_PREFIX)) {
    if (auto nonce = validate_token(e.wire_nonce); !nonce) return nonce;
    return validate_optional_token(e.authenticated_peer_id);
  }
  if (!is_preauth_nonce(e.wire_nonce)) {
    return fail("pre-authentication wire nonce must use preauth:<sha256> format");
  }
  // Example: an outbound record, or an inbound reply preparation, carrying a preauth nonce fails
  // here.
  if (e.direction != AuditDirection::Inbound || !phase_policy(e.phase).before_authentication) {
    return fail(
        "pre-authentication wire nonce is limited to inbound observation and diagnostic "
        "terminals");
  }
  const bool claims_authority = e.authenticated_peer_id || e.peer_claim || e.operation_id ||
                                e.local_receipt_operation_id || e.remote_receipt_operation_id ||
                                e.replayed;
  return check(!claims_authority,
               "pre-authentication wire nonce cannot carry peer, operation, or receipt authority");
}

enum class Syntax { Token, HexDigest };

struct OptionalSyntax {
  // Pointer to the optional string member, read on each event through e.*member.
  std::optional<std::string> Event::*member;
  Syntax syntax;
};

// Optional fields checked for syntax when present; absent fields pass.
constexpr std::array<OptionalSyntax, 8> OPTIONAL_SYNTAX = {{
    {&Event::peer_claim, Syntax::Token},
    {&Event::operation_id, Syntax::Token},
    {&Event::request_sha256, Syntax::HexDigest},
    {&Event::reply_sha256, Syntax::HexDigest},
    {&Event::local_receipt_operation_id, Syntax::Token},
    {&Event::local_receipt_sha256, Syntax::HexDigest},
    {&Event::remote_receipt_operation_id, Syntax::Token},
    {&Event::remote_receipt_sha256, Syntax::HexDigest},
}};

Result optional_fields_well_formed(const Event& e) {
  for (const OptionalSyntax& entry : OPTIONAL_SYNTAX) {
    const std::optional<std::string>& value = e.*(entry.member);
    if (!value) continue;
    const bool ok = entry.syntax == Syntax::Token ? is_token(*value) : is_hex_digest(*value);
    // Syntax failures return a refused InvalidRequest error rather than InvalidAudit;
    // validate_audit rewraps it, so callers read "invalid_audit: refused: invalid_request".
    if (!ok) return std::unexpected(DurableError::refused(RefusalReason::InvalidRequest));
  }
  return {};
}

Result byte_counts_fit_sqlite(const Event& e) {
  // SQLite stores signed 64-bit integers.
  constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
  // Takes an optional so plain counts convert too and absent announcements pass; 1 << 63 exceeds
  // the largest signed value and fails.
  auto fits = [](std::optional<std::uint64_t> count) { return !count || *count <= largest; };
  return check(fits(e.request_frame_bytes) && fits(e.request_announced_body_bytes) &&
                   fits(e.reply_frame_bytes) && fits(e.reply_announced_body_bytes),
               "byte count exceeds SQLite range");
}

Result incomplete_only_when_prepared(const Event& e) {
  // Equality makes the rule two-way: a prepared phase with any other outcome fails, and Incomplete
  // on a phase that is not prepared fails.
  return check(phase_policy(e.phase).prepared == (e.outcome == Incomplete),
               "prepared phases require incomplete outcome and incomplete is reserved for "
               "prepared phases");
}

Result receipts_paired(const Event& e) {
  return check(e.local_receipt_operation_id.has_value() == e.local_receipt_sha256.has_value() &&
                   e.remote_receipt_operation_id.has_value() == e.remote_receipt_sha256.has_value(),
               "receipt identity and digest must be supplied together");
}

Result accepted_has_peer(const Event& e) {
  return check(e.outcome != Accepted || e.authenticated_peer_id.has_value(),
               "accepted exchange evidence requires an authenticated peer");
}

Result success_carries_no_error(const Event& e) {
  // An outcome whose policy has no error category counts as success here, the outcome of prepared
  // phases included, so neither category nor reason may be set.
  const bool success = !outcome_policy(e.outcome).category;
  return check(!success || (!e.error_category && !e.reason_code),
               "successful or prepared evidence cannot carry an error");
}

Result diagnostic_asserts_no_peer(const Event& e) {
  return check(e.outcome != UnauthenticatedDiagnostic || !e.authenticated_peer_id,
               "unauthenticated diagnostics cannot assert a peer identity");
}

// The message for a record whose error fields are not the ones its outcome
// fixes; outcomes that share a message share its row.
struct FixedFieldsMessage {
  OutcomeSet outcomes;
  std::string_view message;
};

// Each outcome whose policy fixes a reason must appear in some row; the static_assert below
// enforces that.
constexpr std::array<FixedFieldsMessage, 2> FIXED_FIELDS_MESSAGES = {{
    {{UnauthenticatedDiagnostic, Malformed},
     "malformed or unauthenticated diagnostic evidence requires a malformed category and "
     "invalid_request reason"},
    {{Unavailable},
     "unavailable evidence requires an unavailable category and transport_unavailable reason"},
}};

constexpr std::string_view fixed_fields_message(AuditOutcome outcome) {
  for (const FixedFieldsMessage& entry : FIXED_FIELDS_MESSAGES) {
    if (entry.outcomes.contains(outcome)) return entry.message;
  }
  return {};
}

// Guarantees error_fields_fit_outcome never fails with an empty message for an outcome whose
// policy fixes a reason.
constexpr bool every_fixed_reason_has_its_message() {
  return std::ranges::all_of(OUTCOME_POLICY, [](const OutcomePolicy& policy) {
    return !policy.reason || !fixed_fields_message(policy.outcome).empty();
  });
}
static_assert(every_fixed_reason_has_its_message());

// The error fields of a refusal an authenticated peer chose.
Result peer_refusal_fields(const Event& e, AuditErrorCategory category) {
  // The reason is judged only once peer and category are right; until then a wrong reason is
  // reported as incomplete evidence.
  const bool peer_and_category = e.authenticated_peer_id && e.error_category == category;
  if (peer_and_category && e.reason_code && !is_peer_request_refusal(*e.reason_code)) {
    return fail("authenticated refusal reason is not a peer-request refusal");
  }
  return check(peer_and_category && e.reason_code, "authenticated refusal evidence is incomplete");
}

// Three cases from the policy: no category leaves nothing to match; a category without a fixed
// reason is a peer-chosen refusal; both fixed must match exactly.
Result error_fields_fit_outcome(const Event& e) {
  const OutcomePolicy& policy = outcome_policy(e.outcome);
  if (!policy.category) return {};
  if (!policy.reason) return peer_refusal_fields(e, *policy.category);
  return check(e.error_category == policy.category && e.reason_code == policy.reason,
               fixed_fields_message(e.outcome));
}

Result replay_names_receipt(const Event& e) {
  return check(!e.replayed || e.local_receipt_operation_id || e.remote_receipt_operation_id,
               "replayed evidence requires a receipt reference");
}

Result peer_claim_matches(const Event& e) {
  // The claim is compared only when both the claim and an authenticated peer are present.
  return check(!e.peer_claim || !e.authenticated_peer_id || e.peer_claim == e.authenticated_peer_id,
               "authenticated peer claim mismatch");
}

// validate_audit stops at the first failing entry, so this order decides which message a record
// with several faults gets: syntax first, byte accounting and phase semantics last.
constexpr std::array<Rule, 15> RECORD_RULES = {
    &event_id_is_token,
    &attempt_id_is_local,
    &wire_nonce_fits_authority,
    &optional_fields_well_formed,
    &byte_counts_fit_sqlite,
    &incomplete_only_when_prepared,
    &receipts_paired,
    &accepted_has_peer,
    &success_carries_no_error,
    &diagnostic_asserts_no_peer,
    &error_fields_fit_outcome,
    &replay_names_receipt,
    &peer_claim_matches,
    &validate_audit_byte_semantics,
    &validate_audit_phase_semantics,
};

}  // namespace

// Runs each rule in order and returns the first failure; an error already InvalidAudit passes
// through unchanged, and any other kind, such as the refused error of token syntax, is rewrapped
// keeping its text.
[[nodiscard]] std::expected<void, DurableError> validate_audit(const ExchangeAuditEvent& event) {
  for (const Rule rule : RECORD_RULES) {
    auto result = rule(event);
    if (result) continue;
    if (std::holds_alternative<DurableError::InvalidAudit>(result.error().variant())) return result;
    return fail(result.error().text());
  }
  return {};
}

[[nodiscard]] std::expected<void, DurableError> validate_audit_identity(
    std::string_view logical_manager_id, std::string_view local_replica_id,
    const ExchangeAuditEvent& event) {
  // Only accepted outbound completions are checked; every other record passes unchanged.
  if (!accepted_completion(event)) return {};
  if (!event.operation_id) return fail("accepted outbound completion requires a wire operation ID");
  // The peer's store files the import under the identity its sender (this
  // replica) and the wire operation determine.
  const std::string expected = authenticated_import_receipt_id_parts(
      logical_manager_id, local_replica_id, *event.operation_id);
  // An absent remote receipt compares unequal to the string, so it fails here too.
  return check(event.remote_receipt_operation_id == expected,
               "remote receipt identity does not match the authenticated import mapping");
}

[[nodiscard]] std::expected<void, DurableError> validate_transfer(
    std::string_view label, std::uint64_t frame_bytes, std::optional<std::uint64_t> announced,
    const std::optional<std::string>& sha256, bool complete) {
  if (!announced) {
    // Without an announced size at most part of the prefix can have moved.
    if (frame_bytes > 3 || sha256) return fail(needs_announced_size(label));
    if (complete) return fail(needs_complete_transfer(label));
    return {};
  }
  // Example: 100 announced allows at most 104 bytes. The first test short-circuits, so announced +
  // 4 is only computed within the frame maximum and cannot wrap.
  if (*announced > MAX_ANNOUNCED_BODY_BYTES || frame_bytes > *announced + 4) {
    return fail(accounting_invalid(label));
  }
  if (!complete) return {};
  // Complete means a digest and exactly announced + 4 bytes: 104 of 100 with a digest passes, 103
  // fails.
  return check(sha256 && frame_bytes == *announced + 4, needs_complete_transfer(label));
}

[[nodiscard]] std::expected<void, DurableError> validate_audit_byte_semantics(
    const ExchangeAuditEvent& event) {
  // The phase fixes its direction; a mismatch fails before any byte rule runs, and the message
  // names both directions.
  const AuditDirection own = phase_direction(event.phase);
  if (event.direction != own) {
    return fail(std::string(json::enum_text(own)) + " audit phase cannot use " +
                std::string(json::enum_text(event.direction)) + " direction");
  }
  return bytes_of(event.phase)(event);
}

[[nodiscard]] std::expected<void, DurableError> validate_audit_phase_semantics(
    const ExchangeAuditEvent& event) {
  for (const Rule rule : PHASE_SEMANTIC_RULES) {
    if (auto result = rule(event); !result) return result;
  }
  return {};
}

}  // namespace corvane_manager_ha_lab::durable
