// A real daemon serving its peer port, spoken to with bytes the test sends
// itself: the fixed diagnostics for everything unauthenticated, signed
// replies for authenticated requests, and the audit trail each leaves.
#include <map>

#include "authentication.h"
#include "durable/audit_record.h"
#include "durable/receipt.h"
#include "durable/request.h"
#include "durable/store.h"
#include "exchange_test_support.h"
#include "group_fixture.h"
#include "sha256.h"
#include "wire.h"

namespace corvane_tests {
namespace {

namespace durable = corvane_manager_ha_lab::durable;
namespace net = corvane_manager_network_lab;
using durable::AuditOutcome;
using durable::AuditPhase;
using durable::RefusalReason;
using net::testing_support::framed;

// The body r2 writes when the connection's sending side closes before any request arrives. Answers
// are compared byte for byte after framing, so this text must match the daemon's exactly.
const std::string UNAVAILABLE_DIAGNOSTIC =
    R"({"result":"diagnostic","server_replica_id":"r2","category":"unavailable",)"
    R"("detail":"bounded transport unavailable"})";
// A single body answers every request that fails before authentication: bytes that are not JSON, a
// wrong key, a source that is no peer, or another destination. The answer alone never tells which
// check failed; only the audit trail does.
const std::string MALFORMED_DIAGNOSTIC =
    R"({"result":"diagnostic","server_replica_id":"r2","category":"malformed",)"
    R"("detail":"invalid network request"})";

using Trail = std::map<std::string, std::vector<durable::ExchangeAuditEvent>>;

// The inbound attempts of an inspection, each in phase order.
Trail inbound_attempts(const json::Value& inspection) {
  // Groups the inspection's inbound events by attempt_id. Outbound events from r2's own pushes are
  // dropped.
  Trail attempts;
  for (auto& event : audit_events(inspection)) {
    if (event.direction == durable::AuditDirection::Inbound) {
      attempts[event.attempt_id].push_back(std::move(event));
    }
  }
  for (auto& [id, events] : attempts) {
    // Sorts by the numeric value of AuditPhase. events.front() is the observation only if
    // InboundRequestObserved has the lowest value among an attempt's phases.
    std::ranges::sort(events, {}, &durable::ExchangeAuditEvent::phase);
  }
  return attempts;
}

// The one attempt of `trail` whose observation satisfies `match`.
std::vector<durable::ExchangeAuditEvent> attempt_where(
    const Trail& trail, const std::function<bool(const durable::ExchangeAuditEvent&)>& match) {
  std::vector<durable::ExchangeAuditEvent> found;
  for (const auto& [id, events] : trail) {
    // An attempt counts only when its first event is the observation, and `match` sees only that
    // event. On several matches the test fails and the last one is kept. With none, the result is
    // empty, which the callers' sequence comparisons catch.
    if (!events.empty() && events.front().phase == AuditPhase::InboundRequestObserved &&
        match(events.front())) {
      EXPECT_TRUE(found.empty()) << "more than one attempt matches";
      found = events;
    }
  }
  return found;
}

// Reduces events to (phase, outcome) pairs, so a whole attempt can be compared with one EXPECT_EQ.
std::vector<std::pair<AuditPhase, AuditOutcome>> phases(
    const std::vector<durable::ExchangeAuditEvent>& events) {
  std::vector<std::pair<AuditPhase, AuditOutcome>> out;
  for (const auto& event : events) out.emplace_back(event.phase, event.outcome);
  return out;
}

// The daemon r2 of a three-replica group, and the test playing r1 with a
// store of its own.
class Serving : public Group {
 protected:
  // Only r2 runs a daemon. The test plays r1 with a store in its own temporary directory, opened
  // with the manager configuration parsed from manager_json(). A failed open ends SetUp with
  // r1_store_ left empty.
  void SetUp() override {
    configure(3);
    start("r2");
    manager_ = json::from_json<durable::Configuration>(manager_json()).value();
    auto store = durable::Store::open(r1_dir_.path() + "/r1.sqlite3", manager_, "r1");
    ASSERT_TRUE(store) << store.error().text();
    r1_store_.emplace(std::move(*store));
  }

  // The key r1 and r2 share. It signs requests here and verifies r2's replies.
  std::string key() const { return pair_key("r1", "r2"); }

  // Each call adds one fact to r1's store, with the operation id also used as the value. Reusing
  // an id within a test would not add a second fact.
  void observe(const std::string& operation_id) {
    ASSERT_TRUE(r1_store_->execute(durable::Request{durable::Request::Observe{
        operation_id, "site/r1", "door", std::nullopt, false, operation_id}}));
  }

  // Exports r1's whole current history. It throws if the export fails or the response holds
  // another variant.
  durable::Snapshot snapshot() {
    auto exported = r1_store_->execute(durable::Request{durable::Request::Export{}});
    return std::get<durable::Response::Snapshot>(exported.value().value).snapshot;
  }

  // The MAC is computed over the filled request before encoding, so every field must be set before
  // the mac line. Signing with a key other than key() yields a request r2 cannot authenticate. The
  // result is the unframed body; callers wrap it with framed().
  std::string request(const std::string& source, const std::string& destination,
                      const std::string& operation_id, const std::string& nonce,
                      durable::Snapshot snapshot, const std::string& key) {
    net::WireRequest request;
    request.protocol = net::PROTOCOL;
    request.source_replica_id = source;
    request.destination_replica_id = destination;
    request.operation_id = operation_id;
    request.nonce = nonce;
    request.snapshot = std::move(snapshot);
    request.mac_hex = net::mac(key, request).value();
    return net::encode(request).value();
  }

  // Sends `bytes` to r2's peer port, ends the sending side and returns
  // everything r2 answered before closing.
  std::string exchange(const std::string& bytes) {
    // A failed connect returns a marker that no expected answer equals, so the comparison fails
    // instead of the test crashing.
    auto connection = connect_tcp(replica("r2").port);
    if (!connection) return "<connect failed>";
    EXPECT_TRUE(send_all(connection->get(), bytes));
    ::shutdown(connection->get(), SHUT_WR);
    return read_to_end(connection->get());
  }

  // A signed reply to `body`, checked for r2's code and its binding.
  net::WireReply signed_reply(const std::string& answer, const std::string& body,
                              const std::string& nonce) {
    // The answer is framed: a 4-byte length prefix, then the body. An answer shorter than 4 bytes
    // is decoded as an empty string, which fails decoding.
    EXPECT_GE(answer.size(), 4u);
    auto reply = net::decode(answer.size() < 4 ? "" : answer.substr(4));
    EXPECT_TRUE(reply) << answer;
    if (!reply) return {};
    // The visit checks the binding. Only signed replies carry request_sha256, and such a reply
    // must come from r2, be addressed to r1, echo the nonce and hash the exact unframed body sent.
    EXPECT_TRUE(net::verify_reply(*reply, key()));
    std::visit(
        [&](const auto& variant) {
          if constexpr (requires { variant.request_sha256; }) {
            EXPECT_EQ(variant.source_replica_id, "r2");
            EXPECT_EQ(variant.destination_replica_id, "r1");
            EXPECT_EQ(variant.nonce, nonce);
            EXPECT_EQ(variant.request_sha256, net::sha256(body));
          } else {
            ADD_FAILURE() << "diagnostic instead of a signed reply: " << answer;
          }
        },
        reply->value);
    // The reply is returned even after a failed check, so a caller's std::get on the wrong variant
    // still fails loudly.
    return *reply;
  }

  TempDir r1_dir_;
  durable::Configuration manager_;
  std::optional<durable::Store> r1_store_;
};

TEST_F(Serving, UnauthenticatedRequestsGetOnlyTheFixedDiagnostic) {
  observe("obs-1");
  // A key r2 does not share with r1, so the MAC of a request signed with it does not verify.
  const std::string wrong_key(64, '7');
  // `observation` finds the case's attempt in r2's trail. `peer_claim` is the source r2 records
  // from the request before authenticating; it is empty when no request could be parsed.
  struct Case {
    std::string name;
    std::string bytes;
    std::string answer;
    AuditOutcome outcome;
    std::function<bool(const durable::ExchangeAuditEvent&)> observation;
    std::optional<std::string> peer_claim;
  };
  auto nonce_is = [](std::string nonce) {
    return [nonce](const durable::ExchangeAuditEvent& e) { return e.wire_nonce == nonce; };
  };
  // The first two cases carry no nonce, so they are found another way: by outcome, or by the
  // announced length ("not json" announces 8 bytes). The non-peer case is audited as
  // UnauthenticatedDiagnostic while the others are Malformed, yet all four get the same body.
  const std::vector<Case> cases = {
      {"closed at once", "", framed(UNAVAILABLE_DIAGNOSTIC), AuditOutcome::Unavailable,
       [](const auto& e) { return e.outcome == AuditOutcome::Unavailable; }, std::nullopt},
      {"not JSON", framed("not json"), framed(MALFORMED_DIAGNOSTIC), AuditOutcome::Malformed,
       [](const auto& e) { return e.request_announced_body_bytes == 8u; }, std::nullopt},
      {"a configured peer with another key",
       framed(request("r1", "r2", "op-1", "n-key", snapshot(), wrong_key)),
       framed(MALFORMED_DIAGNOSTIC), AuditOutcome::Malformed, nonce_is("n-key"), "r1"},
      {"a replica that is no peer", framed(request("r9", "r2", "op-1", "n-r9", snapshot(), key())),
       framed(MALFORMED_DIAGNOSTIC), AuditOutcome::UnauthenticatedDiagnostic, nonce_is("n-r9"),
       "r9"},
      {"another destination", framed(request("r1", "r3", "op-1", "n-dest", snapshot(), key())),
       framed(MALFORMED_DIAGNOSTIC), AuditOutcome::Malformed, nonce_is("n-dest"), "r1"},
  };
  // Each exchange opens a new connection. All five finish before r2 is inspected, so the trail
  // holds every attempt.
  for (const Case& c : cases) EXPECT_EQ(exchange(c.bytes), c.answer) << c.name;

  const Trail trail = inbound_attempts(inspect("r2"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = attempt_where(trail, c.observation);
    ASSERT_EQ(phases(events), (std::vector<std::pair<AuditPhase, AuditOutcome>>{
                                  {AuditPhase::InboundRequestObserved, c.outcome},
                                  {AuditPhase::InboundDiagnosticReplyWritten, c.outcome}}));
    const auto& observed = events[0];
    const auto& written = events[1];
    EXPECT_EQ(observed.peer_claim, c.peer_claim);
    EXPECT_EQ(observed.authenticated_peer_id, std::nullopt);
    // Frame bytes include the prefix: 12 for the "not json" case, 0 for the empty one.
    EXPECT_EQ(observed.request_frame_bytes, c.bytes.size());
    if (c.bytes.empty()) {
      EXPECT_EQ(observed.request_announced_body_bytes, std::nullopt);
      EXPECT_EQ(observed.request_sha256, std::nullopt);
    } else {
      // The hash covers the body only, without the 4-byte prefix.
      EXPECT_EQ(observed.request_sha256, net::sha256(c.bytes.substr(4)));
    }
    // Without a peer claim, r2 records a nonce of its own starting with "preauth:". Otherwise it
    // records the request's nonce, which nonce_is matches.
    EXPECT_EQ(observed.wire_nonce.starts_with("preauth:"), !c.peer_claim.has_value());
    EXPECT_EQ(written.reply_frame_bytes, c.answer.size());
    EXPECT_EQ(written.reply_sha256, net::sha256(c.answer.substr(4)));
  }
  EXPECT_EQ(stop("r2").status, 0);
}

TEST_F(Serving, AuthenticatedRequestsAreImportedReplayedOrRefusedBySignature) {
  observe("obs-1");
  // Four snapshots: one fact, two facts, one fact claiming to come from r3, and one fact with the
  // configured replicas in reverse order.
  const durable::Snapshot one_fact = snapshot();
  observe("obs-2");
  const durable::Snapshot two_facts = snapshot();
  durable::Snapshot claims_r3 = one_fact;
  claims_r3.replica_id = "r3";
  durable::Snapshot reordered = one_fact;
  std::ranges::reverse(reordered.configuration.replicas);

  const std::string first = request("r1", "r2", "op-1", "n-1", one_fact, key());
  const auto imported =
      std::get<net::ImportedReply>(signed_reply(exchange(framed(first)), first, "n-1").value);
  // The receipt id is derived from the manager, the source and the operation id, never the nonce.
  // Resending op-1 under n-2 therefore maps to the same receipt.
  EXPECT_EQ(imported.receipt_operation_id,
            durable::authenticated_import_receipt_id_parts("demo-manager", "r1", "op-1"));
  EXPECT_EQ(imported.inserted, 1u);
  EXPECT_EQ(imported.history_len, 1u);
  EXPECT_FALSE(imported.replayed);

  // The same operation and snapshot under a new nonce is a replay. It reports the stored receipt
  // and inserts nothing.
  const std::string again = request("r1", "r2", "op-1", "n-2", one_fact, key());
  const auto replayed =
      std::get<net::ImportedReply>(signed_reply(exchange(framed(again)), again, "n-2").value);
  EXPECT_TRUE(replayed.replayed);
  EXPECT_EQ(replayed.receipt_operation_id, imported.receipt_operation_id);
  EXPECT_EQ(replayed.receipt_sha256, imported.receipt_sha256);

  struct Refusal {
    std::string nonce, operation_id;
    durable::Snapshot snapshot;
    RefusalReason reason;
  };
  // n-3 reuses op-1 with a different snapshot; n-4 is signed by r1 but its snapshot names r3; n-5
  // changes only the replica order. Each is refused, yet the refusal is still signed.
  const std::vector<Refusal> refusals = {
      {"n-3", "op-1", two_facts, RefusalReason::OperationIdReused},
      {"n-4", "op-2", claims_r3, RefusalReason::InvalidRequest},
      {"n-5", "op-3", reordered, RefusalReason::PolicyViolation},
  };
  for (const Refusal& r : refusals) {
    const std::string body = request("r1", "r2", r.operation_id, r.nonce, r.snapshot, key());
    const auto reply = signed_reply(exchange(framed(body)), body, r.nonce);
    ASSERT_TRUE(std::holds_alternative<net::RefusedReply>(reply.value)) << r.nonce;
    EXPECT_EQ(std::get<net::RefusedReply>(reply.value).reason, r.reason) << r.nonce;
  }

  const Trail trail = inbound_attempts(inspect("r2"));
  using Sequence = std::vector<std::pair<AuditPhase, AuditOutcome>>;
  // ReplyPrepared is audited as Incomplete because it is written before the outcome of the reply
  // write is known. The replay n-2 follows the same sequence.
  const Sequence accepted = {{AuditPhase::InboundRequestObserved, AuditOutcome::Accepted},
                             {AuditPhase::InboundImportCommitted, AuditOutcome::Accepted},
                             {AuditPhase::InboundReplyPrepared, AuditOutcome::Incomplete},
                             {AuditPhase::InboundReplyWriteObserved, AuditOutcome::Accepted}};
  const Sequence refused = {
      {AuditPhase::InboundRequestObserved, AuditOutcome::Accepted},
      {AuditPhase::InboundRefusalRecorded, AuditOutcome::AuthenticatedRefusal},
      {AuditPhase::InboundReplyPrepared, AuditOutcome::Incomplete},
      {AuditPhase::InboundReplyWriteObserved, AuditOutcome::AuthenticatedRefusal}};
  for (const std::string nonce : {"n-1", "n-2"}) {
    const auto events = attempt_where(trail, [&](const auto& e) { return e.wire_nonce == nonce; });
    EXPECT_EQ(phases(events), accepted) << nonce;
    ASSERT_EQ(events.size(), 4u);
    // The committed-import event carries the local receipt id, which is the same for the import
    // and its replay.
    EXPECT_EQ(events[1].local_receipt_operation_id, imported.receipt_operation_id);
    EXPECT_EQ(events[3].replayed, nonce == "n-2");
  }
  for (const Refusal& r : refusals) {
    const auto events =
        attempt_where(trail, [&](const auto& e) { return e.wire_nonce == r.nonce; });
    EXPECT_EQ(phases(events), refused) << r.nonce;
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3].reason_code, r.reason);
    EXPECT_EQ(events[3].authenticated_peer_id, "r1");
  }
  const json::Value inspection = inspect("r2");
  // Only obs-1 reached r2's history: the replay inserted nothing, and two_facts was refused.
  EXPECT_EQ(text(inspection, "history_count"), "1");
  EXPECT_EQ(stop("r2").status, 0);
}

}  // namespace
}  // namespace corvane_tests
