/*
 * Drives one node through socket pairs to test serving. The tests cover audit failures that stop
 * an exchange, a requester that leaves before the reply, the keyless budget, the order of
 * authentication checks and the two fixed diagnostic texts. The Serving fixture opens r2 with a
 * FailingAudit that fails the next write of an armed phase, and it reads back the node's trail
 * grouped by attempt.
 */
#include "serving.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "durable/request_test_support.h"
#include "exchange_hooks_test_support.h"
#include "exchange_test_support.h"
#include "json_record.h"
#include "keyless_budget.h"

namespace corvane_manager_network_lab {
namespace {

using namespace testing_support;
using durable::AuditOutcome;
using durable::AuditPhase;

// Must equal the error FailingAudit produces, since the cases compare the served result with it.
const Error INJECTED{ErrorCategory::Unavailable, ErrorSource::Local,
                     "storage: injected network audit failure"};

// r2 serving one connection from a client the test drives; the group's r1
// supplies the history pushed. The fixture's node fails the audit writes
// the test arms.
class Serving : public ::testing::Test {
 protected:
  // r2_ is declared after group_ and faults_, so both exist when r2_ is opened with the fault
  // hook.
  Serving() : group_(unused_loopback_address()), r2_(group_.open("r2", &faults_)) {}

  // r1's current history as a signed push to r2.
  std::string push(const std::string& operation_id, const std::string& nonce) {
    return framed(
        encode(signed_request("r1", "r2", operation_id, nonce, group_.snapshot("r1"))).value());
  }

  // Sends `bytes`, ends the sending side, lets `r2` serve the connection,
  // and returns r2's result and everything the client received.
  std::pair<std::expected<void, Error>, std::string> exchange(const std::string& bytes, Node& r2) {
    auto [client, server] = socket_pair();
    // The whole request is sent and the client's write side is closed before serving, so the
    // server's read sees the end of the frame.
    EXPECT_TRUE(send_all(client.get(), bytes));
    ::shutdown(client.get(), SHUT_WR);
    // Serving runs to completion before the client reads, so the reply must fit in the socket
    // pair's buffer; only the error of the result is kept.
    auto served = r2.serve_connection(std::move(server));
    std::expected<void, Error> outcome;
    if (!served) outcome = std::unexpected(served.error());
    return {outcome, read_to_end(client.get()).bytes};
  }

  std::pair<std::expected<void, Error>, std::string> exchange(const std::string& bytes) {
    return exchange(bytes, r2_);
  }

  std::vector<std::vector<PhaseOutcome>> attempts() const {
    std::vector<std::vector<PhaseOutcome>> out;
    // One entry per attempt ID, each the ordered list of phase and outcome pairs recorded for it.
    for (const auto& [id, events] : by_attempt(group_.trail("r2"))) out.push_back(phases(events));
    return out;
  }

  Group group_;
  FailingAudit faults_;
  Node r2_;
};

TEST_F(Serving, AnInjectedImportAuditFailureRollsTheImportBackAndClosesUnanswered) {
  group_.append("r1", "obs-1", "open");
  // Plants a record under the ID the import's commit event will get, so the import's own audit
  // write collides with it.
  ConflictingImportRecord conflict(group_.store("r2"));
  Node r2 = group_.open("r2", &conflict);
  auto [served, received] = exchange(push("op-1", "n-1"), r2);
  EXPECT_EQ(served,
            std::unexpected(Error{ErrorCategory::Malformed, ErrorSource::Local,
                                  "invalid_audit: audit event ID reused with different bytes"}));
  EXPECT_EQ(received, "");
  EXPECT_TRUE(conflict.planted());
  // The failed commit write leaves r2's history empty, and the client received nothing.
  EXPECT_EQ(group_.history_len("r2"), 0u);

  // The real attempt records its close; the planted one holds the identity
  // the import's record would have had.
  const auto trail = group_.trail("r2");
  // The planted attempt claims no peer, so the first event claiming r1 belongs to the real
  // attempt.
  const auto real = std::ranges::find(trail, std::optional<std::string>("r1"),
                                      &durable::ExchangeAuditEvent::peer_claim);
  ASSERT_NE(real, trail.end());
  const std::string planted_id =
      durable::audit_event_id(real->attempt_id, AuditPhase::InboundImportCommitted);
  for (const auto& [id, events] : by_attempt(trail)) {
    if (id == real->attempt_id) {
      EXPECT_EQ(phases(events),
                (std::vector<PhaseOutcome>{
                    {AuditPhase::InboundRequestObserved, AuditOutcome::Accepted},
                    {AuditPhase::InboundConnectionClosed, AuditOutcome::Unavailable}}));
    } else {
      EXPECT_EQ(phases(events),
                (std::vector<PhaseOutcome>{
                    {AuditPhase::InboundRequestObserved, AuditOutcome::Malformed},
                    {AuditPhase::InboundConnectionClosed, AuditOutcome::Malformed}}));
      EXPECT_EQ(events[0].audit_event_id, planted_id);
      EXPECT_TRUE(events[0].wire_nonce.starts_with("preauth:"));
    }
  }
  // Exactly two attempts: the real one and the planted one.
  EXPECT_EQ(by_attempt(trail).size(), 2u);

  // The hook is spent: the same push is imported next time.
  auto [again, reply] = exchange(push("op-1", "n-2"), r2);
  EXPECT_TRUE(again) << again.error().detail;
  EXPECT_EQ(group_.history_len("r2"), 1u);
}

// A failed audit write stops the exchange where it failed: nothing is sent
// after a decision that could not be recorded.
TEST_F(Serving, AFailedAuditWriteStopsTheExchangeWhereItFailed) {
  struct Case {
    AuditPhase phase;
    bool reply_sent;
    std::vector<PhaseOutcome> recorded;
  };
  const std::vector<Case> cases = {
      {AuditPhase::InboundRequestObserved, false, {}},
      {AuditPhase::InboundReplyPrepared,
       false,
       {{AuditPhase::InboundRequestObserved, AuditOutcome::Accepted},
        {AuditPhase::InboundImportCommitted, AuditOutcome::Accepted}}},
      {AuditPhase::InboundReplyWriteObserved,
       true,
       {{AuditPhase::InboundRequestObserved, AuditOutcome::Accepted},
        {AuditPhase::InboundImportCommitted, AuditOutcome::Accepted},
        {AuditPhase::InboundReplyPrepared, AuditOutcome::Incomplete}}},
  };
  int push_count = 0;
  for (const Case& c : cases) {
    const std::string phase_text(corvane_manager_ha_lab::json::enum_text(c.phase));
    // A fresh nonce per case gives each push its own attempt, separate from earlier cases.
    const std::string nonce = "n-" + std::to_string(++push_count);
    faults_.fail_next(c.phase);
    // Taken before the push so the new attempt is the one whose ID was absent here.
    const auto before = by_attempt(group_.trail("r2"));
    auto [served, received] = exchange(push("op-" + nonce, nonce));
    EXPECT_EQ(served, std::unexpected(INJECTED)) << phase_text;
    EXPECT_EQ(!received.empty(), c.reply_sent) << phase_text;
    std::vector<PhaseOutcome> recorded;
    for (const auto& [id, events] : by_attempt(group_.trail("r2"))) {
      // Stays empty when no new attempt appears, which the first case expects.
      if (!before.contains(id)) recorded = phases(events);
    }
    EXPECT_EQ(recorded, c.recorded) << phase_text;
  }
}

TEST_F(Serving, ARequesterGoneBeforeTheReplyIsRecordedAsAClose) {
  auto [client, server] = socket_pair();
  ASSERT_TRUE(send_all(client.get(), push("op-1", "n-1")));
  // Closing the client before serving makes the reply write fail with no bytes out, so the close
  // path of the signed reply runs.
  client.reset();
  EXPECT_FALSE(r2_.serve_connection(std::move(server)));
  EXPECT_EQ(attempts(), (std::vector<std::vector<PhaseOutcome>>{
                            {{AuditPhase::InboundRequestObserved, AuditOutcome::Accepted},
                             {AuditPhase::InboundImportCommitted, AuditOutcome::Accepted},
                             {AuditPhase::InboundReplyPrepared, AuditOutcome::Incomplete},
                             {AuditPhase::InboundConnectionClosed, AuditOutcome::Unavailable}}}));
}

// Keyless connections are recorded while the budget pays for their two
// rows; past it they are closed unrecorded and unanswered, and an
// authenticated push is served whatever the budget holds.
TEST_F(Serving, KeylessConnectionsAreRecordedOnlyWhileTheBudgetLasts) {
  const auto t0 = KeylessBudget::Clock::now();
  // The row budget covers exactly two keyless attempts.
  KeylessBudget budget(2 * KEYLESS_ATTEMPT_ROWS, t0 + std::chrono::hours(1));
  auto keyless = [&](const std::string& bytes) {
    auto [client, server] = socket_pair();
    EXPECT_TRUE(send_all(client.get(), bytes));
    ::shutdown(client.get(), SHUT_WR);
    auto served = r2_.serve_connection(std::move(server), &budget);
    // Keyless connections never confirm an import, so each yields an empty optional, not an error.
    EXPECT_TRUE(served && !*served);
    return read_to_end(client.get()).bytes;
  };
  // Three keyless kinds: empty input, so the read fails; a frame that is not JSON; and a signed
  // request from r9, which r2 does not have configured.
  const std::vector<std::string> hostile = {
      "", framed("{not json"),
      framed(encode(signed_request("r9", "r2", "op-1", "n-1", group_.snapshot("r1"))).value())};
  // The first two spend the budget and are answered with diagnostics.
  EXPECT_FALSE(keyless(hostile[0]).empty());
  EXPECT_FALSE(keyless(hostile[1]).empty());
  // With the budget spent, all three are closed unanswered, so the trail still holds two attempts
  // and three connections were turned away.
  for (const std::string& bytes : hostile) EXPECT_EQ(keyless(bytes), "");
  EXPECT_EQ(attempts().size(), 2u);
  EXPECT_EQ(budget.turned_away(), hostile.size());

  auto [client, server] = socket_pair();
  ASSERT_TRUE(send_all(client.get(), push("op-1", "n-1")));
  ::shutdown(client.get(), SHUT_WR);
  // An authenticated push is served and recorded with the budget spent, adding the third attempt.
  auto served = r2_.serve_connection(std::move(server), &budget);
  ASSERT_TRUE(served && *served);
  EXPECT_EQ((*served)->peer_id, "r1");
  EXPECT_EQ(attempts().size(), 3u);
}

TEST(Authentication, ChecksRunInOrderAndTheFirstFailureDecides) {
  Group group(unused_loopback_address());
  const Node r2 = group.open("r2");
  const durable::Snapshot snapshot = group.snapshot("r1");
  struct Case {
    std::string name;
    std::function<void(WireRequest&)> change;
    std::string detail;
  };
  // Each case breaks one check while every earlier check still passes, so the detail shows that
  // check ran and decided.
  const std::vector<Case> cases = {
      {"another protocol", [](auto& r) { r.protocol = "corvane-manager-network-lab/2"; },
       "unsupported protocol"},
      {"another destination", [](auto& r) { r.destination_replica_id = "r1"; },
       "request destination mismatch"},
      {"a source that is no token", [](auto& r) { r.source_replica_id = "r.1"; },
       "source replica ID must be 1-128 ASCII token characters"},
      {"an operation that is no token", [](auto& r) { r.operation_id = "op/1"; },
       "operation ID must be 1-128 ASCII token characters"},
      {"an unconfigured source", [](auto& r) { r.source_replica_id = "r2"; },
       "peer is not configured"},
      {"another key", [](auto& r) { r.mac_hex = mac(std::string(64, '7'), r).value(); },
       "request authentication failed"},
      {"an uppercase code",
       [](auto& r) { std::ranges::transform(r.mac_hex, r.mac_hex.begin(), ::toupper); },
       "request authentication failed"},
  };
  const WireRequest good = signed_request("r1", "r2", "op-1", "n-1", snapshot);
  // The good request authenticates to the same peer the node has configured for r1.
  EXPECT_EQ(authenticate_request(r2, good), r2.peer("r1"));
  for (const Case& c : cases) {
    WireRequest request = good;
    c.change(request);
    auto peer = authenticate_request(r2, request);
    ASSERT_FALSE(peer) << c.name;
    EXPECT_EQ(peer.error().detail, c.detail) << c.name;
  }
}

TEST(Diagnostics, OnlyTwoFixedTextsAreEverSent) {
  EXPECT_EQ(encode(WireReply{diagnostic_for("r2", AuditOutcome::Malformed)}),
            durable::testing_support::vector_text("wire", "diagnostic_malformed_body"));
  // An unauthenticated diagnostic is indistinguishable from a malformed one.
  EXPECT_EQ(diagnostic_for("r2", AuditOutcome::UnauthenticatedDiagnostic),
            diagnostic_for("r2", AuditOutcome::Malformed));
  EXPECT_EQ(encode(WireReply{diagnostic_for("r2", AuditOutcome::Unavailable)}),
            R"({"result":"diagnostic","server_replica_id":"r2","category":"unavailable",)"
            R"("detail":"bounded transport unavailable"})");
}

}  // namespace
}  // namespace corvane_manager_network_lab
