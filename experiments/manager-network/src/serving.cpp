/*
 * Serves one inbound connection by reading a frame and taking one of three paths. An unreadable
 * frame, or one without a token nonce, is diagnosed under a fresh pre-authentication nonce. A
 * request that fails authentication gets the same kind of unsigned diagnostic. An authenticated
 * request is checked, imported through the exchange trail and answered with a signed reply. Each
 * step records its audit event in the trail before it acts, and a failed record ends the exchange
 * with that error. The connection, attempt and authenticated-request structs carry the shared
 * state from step to step, and a keyless budget decides whether unauthenticated connections are
 * recorded at all.
 */
#include "serving.h"

#include <sys/socket.h>

#include <variant>

#include "audit_event.h"
#include "authentication.h"
#include "durable/audit_policy.h"
#include "exchange_trail.h"
#include "frame.h"
#include "json_record.h"
#include "lib/node.h"
#include "preauth_nonce.h"
#include "sha256.h"
#include "wire_token.h"

namespace corvane_manager_network_lab {

namespace durable = corvane_manager_ha_lab::durable;
using durable::AuditOutcome;
using durable::AuditPhase;
using durable::ExchangeAuditEvent;
using durable::RefusalReason;
using durable::UniqueFd;

namespace {

// One inbound attempt once its nonce is known: the trail's identities and
// the request frame as it was read.
struct InboundAttempt {
  // Issued by the trail from the nonce; every event of this attempt is keyed by it.
  std::string attempt_id;
  std::string nonce;
  RequestClaims claims;
  FrameEvidence request;
};

// The connection being served: the node serving it, the trail its
// attempts are written to, and the node's hooks (null when it has none).
struct ServedConnection {
  const Node& node;
  // Refers to the trail owned by serve_connection, so none of these structs may outlive that call.
  ExchangeTrail& trail;
  ExchangeHooks* hooks;
  // The socket descriptor, borrowed; the UniqueFd that owns it stays in serve_connection.
  int stream;
};

// An authenticated request and the peer that signed it.
struct Authenticated {
  // Holds the connection by value, so it carries the same borrowed references and descriptor.
  ServedConnection connection;
  InboundAttempt attempt;
  Peer peer;
  WireRequest request;
};

// What a signed reply carries into its audit events.
struct SignedOutcome {
  AuditOutcome outcome;
  std::optional<RefusalReason> reason;
  std::optional<durable::ReceiptReference> receipt;  // in the local store
  // Copied from the import's result into each reply event, whatever the outcome.
  bool replayed = false;
};

// Each frame read or write gets its own deadline, counted from when that transfer starts.
Deadline transfer_deadline() { return Clock::now() + FRAME_TRANSFER_TIME; }

// An event of an attempt whose peer was not authenticated: it names only
// what the request claimed.
ExchangeAuditEvent claimed_event(const InboundAttempt& attempt, AuditPhase phase,
                                 AuditOutcome outcome) {
  // The verified peer is always empty here; the claims hold only the fields that passed the token
  // rule.
  return audit_event(attempt.attempt_id, attempt.nonce, phase, attempt.claims.peer, std::nullopt,
                     attempt.claims.operation, outcome);
}

// An event of an authenticated attempt: claimed and verified peer alike.
ExchangeAuditEvent authenticated_event(const Authenticated& served, AuditPhase phase,
                                       AuditOutcome outcome) {
  // Uses the authenticated peer's ID for both the claim and the verified peer, and the request's
  // own operation ID rather than the filtered claim.
  return audit_event(served.attempt.attempt_id, served.attempt.nonce, phase, served.peer.replica_id,
                     served.peer.replica_id, served.request.operation_id, outcome);
}

// Takes the event by value and returns the changed copy; the receipt fields are set only when a
// receipt exists, but the replayed flag is always set.
ExchangeAuditEvent with_receipt(ExchangeAuditEvent event, const SignedOutcome& signed_outcome) {
  if (signed_outcome.receipt) {
    event.local_receipt_operation_id = signed_outcome.receipt->operation_id;
    event.local_receipt_sha256 = signed_outcome.receipt->sha256;
  }
  event.replayed = signed_outcome.replayed;
  return event;
}

// The error a failed write ends with: the audit failure if its event could
// not be written either, the write's own otherwise.
[[nodiscard]] std::expected<void, Error> write_failure(const std::expected<void, Error>& audited,
                                                       const Error& write_error) {
  // For example, if the write timed out and recording its event also failed, the caller sees the
  // audit failure, not the timeout.
  if (!audited) return audited;
  return std::unexpected(write_error);
}

// Has three endings: a full write is recorded with the attempt's outcome; a partial write is
// recorded as an unavailable reply; no bytes written is recorded as a close with the original
// outcome.
[[nodiscard]] std::expected<void, Error> send_diagnostic(ServedConnection connection,
                                                         const InboundAttempt& attempt,
                                                         AuditOutcome outcome) {
  const WireReply reply{diagnostic_for(connection.node.replica_id(), outcome)};
  auto body = encode(reply);
  if (!body) return std::unexpected(body.error());
  auto written = metered_write_frame(connection.stream, *body, transfer_deadline());
  if (written) {
    auto audited = connection.trail.record(apply_reply_evidence(
        claimed_event(attempt, AuditPhase::InboundDiagnosticReplyWritten, outcome), *written));
    if (!audited) return audited;
    ::shutdown(connection.stream, SHUT_WR);
    return {};
  }
  // Some bytes left before the failure, so the peer may hold part of a reply; the evidence records
  // how much.
  if (written.error().evidence.frame_bytes > 0) {
    const auto partial =
        apply_reply_evidence(claimed_event(attempt, AuditPhase::InboundDiagnosticReplyWritten,
                                           AuditOutcome::Unavailable),
                             written.error().evidence);
    return write_failure(connection.trail.record(partial), written.error().error);
  }
  // Unlike the signed-reply path, this close keeps the attempt's outcome (Malformed, for example)
  // rather than Unavailable.
  const auto closed = claimed_event(attempt, AuditPhase::InboundConnectionClosed, outcome);
  return write_failure(connection.trail.record(closed), written.error().error);
}

// A request without a usable nonce of its own: observed and answered under
// a fresh pre-authentication nonce, claiming nothing.
[[nodiscard]] std::expected<void, Error> observe_and_diagnose_preauth(
    ServedConnection connection, const std::string& preauth_nonce, const FrameEvidence& request,
    AuditOutcome outcome) {
  // The attempt ID comes from the pre-authentication nonce, so nothing the sender chose shapes the
  // trail's identities.
  auto attempt_id = connection.trail.new_attempt_id(preauth_nonce);
  if (!attempt_id) return std::unexpected(attempt_id.error());
  // Empty claims: even when the frame parsed, no source or operation is attributed to this
  // attempt.
  const InboundAttempt attempt{*attempt_id, preauth_nonce, RequestClaims{}, request};
  auto observed = connection.trail.record(apply_request_evidence(
      claimed_event(attempt, AuditPhase::InboundRequestObserved, outcome), request));
  if (!observed) return observed;
  return send_diagnostic(connection, attempt, outcome);
}

// A request that failed authentication. A configured peer's name in it
// marks a protocol fault; any other name, an unknown party.
[[nodiscard]] std::expected<void, Error> reject_unauthenticated(ServedConnection connection,
                                                                const InboundAttempt& attempt,
                                                                const WireRequest& request) {
  // Decided by name lookup alone. For example, a source naming a configured peer but carrying a
  // bad code is recorded as Malformed, while an unknown source is recorded as
  // UnauthenticatedDiagnostic; both get the same fixed malformed text.
  const bool configured_source = connection.node.peer(request.source_replica_id).has_value();
  const AuditOutcome outcome =
      configured_source ? AuditOutcome::Malformed : AuditOutcome::UnauthenticatedDiagnostic;
  auto observed = connection.trail.record(apply_request_evidence(
      claimed_event(attempt, AuditPhase::InboundRequestObserved, outcome), attempt.request));
  if (!observed) return observed;
  return send_diagnostic(connection, attempt, outcome);
}

[[nodiscard]] std::expected<void, Error> send_signed_reply(const Authenticated& served,
                                                           const WireReply& reply,
                                                           const SignedOutcome& signed_outcome) {
  // A hook failure ends the exchange before anything is encoded, recorded or sent.
  if (served.connection.hooks != nullptr) {
    if (auto ok = served.connection.hooks->before_reply(); !ok) return ok;
  }
  auto body = encode(reply);
  if (!body) return std::unexpected(body.error());
  // Recorded as Incomplete with the reply's size and hash before the write, so the trail shows
  // what was about to be sent even if the write never finishes.
  auto prepared = with_receipt(
      authenticated_event(served, AuditPhase::InboundReplyPrepared, AuditOutcome::Incomplete),
      signed_outcome);
  prepared.reply_announced_body_bytes = body->size();
  prepared.reply_sha256 = sha256(*body);
  if (auto ok = served.connection.trail.record(prepared); !ok) return ok;

  auto written = metered_write_frame(served.connection.stream, *body, transfer_deadline());
  ExchangeTrail& trail = served.connection.trail;
  // Only a complete write is recorded with the real outcome and, for refusals, the reason code.
  if (written) {
    auto observed = with_receipt(
        authenticated_event(served, AuditPhase::InboundReplyWriteObserved, signed_outcome.outcome),
        signed_outcome);
    if (signed_outcome.reason) observed.reason_code = *signed_outcome.reason;
    return trail.record(apply_reply_evidence(std::move(observed), *written));
  }
  // A partial write keeps the receipt but is marked Unavailable, and the reason code is left off.
  if (written.error().evidence.frame_bytes > 0) {
    const auto partial =
        with_receipt(authenticated_event(served, AuditPhase::InboundReplyWriteObserved,
                                         AuditOutcome::Unavailable),
                     signed_outcome);
    return write_failure(trail.record(apply_reply_evidence(partial, written.error().evidence)),
                         written.error().error);
  }
  // No bytes left, so only a close is recorded, without receipt or reply evidence.
  const auto closed =
      authenticated_event(served, AuditPhase::InboundConnectionClosed, AuditOutcome::Unavailable);
  return write_failure(trail.record(closed), written.error().error);
}

// The binding every signed reply to this request carries.
ReplyBinding reply_binding(const Authenticated& served) {
  // Dereferences the request frame's SHA-256, so it must be present on every authenticated
  // attempt; the reply binds to that exact request.
  return ReplyBinding{served.connection.node.replica_id(), served.peer.replica_id,
                      served.request.operation_id, served.request.nonce,
                      *served.attempt.request.sha256};
}

[[nodiscard]] std::expected<void, Error> refuse_authenticated(const Authenticated& served,
                                                              RefusalReason reason) {
  // The refusal is recorded before the reply is signed, so a refusal that cannot be recorded is
  // never sent.
  auto refusal = authenticated_event(served, AuditPhase::InboundRefusalRecorded,
                                     AuditOutcome::AuthenticatedRefusal);
  refusal.reason_code = reason;
  if (auto ok = served.connection.trail.record(refusal); !ok) return ok;
  RefusedReply refused;
  // Assigns through the base class, so only the binding fields of the refused reply are set here.
  static_cast<ReplyBinding&>(refused) = reply_binding(served);
  refused.reason = reason;
  // Signed with the peer's shared key; a signing failure returns without any further event.
  auto reply = sign_reply(WireReply{std::move(refused)}, served.peer.shared_key_hex);
  if (!reply) return std::unexpected(reply.error());
  return send_signed_reply(
      served, *reply,
      SignedOutcome{AuditOutcome::AuthenticatedRefusal, reason, std::nullopt, false});
}

// The store failed during the import: the close is recorded if it can be,
// and the store's failure is what the caller learns either way.
[[nodiscard]] std::expected<void, Error> close_authenticated_preserving(const Authenticated& served,
                                                                        const Error& failure) {
  // The result of the record is deliberately discarded, so an audit failure here never masks the
  // store's error.
  static_cast<void>(served.connection.trail.record(
      authenticated_event(served, AuditPhase::InboundConnectionClosed, AuditOutcome::Unavailable)));
  return std::unexpected(failure);
}

// True only for store errors that carry a refusal reason classed as a peer-request refusal; every
// other store failure closes the connection.
bool is_peer_request_refusal(const durable::DurableError& error) {
  const auto reason = error.refusal();
  return reason && durable::is_peer_request_refusal(*reason);
}

// What serving an authenticated request came to: the import it confirmed,
// or nothing when it was refused.
using ServedResult = std::expected<std::optional<ImportResult>, Error>;

// A served request that confirmed no import: nothing, or the error serving
// it ended with.
template <class Confirmed>
std::expected<std::optional<Confirmed>, Error> none_confirmed(
    const std::expected<void, Error>& served) {
  // Keeps the error; a success becomes an empty optional, which callers treat as nothing
  // confirmed.
  if (!served) return std::unexpected(served.error());
  return std::optional<Confirmed>();
}

[[nodiscard]] ServedResult import_authenticated(const Authenticated& served) {
  // Handed to the import so the trail writes the commit event with the import itself; the tests
  // show that when this write fails, the history is left unchanged.
  const auto pending =
      authenticated_event(served, AuditPhase::InboundImportCommitted, AuditOutcome::Accepted);
  auto imported =
      served.connection.trail.import(served.request.operation_id, served.request.snapshot, pending);
  if (!imported) {
    // Refusals the peer caused get a signed refusal and count as served; other store failures
    // record a close and return the store's error.
    if (is_peer_request_refusal(imported.error())) {
      return none_confirmed<ImportResult>(
          refuse_authenticated(served, *imported.error().refusal()));
    }
    return none_confirmed<ImportResult>(
        close_authenticated_preserving(served, Error::durable(imported.error())));
  }
  const durable::Executed& executed = imported->first;
  // The import must answer with Imported counts and a receipt; anything else is an error, and no
  // reply is sent.
  const auto* counts = std::get_if<durable::Response::Imported>(&executed.response.value);
  if (counts == nullptr) {
    return std::unexpected(
        Error::refused("durable manager returned an unexpected import response"));
  }
  if (!executed.receipt) {
    return std::unexpected(Error::refused("authenticated import returned no receipt"));
  }
  // Example: a fresh import of one fact into an empty history gives inserted 1, history_len 1 and
  // replayed false; the signed confirmation repeats these fields exactly.
  const ImportResult result{{executed.receipt->operation_id, executed.receipt->sha256},
                            counts->inserted,
                            counts->history_len,
                            executed.replayed};
  ImportedReply confirmation;
  static_cast<ReplyBinding&>(confirmation) = reply_binding(served);
  confirmation.inserted = result.inserted;
  confirmation.history_len = result.history_len;
  confirmation.receipt_operation_id = result.receipt.operation_id;
  confirmation.receipt_sha256 = result.receipt.sha256;
  confirmation.replayed = result.replayed;
  auto reply = sign_reply(WireReply{std::move(confirmation)}, served.peer.shared_key_hex);
  if (!reply) return std::unexpected(reply.error());
  auto sent = send_signed_reply(
      served, *reply,
      SignedOutcome{AuditOutcome::Accepted, std::nullopt, *executed.receipt, executed.replayed});
  // By now the commit event is recorded, yet a failed reply still makes the caller get only the
  // error, not the result.
  if (!sent) return std::unexpected(sent.error());
  return result;
}

[[nodiscard]] ServedResult serve_authenticated(const Authenticated& served) {
  // Recorded as Accepted before the snapshot checks; a refusal after this adds its own refusal
  // event to the same attempt.
  auto observed = apply_request_evidence(
      authenticated_event(served, AuditPhase::InboundRequestObserved, AuditOutcome::Accepted),
      served.attempt.request);
  if (auto ok = served.connection.trail.record(observed); !ok) return std::unexpected(ok.error());
  // The snapshot must belong to the authenticated source; otherwise the refusal is InvalidRequest.
  if (served.request.snapshot.replica_id != served.request.source_replica_id) {
    return none_confirmed<ImportResult>(
        refuse_authenticated(served, RefusalReason::InvalidRequest));
  }
  // The snapshot's configuration must equal this node's manager configuration, or the refusal is
  // PolicyViolation.
  if (served.request.snapshot.configuration != served.connection.node.manager()) {
    return none_confirmed<ImportResult>(
        refuse_authenticated(served, RefusalReason::PolicyViolation));
  }
  return import_authenticated(served);
}

}  // namespace

RequestClaims request_claims(const WireRequest& request) {
  RequestClaims claims;
  // A field that breaks the token rule is dropped, not recorded, so arbitrary text never reaches
  // the trail as a claim.
  if (is_wire_token(request.source_replica_id)) claims.peer = request.source_replica_id;
  if (is_wire_token(request.operation_id)) claims.operation = request.operation_id;
  return claims;
}

DiagnosticReply diagnostic_for(std::string server_replica_id, AuditOutcome outcome) {
  // Only Unavailable selects the unavailable text; every other outcome, UnauthenticatedDiagnostic
  // included, gets the malformed text.
  if (outcome == AuditOutcome::Unavailable) {
    return DiagnosticReply{std::move(server_replica_id), ErrorCategory::Unavailable,
                           std::string(UNAVAILABLE_DIAGNOSTIC_DETAIL)};
  }
  return DiagnosticReply{std::move(server_replica_id), ErrorCategory::Malformed,
                         std::string(MALFORMED_DIAGNOSTIC_DETAIL)};
}

[[nodiscard]] std::expected<Peer, Error> authenticate_request(const Node& node,
                                                              const WireRequest& request) {
  if (request.protocol != PROTOCOL)
    return std::unexpected(Error::malformed("unsupported protocol"));
  if (request.destination_replica_id != node.replica_id()) {
    return std::unexpected(Error::malformed("request destination mismatch"));
  }
  if (auto ok = validate_wire_token(SOURCE_REPLICA_ID_LABEL, request.source_replica_id); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = validate_token(request.operation_id); !ok) return std::unexpected(ok.error());
  auto peer = node.peer(request.source_replica_id);
  if (!peer) return std::unexpected(peer.error());
  // Reached only once the source names a configured peer, so the code is checked under that peer's
  // key.
  if (auto ok = verify_request(request, peer->shared_key_hex); !ok) {
    return std::unexpected(ok.error());
  }
  return peer;
}

// Returns an empty optional when nothing was imported (refused, diagnosed or turned away), an
// error when a record or the store failed, and the imported facts with their receipt otherwise.
std::expected<std::optional<ServedImport>, Error> Node::serve_connection(UniqueFd connection,
                                                                         KeylessBudget* keyless) {
  // `connection` is closed when this returns, on every path.
  const auto unconfirmed = none_confirmed<ServedImport>;
  // Whether the keyless budget pays for recording a connection that proved
  // no key; one it cannot pay for ends here, unrecorded.
  const auto recordable = [keyless] {
    // A null budget records every keyless connection. The budget is charged only on the three
    // keyless paths below, never for an authenticated request.
    return keyless == nullptr || keyless->take(KEYLESS_ATTEMPT_ROWS);
  };
  // The same empty value as a refused request, so the caller cannot tell a turned-away connection
  // from one that was answered.
  const std::optional<ServedImport> turned_away;
  ExchangeTrail trail(store_, hooks_);
  const ServedConnection served{*this, trail, hooks_, connection.get()};
  // Made for every connection before the read, so the shared counter advances even when the
  // request's own nonce is used.
  const std::string preauth_nonce = new_preauth_nonce();
  auto frame = metered_read_frame(served.stream, transfer_deadline());
  if (!frame) {
    // The budget is checked only after the failure is known; a turned-away connection gets no
    // reply and no record.
    if (!recordable()) return turned_away;
    return unconfirmed(observe_and_diagnose_preauth(served, preauth_nonce, frame.error().evidence,
                                                    transfer_failure_outcome(frame.error().error)));
  }
  auto request = corvane_manager_ha_lab::json::from_json<WireRequest>(frame->body);
  // A body that parses but has no token nonce is treated like an unparsable one: a
  // pre-authentication attempt with outcome Malformed.
  if (!request || !is_wire_token(request->nonce)) {
    if (!recordable()) return turned_away;
    return unconfirmed(observe_and_diagnose_preauth(served, preauth_nonce, frame->evidence,
                                                    AuditOutcome::Malformed));
  }
  // From here the attempt is keyed by the sender's own nonce; a failure to issue an ID returns
  // without any record or reply.
  auto attempt_id = trail.new_attempt_id(request->nonce);
  if (!attempt_id) return std::unexpected(attempt_id.error());
  InboundAttempt attempt{*attempt_id, request->nonce, request_claims(*request), frame->evidence};
  auto peer = authenticate_request(*this, *request);
  if (!peer) {
    if (!recordable()) return turned_away;
    // Authentication failures are keyless too and draw on the same budget.
    return unconfirmed(reject_unauthenticated(served, attempt, *request));
  }
  Authenticated authenticated{served, std::move(attempt), std::move(*peer), std::move(*request)};
  auto imported = serve_authenticated(authenticated);
  if (!imported) return std::unexpected(imported.error());
  // An authenticated refusal: the reply went out, but nothing was imported.
  if (!*imported) return std::optional<ServedImport>();
  // Moves the facts out of the request's snapshot; `authenticated` is not used after this.
  return ServedImport{authenticated.peer.replica_id,
                      std::move(authenticated.request.snapshot.facts), **imported};
}

}  // namespace corvane_manager_network_lab
