// Node::sync_to: one outbound exchange of a node, from the recorded intent
// to the verified reply and the terminal audit event.

#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "audit_event.h"
#include "authentication.h"
#include "connect.h"
#include "durable/audit_policy.h"
#include "durable/audit_record.h"
#include "durable/receipt.h"
#include "durable/request.h"
#include "exchange_trail.h"
#include "frame.h"
#include "json_enum.h"
#include "json_record.h"
#include "lib/node.h"
#include "sha256.h"
#include "wire_token.h"

namespace corvane_manager_network_lab {

namespace durable = corvane_manager_ha_lab::durable;
using durable::AuditOutcome;
using durable::AuditPhase;
using durable::RefusalReason;

namespace {

// The identities every event of one outbound attempt carries.
struct OutboundAttempt {
  std::string attempt_id;
  std::string nonce;
  std::string peer_id;
  std::string operation_id;
};

// How an outbound attempt ended, as its terminal audit event records it.
struct OutboundEnding {
  FrameEvidence request;
  FrameEvidence reply;
  AuditOutcome outcome = AuditOutcome::Unavailable;
  std::optional<RefusalReason> reason;
  // The peer's receipt, as its verified reply named it.
  std::optional<durable::ReceiptReference> remote_receipt;
  bool replayed = false;
};

Deadline transfer_deadline() { return Clock::now() + FRAME_TRANSFER_TIME; }

// An exported snapshot, signed and encoded for `peer`.
struct PreparedRequest {
  durable::Snapshot snapshot;
  std::string body;
  std::string sha256;

  // The request as intended before anything is sent: its announced length
  // and digest, no byte transferred.
  FrameEvidence intent() const { return FrameEvidence{0, body.size(), sha256}; }
};

[[nodiscard]] std::expected<durable::Snapshot, Error> export_snapshot(durable::Store& store) {
  auto exported = store.execute(durable::Request{durable::Request::Export{}});
  if (!exported) return std::unexpected(Error::durable(exported.error()));
  auto* snapshot = std::get_if<durable::Response::Snapshot>(&exported->value);
  if (snapshot == nullptr) {
    return std::unexpected(
        Error::refused("durable manager returned an unexpected export response"));
  }
  return std::move(snapshot->snapshot);
}

[[nodiscard]] std::expected<PreparedRequest, Error> prepare_request(const Node& node,
                                                                    const Peer& peer,
                                                                    std::string_view operation_id,
                                                                    std::string_view nonce,
                                                                    durable::Snapshot snapshot) {
  WireRequest request;
  request.protocol = PROTOCOL;
  request.source_replica_id = node.replica_id();
  request.destination_replica_id = peer.replica_id;
  request.operation_id = operation_id;
  request.nonce = nonce;
  request.snapshot = std::move(snapshot);
  auto code = mac(peer.shared_key_hex, request);
  if (!code) return std::unexpected(code.error());
  request.mac_hex = std::move(*code);
  auto body = encode(request);
  if (!body) return std::unexpected(body.error());
  std::string digest = sha256(*body);
  return PreparedRequest{std::move(request.snapshot), std::move(*body), std::move(digest)};
}

// An ending without a verified reply: no reason, no remote receipt.
OutboundEnding unverified_ending(FrameEvidence request, FrameEvidence reply, AuditOutcome outcome) {
  OutboundEnding ending;
  ending.request = std::move(request);
  ending.reply = std::move(reply);
  ending.outcome = outcome;
  return ending;
}

Error remote_refusal(RefusalReason reason) {
  return Error{ErrorCategory::Refused, ErrorSource::AuthenticatedRemoteRefusal,
               "authenticated remote refusal: " +
                   std::string(corvane_manager_ha_lab::json::enum_text(reason))};
}

// What a diagnostic reply makes of the attempt: the peer's own word when
// the addressed peer sent it, otherwise a protocol fault.
Error diagnostic_error(const DiagnosticReply& diagnostic, std::string_view peer_id) {
  if (diagnostic.server_replica_id != peer_id) {
    return Error::malformed("diagnostic claims a different server identity");
  }
  return Error{diagnostic.category, ErrorSource::UnauthenticatedRemoteDiagnostic,
               diagnostic.detail};
}

// Whether `reply` is a signed confirmation of exactly this request, from
// `peer`, naming the receipt its store must have written and counts that
// fit the `facts_sent`.
[[nodiscard]] std::expected<void, Error> verify_peer_reply(
    const Node& node, const Peer& peer, std::string_view operation_id, std::string_view nonce,
    std::string_view request_sha256, std::uint64_t facts_sent, const WireReply& reply) {
  const ReplyBinding expected{peer.replica_id, node.replica_id(), std::string(operation_id),
                              std::string(nonce), std::string(request_sha256)};
  if (const auto* imported = std::get_if<ImportedReply>(&reply.value)) {
    if (static_cast<const ReplyBinding&>(*imported) != expected) {
      return std::unexpected(Error::malformed("reply identity or replay binding mismatch"));
    }
    if (auto ok = corvane_manager_network_lab::verify_reply(reply, peer.shared_key_hex); !ok) {
      return ok;
    }
    auto topology = node.manager().topology();
    if (!topology) return std::unexpected(Error::refused(topology.error()));
    auto receipt_id =
        durable::authenticated_import_receipt_id(*topology, node.replica_id(), operation_id);
    if (!receipt_id) return std::unexpected(Error::durable(receipt_id.error()));
    if (imported->receipt_operation_id != *receipt_id ||
        !durable::is_hex_digest(imported->receipt_sha256) || imported->inserted > facts_sent ||
        imported->inserted > imported->history_len) {
      return std::unexpected(Error::malformed("reply receipt or count binding mismatch"));
    }
    return {};
  }
  if (const auto* refused = std::get_if<RefusedReply>(&reply.value)) {
    if (auto ok = corvane_manager_network_lab::verify_reply(reply, peer.shared_key_hex); !ok) {
      return ok;
    }
    if (static_cast<const ReplyBinding&>(*refused) != expected ||
        !durable::is_peer_request_refusal(refused->reason)) {
      return std::unexpected(Error::malformed("refusal binding mismatch"));
    }
    return {};
  }
  return std::unexpected(
      Error::refused("diagnostic cannot authenticate a successful import reply"));
}

// Writes the terminal event of an outbound attempt and returns `result`
// unchanged, or, when that write fails, an uncertain-result error.
[[nodiscard]] std::expected<ImportResult, Error> finish_outbound(
    ExchangeTrail& trail, const OutboundAttempt& attempt, const OutboundEnding& ending,
    std::expected<ImportResult, Error> result) {
  // Only an ending the peer's verified reply decided names the peer as
  // authenticated.
  const bool authenticated = durable::outcome_policy(ending.outcome).authenticated;
  auto event =
      audit_event(attempt.attempt_id, attempt.nonce, AuditPhase::OutboundExchangeCompleted,
                  attempt.peer_id, authenticated ? std::optional(attempt.peer_id) : std::nullopt,
                  attempt.operation_id, ending.outcome);
  if (ending.reason) event.reason_code = *ending.reason;
  event =
      apply_reply_evidence(apply_request_evidence(std::move(event), ending.request), ending.reply);
  if (ending.remote_receipt) {
    event.remote_receipt_operation_id = ending.remote_receipt->operation_id;
    event.remote_receipt_sha256 = ending.remote_receipt->sha256;
  }
  event.replayed = ending.replayed;
  if (auto recorded = trail.record(event); !recorded) {
    return std::unexpected(Error{
        ErrorCategory::Unavailable, ErrorSource::Local,
        "outbound result is uncertain because terminal audit failed: " + recorded.error().detail});
  }
  return result;
}

// What the peer's reply makes of the attempt. Only a reply that passes
// every check of `verify_peer_reply` is believed.
[[nodiscard]] std::expected<ImportResult, Error> judge_reply(
    const Node& node, ExchangeTrail& trail, const Peer& peer, const OutboundAttempt& attempt,
    const PreparedRequest& prepared, OutboundEnding ending, const WireReply& reply) {
  const std::uint64_t facts_sent = prepared.snapshot.facts.size();
  if (const auto* diagnostic = std::get_if<DiagnosticReply>(&reply.value)) {
    ending.outcome = AuditOutcome::UnauthenticatedDiagnostic;
    return finish_outbound(trail, attempt, ending,
                           std::unexpected(diagnostic_error(*diagnostic, peer.replica_id)));
  }
  auto verified = verify_peer_reply(node, peer, attempt.operation_id, attempt.nonce,
                                    prepared.sha256, facts_sent, reply);
  if (!verified) return finish_outbound(trail, attempt, ending, std::unexpected(verified.error()));
  if (const auto* refused = std::get_if<RefusedReply>(&reply.value)) {
    ending.outcome = AuditOutcome::AuthenticatedRefusal;
    ending.reason = refused->reason;
    return finish_outbound(trail, attempt, ending,
                           std::unexpected(remote_refusal(refused->reason)));
  }
  const auto* imported = std::get_if<ImportedReply>(&reply.value);
  if (imported == nullptr) {  // a reply kind judged nowhere above
    return finish_outbound(trail, attempt, ending,
                           std::unexpected(Error::malformed("unexpected reply kind")));
  }
  const ImportResult result{{imported->receipt_operation_id, imported->receipt_sha256},
                            imported->inserted,
                            imported->history_len,
                            imported->replayed};
  ending.outcome = AuditOutcome::Accepted;
  ending.remote_receipt = result.receipt;
  ending.replayed = result.replayed;
  return finish_outbound(trail, attempt, ending, result);
}

// Sends the recorded request and reads the reply over a connection of its
// own, closed before this returns on every path.
[[nodiscard]] std::expected<ImportResult, Error> exchange(const Node& node, ExchangeTrail& trail,
                                                          const Peer& peer,
                                                          const OutboundAttempt& attempt,
                                                          const PreparedRequest& prepared) {
  auto connection = connect(peer.endpoint);
  if (!connection) {
    return finish_outbound(trail, attempt,
                           unverified_ending(prepared.intent(), {}, AuditOutcome::Unavailable),
                           std::unexpected(connection.error()));
  }
  auto written = metered_write_frame(connection->get(), prepared.body, transfer_deadline());
  if (!written) {
    return finish_outbound(
        trail, attempt, unverified_ending(written.error().evidence, {}, AuditOutcome::Unavailable),
        std::unexpected(written.error().error));
  }
  auto frame = metered_read_frame(connection->get(), transfer_deadline());
  if (!frame) {
    const TransferFailure& failure = frame.error();
    const AuditOutcome outcome = transfer_failure_outcome(failure.error);
    // Nothing came back: the peer may or may not have imported, so the
    // attempt stays open in the trail.
    if (failure.evidence.frame_bytes == 0 && outcome == AuditOutcome::Unavailable) {
      return std::unexpected(failure.error);
    }
    return finish_outbound(trail, attempt, unverified_ending(*written, failure.evidence, outcome),
                           std::unexpected(failure.error));
  }
  const OutboundEnding ending =
      unverified_ending(*written, frame->evidence, AuditOutcome::Malformed);
  auto reply = decode(frame->body);
  if (!reply) return finish_outbound(trail, attempt, ending, std::unexpected(reply.error()));
  return judge_reply(node, trail, peer, attempt, prepared, ending, *reply);
}

}  // namespace

std::expected<ImportResult, Error> Node::sync_to(std::string_view peer_id,
                                                 std::string_view operation_id,
                                                 std::string_view nonce) {
  auto snapshot = export_snapshot(store_);
  if (!snapshot) return std::unexpected(snapshot.error());
  return push_to(peer_id, operation_id, nonce, std::move(*snapshot));
}

std::expected<ImportResult, Error> Node::push_to(std::string_view peer_id,
                                                 std::string_view operation_id,
                                                 std::string_view nonce,
                                                 durable::Snapshot snapshot) {
  if (auto ok = validate_wire_token(OPERATION_ID_LABEL, operation_id); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = validate_wire_token(NONCE_LABEL, nonce); !ok) return std::unexpected(ok.error());
  auto target = peer(peer_id);
  if (!target) return std::unexpected(target.error());
  auto prepared = prepare_request(*this, *target, operation_id, nonce, std::move(snapshot));
  if (!prepared) return std::unexpected(prepared.error());

  ExchangeTrail trail(store_, hooks_);
  auto attempt_id = trail.new_attempt_id(nonce);
  if (!attempt_id) return std::unexpected(attempt_id.error());
  const OutboundAttempt attempt{*attempt_id, std::string(nonce), target->replica_id,
                                std::string(operation_id)};
  const auto intent = apply_request_evidence(
      audit_event(attempt.attempt_id, attempt.nonce, AuditPhase::OutboundRequestPrepared,
                  attempt.peer_id, attempt.peer_id, attempt.operation_id, AuditOutcome::Incomplete),
      prepared->intent());
  if (auto ok = trail.record(intent); !ok) return std::unexpected(ok.error());
  return exchange(*this, trail, *target, attempt, *prepared);
}

std::expected<std::size_t, Error> Node::facts_within_frame(
    std::string_view peer_id, const std::vector<corvane_manager_ha_lab::Fact>& facts) const {
  auto target = peer(peer_id);
  if (!target) return std::unexpected(target.error());
  // The largest envelope a request to this peer can have: identifiers of
  // the longest allowed length, a code of full length, no facts.
  WireRequest envelope;
  envelope.protocol = PROTOCOL;
  envelope.source_replica_id = replica_id_;
  envelope.destination_replica_id = target->replica_id;
  envelope.operation_id = std::string(MAX_WIRE_TOKEN_BYTES, 'o');
  envelope.nonce = std::string(MAX_WIRE_TOKEN_BYTES, 'n');
  envelope.snapshot = durable::Snapshot{manager_, replica_id_, {}};
  envelope.mac_hex = std::string(2 * std::tuple_size_v<Sha256Bytes>, '0');
  auto empty = encode(envelope);
  if (!empty) return std::unexpected(empty.error());
  // Each fact adds its own bytes and, after the first, one comma.
  std::uint64_t size = empty->size();
  std::size_t count = 0;
  for (const auto& fact : facts) {
    size += corvane_manager_ha_lab::json::to_json(fact).size() + (count == 0 ? 0 : 1);
    if (size > MAX_FRAME_BODY) break;
    ++count;
  }
  return count;
}

}  // namespace corvane_manager_network_lab
