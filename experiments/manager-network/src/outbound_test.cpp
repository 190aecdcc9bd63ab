/*
 * Tests of the outbound push, `sync_to` and `push_to`, against a peer r2 served on a loopback
 * listener from a second thread, either by r2's own node or by a scripted answer that forges
 * replies with the shared `PAIR_KEY`. Each test builds a `Group`, appends facts, opens r1, starts
 * the serving thread, makes the call, joins the thread, and only then inspects the result and both
 * replicas' audit trails grouped by attempt. The scripted answers sign their replies validly, so a
 * rejection can come only from the requester's binding, count or authentication checks.
 */
#include "import_result.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "durable/receipt.h"
#include "exchange_hooks_test_support.h"
#include "exchange_test_support.h"
#include "frame.h"
#include "json_record.h"
#include "sha256.h"
#include "wire_token.h"

namespace corvane_manager_network_lab {
namespace {

using namespace testing_support;
using durable::AuditOutcome;
using durable::AuditPhase;
using durable::RefusalReason;

// The receipt r2's store files r1's push `operation_id` under, computed
// from its parts rather than through the node.
std::string r2_receipt_for(const std::string& operation_id) {
  // Only the operation ID varies; the group and the pushing replica are fixed as "lm" and "r1". So
  // r2_receipt_for("op-2") gives a well-formed receipt that belongs to a different push.
  return durable::authenticated_import_receipt_id_parts("lm", "r1", operation_id);
}

// Serves one connection on `listener` with r2's own node, on its own thread,
// running `hooks` when given.
std::thread serve_once(const Group& group, Loopback& listener, ExchangeHooks* hooks = nullptr) {
  // The lambda captures `group` and `listener` by reference, so the returned thread must be joined
  // before either is destroyed; every caller joins before leaving its scope.
  return std::thread([&group, &listener, hooks] {
    // r2's node is opened inside the thread and lives for this one connection only. Its result is
    // discarded, so the tests read r2's side through the group's trail and history instead.
    Node r2 = group.open("r2", hooks);
    static_cast<void>(r2.serve_connection(listener.accept()));
  });
}

// Accepts one connection, reads the request frame and sends back what
// `answer` makes of the request and its body digest; then closes.
std::thread answer_once(Loopback& listener,
                        std::function<std::string(const WireRequest&, const std::string&)> answer) {
  return std::thread([&listener, answer = std::move(answer)] {
    UniqueFd connection = listener.accept();
    // The five second deadline bounds the wait for the request. An ASSERT failure here only
    // returns from the lambda, so the connection closes without a reply and the requester's call
    // fails on its own.
    auto frame = metered_read_frame(connection.get(), Clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(frame);
    auto request = corvane_manager_ha_lab::json::from_json<WireRequest>(frame->body);
    ASSERT_TRUE(request);
    // The digest of the request body, as the frame reader measured it, is what a scripted reply
    // echoes as its `request_sha256` binding.
    send_all(connection.get(), answer(*request, *frame->evidence.sha256));
  });
}

// Builds the confirmation r2 could send for a first import. The binding echoes the request,
// `inserted` equals the facts sent, and `history_len` is one more: one fact sent gives inserted 1
// and history_len 2, which still passes the count checks. The receipt digest is a fixed lowercase
// hex string of 64 characters.
ImportedReply confirmation_of(const WireRequest& request, const std::string& request_sha256) {
  ImportedReply reply;
  // Assigning through the base reference overwrites only the inherited binding members and leaves
  // the reply's own fields at their defaults until the lines below set them.
  static_cast<ReplyBinding&>(reply) =
      ReplyBinding{"r2", "r1", request.operation_id, request.nonce, request_sha256};
  reply.inserted = request.snapshot.facts.size();
  reply.history_len = request.snapshot.facts.size() + 1;
  reply.receipt_operation_id = r2_receipt_for(request.operation_id);
  reply.receipt_sha256 = std::string(64, 'e');
  return reply;
}

// A refusal carries the same binding as a confirmation plus the reason, and no counts or receipt.
RefusedReply refusal_of(const WireRequest& request, const std::string& request_sha256,
                        RefusalReason reason) {
  RefusedReply reply;
  static_cast<ReplyBinding&>(reply) =
      ReplyBinding{"r2", "r1", request.operation_id, request.nonce, request_sha256};
  reply.reason = reason;
  return reply;
}

// Signs with the pair key and frames the encoding. `value()` throws if signing or encoding fails,
// which would end the answering thread rather than send a frame.
std::string signed_frame(WireReply reply) {
  return framed(encode(sign_reply(std::move(reply), PAIR_KEY).value()).value());
}

// Expects exactly one attempt in r1's trail. On zero attempts it returns an empty list, so the
// caller's size or phase assertion fails instead of dereferencing a missing entry.
std::vector<durable::ExchangeAuditEvent> only_attempt(const Group& group) {
  auto attempts = by_attempt(group.trail("r1"));
  EXPECT_EQ(attempts.size(), 1u);
  return attempts.empty() ? std::vector<durable::ExchangeAuditEvent>{} : attempts.begin()->second;
}

// Two facts pushed to an empty peer give inserted 2 and history_len 2. The repeat uses the same
// operation ID with a fresh nonce and must be marked replayed and name the same receipt.
TEST(SyncTo, APushIsImportedAndAnUnchangedRepeatReplaysTheSameReceipt) {
  Loopback r2_listener;
  Group group(r2_listener.address());
  group.append("r1", "obs-1", "open");
  group.append("r1", "obs-2", "closed");
  Node r1 = group.open("r1");

  auto server = serve_once(group, r2_listener);
  auto first = r1.sync_to("r2", "op-1", "n-1");
  server.join();
  ASSERT_TRUE(first) << first.error().detail;
  EXPECT_EQ(first->receipt.operation_id, r2_receipt_for("op-1"));
  EXPECT_EQ(first->inserted, 2u);
  EXPECT_EQ(first->history_len, 2u);
  EXPECT_FALSE(first->replayed);
  EXPECT_EQ(group.history_len("r2"), 2u);

  server = serve_once(group, r2_listener);
  auto again = r1.sync_to("r2", "op-1", "n-2");
  server.join();
  ASSERT_TRUE(again) << again.error().detail;
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->receipt, first->receipt);

  // Both attempts, the import and the replay, log the same two phases with an accepted terminal
  // event.
  for (const auto& [id, events] : by_attempt(group.trail("r1"))) {
    ASSERT_EQ(phases(events),
              (std::vector<PhaseOutcome>{
                  {AuditPhase::OutboundRequestPrepared, AuditOutcome::Incomplete},
                  {AuditPhase::OutboundExchangeCompleted, AuditOutcome::Accepted}}));
    const auto& completed = events[1];
    EXPECT_EQ(completed.authenticated_peer_id, "r2");
    EXPECT_EQ(completed.remote_receipt_operation_id, first->receipt.operation_id);
    EXPECT_EQ(completed.remote_receipt_sha256, first->receipt.sha256);
    // The frame size is the announced body size plus 4, the length prefix in front of the body.
    // The request digest must match the one already logged when the request was prepared.
    EXPECT_EQ(completed.request_frame_bytes, *completed.request_announced_body_bytes + 4);
    EXPECT_EQ(completed.request_sha256, events[0].request_sha256);
    EXPECT_EQ(completed.reply_frame_bytes, *completed.reply_announced_body_bytes + 4);
    EXPECT_TRUE(completed.reply_sha256);
  }
  const std::vector<PhaseOutcome> imported = {
      {AuditPhase::InboundRequestObserved, AuditOutcome::Accepted},
      {AuditPhase::InboundImportCommitted, AuditOutcome::Accepted},
      {AuditPhase::InboundReplyPrepared, AuditOutcome::Incomplete},
      {AuditPhase::InboundReplyWriteObserved, AuditOutcome::Accepted}};
  // The replay also records an import-committed phase on r2, because every attempt there is held
  // to the same four phases.
  for (const auto& [id, events] : by_attempt(group.trail("r2"))) {
    EXPECT_EQ(phases(events), imported);
  }
}

// The first push of op-1 carries an empty history, so r2 still holds 0 facts. The second push
// reuses op-1 with one new fact, and the peer refuses it with a signed reply.
TEST(SyncTo, AChangedHistoryUnderAUsedOperationIsRefusedBySignature) {
  Loopback r2_listener;
  Group group(r2_listener.address());
  Node r1 = group.open("r1");
  auto server = serve_once(group, r2_listener);
  ASSERT_TRUE(r1.sync_to("r2", "op-1", "n-1"));
  server.join();

  group.append("r1", "obs-1", "open");
  server = serve_once(group, r2_listener);
  auto reused = r1.sync_to("r2", "op-1", "n-2");
  server.join();
  EXPECT_EQ(reused,
            std::unexpected(Error{ErrorCategory::Refused, ErrorSource::AuthenticatedRemoteRefusal,
                                  "authenticated remote refusal: operation_id_reused"}));
  // The refused push imports nothing, so r2's history stays at 0.
  EXPECT_EQ(group.history_len("r2"), 0u);
  const auto trail = group.trail("r1");
  const auto refused = std::ranges::find_if(
      trail, [](const auto& e) { return e.outcome == AuditOutcome::AuthenticatedRefusal; });
  ASSERT_NE(refused, trail.end());
  EXPECT_EQ(refused->reason_code, RefusalReason::OperationIdReused);
  EXPECT_EQ(refused->authenticated_peer_id, "r2");
  // A signed refusal names the authenticated peer but never a remote receipt.
  EXPECT_EQ(refused->remote_receipt_operation_id, std::nullopt);
}

// Replies the requester must not believe, and the diagnostics it may only
// report: each ends the attempt with the exact error and a terminal event
// carrying the outcome, never a remote receipt.
TEST(SyncTo, RepliesAreBelievedOnlyWhenSignedAndBoundToTheRequest) {
  using Answer = std::function<std::string(const WireRequest&, const std::string&)>;
  // Each factory wraps a valid confirmation and applies one change before signing, so the
  // signature verifies and only the requester's checks of counts, receipt and binding can reject
  // the reply.
  auto imported = [](std::function<void(ImportedReply&)> change) -> Answer {
    return [change](const WireRequest& request, const std::string& sha) {
      ImportedReply reply = confirmation_of(request, sha);
      change(reply);
      return signed_frame(WireReply{reply});
    };
  };
  auto refused = [](RefusalReason reason, std::function<void(RefusedReply&)> change) -> Answer {
    return [reason, change](const WireRequest& request, const std::string& sha) {
      RefusedReply reply = refusal_of(request, sha, reason);
      change(reply);
      return signed_frame(WireReply{reply});
    };
  };
  // A diagnostic is framed unsigned and claims `server` as its origin. The requester can report it
  // but must not take it as r2's decision.
  auto diagnostic = [](std::string server) -> Answer {
    return [server](const WireRequest&, const std::string&) {
      return framed(encode(WireReply{DiagnosticReply{server, ErrorCategory::Malformed,
                                                     "invalid network request"}})
                        .value());
    };
  };
  // The three expected messages match three groups of checks: the receipt and counts of a
  // confirmation, its identity and replay binding, and the binding of a refusal.
  const Error counts = Error::malformed("reply receipt or count binding mismatch");
  const Error binding = Error::malformed("reply identity or replay binding mismatch");
  const Error refusal_binding = Error::malformed("refusal binding mismatch");
  struct Case {
    std::string name;
    Answer answer;
    Error error;
    AuditOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"another receipt identity",
       imported([](auto& r) { r.receipt_operation_id = r2_receipt_for("op-2"); }), counts,
       AuditOutcome::Malformed},
      {"more inserted than sent", imported([](auto& r) { r.inserted += 1; }), counts,
       AuditOutcome::Malformed},
      {"more inserted than held", imported([](auto& r) { r.history_len = 0; }), counts,
       AuditOutcome::Malformed},
      {"uppercase receipt digest",
       imported([](auto& r) { r.receipt_sha256 = std::string(64, 'E'); }), counts,
       AuditOutcome::Malformed},
      {"another nonce", imported([](auto& r) { r.nonce = "n-other"; }), binding,
       AuditOutcome::Malformed},
      {"another request digest", imported([](auto& r) { r.request_sha256 = std::string(64, '0'); }),
       binding, AuditOutcome::Malformed},
      {"from another replica", imported([](auto& r) { r.source_replica_id = "r3"; }), binding,
       AuditOutcome::Malformed},
      {"altered after signing",
       [](const WireRequest& request, const std::string& sha) {
         // The reply is changed after signing, so its MAC no longer matches, and the error is the
         // authentication failure rather than a binding mismatch.
         auto reply = sign_reply(WireReply{confirmation_of(request, sha)}, PAIR_KEY).value();
         std::get<ImportedReply>(reply.value).replayed = true;
         return framed(encode(reply).value());
       },
       Error::malformed("reply authentication failed"), AuditOutcome::Malformed},
      {"refused for a store reason", refused(RefusalReason::UnsafeStore, [](auto&) {}),
       refusal_binding, AuditOutcome::Malformed},
      {"refusal of another nonce",
       refused(RefusalReason::InvalidRequest, [](auto& r) { r.nonce = "x"; }), refusal_binding,
       AuditOutcome::Malformed},
      {"signed refusal", refused(RefusalReason::PolicyViolation, [](auto&) {}),
       Error{ErrorCategory::Refused, ErrorSource::AuthenticatedRemoteRefusal,
             "authenticated remote refusal: policy_violation"},
       AuditOutcome::AuthenticatedRefusal},
      {"diagnostic of the peer", diagnostic("r2"),
       Error{ErrorCategory::Malformed, ErrorSource::UnauthenticatedRemoteDiagnostic,
             "invalid network request"},
       AuditOutcome::UnauthenticatedDiagnostic},
      {"diagnostic of another server", diagnostic("r3"),
       Error::malformed("diagnostic claims a different server identity"),
       AuditOutcome::UnauthenticatedDiagnostic},
      {"not a reply", [](const WireRequest&, const std::string&) { return framed("{}"); },
       Error::malformed("invalid network message"), AuditOutcome::Malformed},
      {"truncated frame",
       [](const WireRequest&, const std::string&) { return framed("{}").substr(0, 5); },
       Error::malformed("truncated frame"), AuditOutcome::Malformed},
  };
  // Each case gets its own listener and group, so trails and histories never carry over from one
  // case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback r2_listener;
    Group group(r2_listener.address());
    group.append("r1", "obs-1", "open");
    Node r1 = group.open("r1");
    auto server = answer_once(r2_listener, c.answer);
    EXPECT_EQ(r1.sync_to("r2", "op-1", "n-1"), std::unexpected(c.error));
    server.join();
    const auto events = only_attempt(group);
    ASSERT_EQ(events.size(), 2u);
    const auto& completed = events[1];
    EXPECT_EQ(completed.outcome, c.outcome);
    EXPECT_EQ(completed.remote_receipt_operation_id, std::nullopt);
    EXPECT_FALSE(completed.replayed);
    // Only the signed refusal names r2 as the authenticated peer and records a reason. Every other
    // ending leaves both the peer and the reason out.
    const bool signed_refusal = c.outcome == AuditOutcome::AuthenticatedRefusal;
    EXPECT_EQ(completed.authenticated_peer_id,
              signed_refusal ? std::optional<std::string>("r2") : std::nullopt);
    if (signed_refusal) {
      EXPECT_EQ(completed.reason_code, RefusalReason::PolicyViolation);
    }
    // `answer_once` never imports anything, so r2's history staying at 0 shows that no reply,
    // believed or not, touched the peer's store.
    EXPECT_EQ(group.history_len("r2"), 0u);
  }
}

// Nothing listens at the unused address, so connecting fails locally with "Connection refused".
TEST(SyncTo, APeerThatIsDownGetsTheIntentRecordedAsUnsent) {
  Group group(unused_loopback_address());
  Node r1 = group.open("r1");
  auto down = r1.sync_to("r2", "op-1", "n-1");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().category, ErrorCategory::Unavailable);
  EXPECT_EQ(down.error().source, ErrorSource::Local);
  EXPECT_TRUE(down.error().detail.starts_with("Connection refused")) << down.error().detail;

  const auto events = only_attempt(group);
  ASSERT_EQ(phases(events),
            (std::vector<PhaseOutcome>{
                {AuditPhase::OutboundRequestPrepared, AuditOutcome::Incomplete},
                {AuditPhase::OutboundExchangeCompleted, AuditOutcome::Unavailable}}));
  const auto& intent = events[0];
  const auto& completed = events[1];
  // The terminal event shows no bytes sent or received, yet keeps the announced size and digest of
  // the request. The request was built and logged before the connection was tried.
  EXPECT_EQ(completed.request_frame_bytes, 0u);
  ASSERT_TRUE(completed.request_announced_body_bytes);
  EXPECT_EQ(completed.request_announced_body_bytes, intent.request_announced_body_bytes);
  EXPECT_EQ(completed.request_sha256, intent.request_sha256);
  EXPECT_EQ(completed.reply_frame_bytes, 0u);
  EXPECT_EQ(completed.reply_announced_body_bytes, std::nullopt);
  EXPECT_EQ(completed.authenticated_peer_id, std::nullopt);
  // `peer_claim` keeps the peer that was asked for, while `authenticated_peer_id` stays empty
  // because no reply was verified.
  EXPECT_EQ(completed.peer_claim, "r2");
}

TEST(SyncTo, AReplyLostAfterThePeersDecisionLeavesTheRequestersAttemptOpen) {
  Loopback r2_listener;
  Group group(r2_listener.address());
  group.append("r1", "obs-1", "open");
  Node r1 = group.open("r1");
  // To the requester the peer closed without a reply: it cannot know
  // whether the import happened.
  LostReply lost;
  // The LostReply hook lets r2 import and record the import, then closes without replying.
  auto server = serve_once(group, r2_listener, &lost);
  EXPECT_EQ(r1.sync_to("r2", "op-1", "n-1"),
            std::unexpected(Error{ErrorCategory::Unavailable, ErrorSource::Local,
                                  "peer closed before sending a frame"}));
  server.join();
  // No terminal event is written, so the attempt stays open with only its prepared phase.
  EXPECT_EQ(
      phases(only_attempt(group)),
      (std::vector<PhaseOutcome>{{AuditPhase::OutboundRequestPrepared, AuditOutcome::Incomplete}}));
  // The peer committed the import and its record, then lost the reply.
  EXPECT_EQ(group.history_len("r2"), 1u);
  // r2's attempt stops after its import commit and has no reply phases.
  const auto served = by_attempt(group.trail("r2"));
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(
      phases(served.begin()->second),
      (std::vector<PhaseOutcome>{{AuditPhase::InboundRequestObserved, AuditOutcome::Accepted},
                                 {AuditPhase::InboundImportCommitted, AuditOutcome::Accepted}}));
}

TEST(SyncTo, ArgumentsAreCheckedBeforeAnythingIsExportedOrAudited) {
  Group group(unused_loopback_address());
  Node r1 = group.open("r1");
  struct Case {
    std::string peer, operation_id, nonce;
    Error error;
  };
  // Rejected in turn are a '.' and an empty ID, a ':' in the nonce, a nonce of 129 characters (one
  // over the limit), an unknown peer, and the node's own ID used as a peer.
  const std::vector<Case> cases = {
      {"r2", "op.1", "n-1", Error::malformed("operation ID must be 1-128 ASCII token characters")},
      {"r2", "", "n-1", Error::malformed("operation ID must be 1-128 ASCII token characters")},
      {"r2", "op-1", "n:1", Error::malformed("nonce must be 1-128 ASCII token characters")},
      {"r2", "op-1", std::string(129, 'n'),
       Error::malformed("nonce must be 1-128 ASCII token characters")},
      {"r3", "op-1", "n-1", Error::refused("peer is not configured")},
      {"r1", "op-1", "n-1", Error::refused("peer is not configured")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r1.sync_to(c.peer, c.operation_id, c.nonce), std::unexpected(c.error))
        << c.peer << " " << c.operation_id << " " << c.nonce;
  }
  // An empty trail after all six cases shows that each check runs before the intent is logged.
  EXPECT_TRUE(group.trail("r1").empty());
}

TEST(SyncTo, AFailedAuditWriteEndsTheAttemptAsUncertainOrUnsent) {
  Loopback r2_listener;
  Group group(r2_listener.address());
  FailingAudit faults;
  Node r1 = group.open("r1", &faults);
  // The first failure is armed on the intent write, so the attempt fails before anything is
  // logged.
  faults.fail_next(AuditPhase::OutboundRequestPrepared);
  EXPECT_EQ(r1.sync_to("r2", "op-1", "n-1"),
            std::unexpected(Error{ErrorCategory::Unavailable, ErrorSource::Local,
                                  "storage: injected network audit failure"}));
  // The armed fault is used up by that one write.
  EXPECT_FALSE(faults.armed());
  EXPECT_TRUE(group.trail("r1").empty());

  // The peer's answer arrives, but without its terminal event the result
  // cannot be vouched for.
  faults.fail_next(AuditPhase::OutboundExchangeCompleted);
  auto server = serve_once(group, r2_listener);
  EXPECT_EQ(r1.sync_to("r2", "op-1", "n-2"),
            std::unexpected(Error{ErrorCategory::Unavailable, ErrorSource::Local,
                                  "outbound result is uncertain because terminal audit failed: "
                                  "storage: injected network audit failure"}));
  server.join();
  // The trail keeps the intent of the second attempt only; the first left nothing.
  EXPECT_EQ(
      phases(only_attempt(group)),
      (std::vector<PhaseOutcome>{{AuditPhase::OutboundRequestPrepared, AuditOutcome::Incomplete}}));
}

// A push of part of the history: the peer imports it, and its serving side
// reports who pushed what; a refused push reports no import.
TEST(PushTo, APartOfTheHistoryIsImportedAndTheServerLearnsWhatThePusherHolds) {
  Loopback r2_listener;
  Group group(r2_listener.address());
  for (const char* id : {"obs-1", "obs-2", "obs-3"}) group.append("r1", id, id);
  Node r1 = group.open("r1");
  durable::Snapshot part = group.snapshot("r1");
  // Erasing the first two of three facts leaves only obs-3, so r2 ends with inserted 1 and
  // history_len 1.
  part.facts.erase(part.facts.begin(), part.facts.begin() + 2);
  // The sent facts are copied here because `part` is changed and pushed again below.
  const std::vector<corvane_manager_ha_lab::Fact> sent = part.facts;

  std::expected<std::optional<ServedImport>, Error> served;
  // The thread stores r2's result in `served` by reference, and each call to `serve` overwrites
  // it, so it is read only after `join`.
  auto serve = [&] {
    return std::thread([&] {
      Node r2 = group.open("r2");
      served = r2.serve_connection(r2_listener.accept());
    });
  };
  auto server = serve();
  auto pushed = r1.push_to("r2", "op-1", "n-1", part);
  server.join();
  ASSERT_TRUE(pushed) << pushed.error().detail;
  EXPECT_EQ(pushed->inserted, 1u);
  EXPECT_EQ(pushed->history_len, 1u);
  ASSERT_TRUE(served && *served);
  // The served import must name the pushing replica, the facts received in order, and the same
  // result the requester got back.
  EXPECT_EQ(**served, (ServedImport{"r1", sent, *pushed}));

  // A snapshot that names another exporter is refused: nothing imported.
  part.replica_id = "r2";
  server = serve();
  EXPECT_FALSE(r1.push_to("r2", "op-2", "n-2", part));
  server.join();
  ASSERT_TRUE(served);
  // `served` holds a value with no import inside: r2 served the connection without error but
  // imported nothing.
  EXPECT_FALSE(*served);
  EXPECT_EQ(group.history_len("r2"), 1u);
}

// The count of facts that fit one frame is exact: a request with that many
// facts and identifiers of the longest length fits, one more does not.
TEST(PushTo, FactsWithinFrameIsTheLargestCountThatFits) {
  Group group(unused_loopback_address());
  group.append("r1", "obs-1", std::string(300, 'v'));
  Node r1 = group.open("r1");
  const durable::Snapshot exported = group.snapshot("r1");
  std::vector<corvane_manager_ha_lab::Fact> facts;
  // 3000 copies of one fact with a 300-byte value, each given its own sequence number and event
  // ID, are more than one frame can carry.
  for (std::uint64_t k = 1; k <= 3000; ++k) {
    corvane_manager_ha_lab::Fact fact = exported.facts.front();
    fact.producer_sequence = k;
    fact.event_id = corvane_manager_ha_lab::event_id("r1", k);
    facts.push_back(std::move(fact));
  }
  // The body a request with `count` facts would have, whether or not a
  // frame may carry it.
  auto request_bytes = [&](std::size_t count) {
    WireRequest request;
    request.protocol = PROTOCOL;
    request.source_replica_id = "r1";
    request.destination_replica_id = "r2";
    request.operation_id = std::string(MAX_WIRE_TOKEN_BYTES, 'o');
    request.nonce = std::string(MAX_WIRE_TOKEN_BYTES, 'n');
    request.snapshot =
        durable::Snapshot{exported.configuration, "r1", {facts.begin(), facts.begin() + count}};
    request.mac_hex = std::string(64, '0');
    return corvane_manager_ha_lab::json::to_json(request).size();
  };
  // The fitting count must lie strictly between 0 and 3000. The request with that many facts must
  // fit in a frame body, one more fact must not, and the fitting request must come within 1000
  // bytes of the limit.
  const std::size_t fitting = r1.facts_within_frame("r2", facts).value();
  ASSERT_GT(fitting, 0u);
  ASSERT_LT(fitting, facts.size());
  EXPECT_LE(request_bytes(fitting), MAX_FRAME_BODY);
  EXPECT_GT(request_bytes(fitting + 1), MAX_FRAME_BODY);
  EXPECT_GT(request_bytes(fitting), MAX_FRAME_BODY - 1000);

  // No facts gives a count of 0 rather than an error. An unknown peer is refused with the same
  // error that `sync_to` uses.
  EXPECT_EQ(r1.facts_within_frame("r2", {}), 0u);
  EXPECT_EQ(r1.facts_within_frame("r3", facts),
            std::unexpected(Error::refused("peer is not configured")));
}

}  // namespace
}  // namespace corvane_manager_network_lab
