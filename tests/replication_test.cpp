// Replication between real daemons: groups converge on one history, a quiet
// peer is pushed once per keepalive and a new fact at the next interval, and
// a peer that is down is retried on the backoff schedule until it answers
// again.
#include <map>
#include <set>

#include "durable/audit_record.h"
#include "durable/request.h"
#include "durable/store.h"
#include "durable/test_support.h"
#include "exchange_hooks_test_support.h"
#include "group_fixture.h"
#include "lib/configuration.h"
#include "lib/node.h"

namespace corvane_tests {
namespace {

namespace durable = corvane_manager_ha_lab::durable;
namespace net = corvane_manager_network_lab;
using durable::AuditOutcome;
using durable::AuditPhase;

// The accepted completions of pushes to `peer`, by operation identifier.
std::map<std::string, std::vector<durable::ExchangeAuditEvent>> accepted_pushes(
    const json::Value& inspection, const std::string& peer) {
  std::map<std::string, std::vector<durable::ExchangeAuditEvent>> pushes;
  for (const auto& event : audit_events(inspection)) {
    if (event.phase == AuditPhase::OutboundExchangeCompleted &&
        event.outcome == AuditOutcome::Accepted && event.peer_claim == peer) {
      pushes[*event.operation_id].push_back(event);
    }
  }
  return pushes;
}

TEST_F(Group, ThreeReplicasConvergeOnOneHistoryAndReportEachPeer) {
  configure(3);
  const std::vector<std::string> ids = {"r1", "r2", "r3"};
  for (const auto& id : ids) start(id);
  for (const auto& id : ids) {
    EXPECT_NE(append(id, "obs-" + id, "open").find(R"("result":"observed")"), std::string::npos);
  }

  // Converged once every replica has pushed all three facts to both peers
  // and each acknowledged holding three.
  auto converged = [&] {
    for (const auto& id : ids) {
      for (const auto& peer : ids) {
        if (peer == id) continue;
        const json::Value entry = peer_status(id, peer);
        if (text(entry, "outcome") != "authenticated_import_receipt" ||
            text(entry, "acknowledged_history_len") != "3" ||
            text(entry, "local_history_len_at_attempt") != "3") {
          return false;
        }
      }
    }
    return true;
  };
  ASSERT_TRUE(eventually(converged));
  for (const auto& id : ids) {
    for (const auto& peer : ids) {
      if (peer == id) continue;
      const json::Value entry = peer_status(id, peer);
      EXPECT_GE(number(entry, "authenticated_successes"), 1) << id << " -> " << peer;
      EXPECT_EQ(text(entry, "history_count_delta"), "0") << id << " -> " << peer;
      EXPECT_GE(number(entry, "last_success_age_ms"), 0) << id << " -> " << peer;
    }
  }

  // The stores, inspected while their daemons run, hold one history.
  std::set<std::string> digests;
  for (const auto& id : ids) {
    const json::Value inspection = inspect(id);
    EXPECT_EQ(text(inspection, "history_count"), "3") << id;
    digests.insert(text(inspection, "logical_history_sha256"));
  }
  EXPECT_EQ(digests.size(), 1u);
  for (const auto& id : ids) EXPECT_EQ(stop(id).status, 0) << id;
}

TEST_F(Group, AQuietPeerIsPushedOncePerKeepaliveAndAnAppendAtTheNextInterval) {
  configure(2, Timing{.interval_ms = 200, .max_backoff_ms = 1000, .keepalive_ms = 1000});
  start("r1");
  start("r2");
  ASSERT_NE(append("r1", "obs-1", "open").find(R"("result":"observed")"), std::string::npos);
  auto acknowledged = [&](const std::string& length) {
    return eventually(
        [&] { return text(peer_status("r1", "r2"), "acknowledged_history_len") == length; });
  };
  ASSERT_TRUE(acknowledged("1"));

  // Quiet for three keepalives: about three pushes, not one per interval.
  const std::size_t before = accepted_pushes(inspect("r1"), "r2").size();
  std::this_thread::sleep_for(3s);
  const auto quiet = accepted_pushes(inspect("r1"), "r2");
  EXPECT_GE(quiet.size(), before + 2);
  EXPECT_LE(quiet.size(), before + 5);

  // Every confirmed push had an operation of its own, and the pushes that
  // carried nothing new are all of one size, below the one that carried
  // the fact.
  std::set<std::uint64_t> sizes;
  for (const auto& [operation_id, completions] : quiet) {
    EXPECT_EQ(completions.size(), 1u) << operation_id;
    EXPECT_FALSE(completions.front().replayed) << operation_id;
    sizes.insert(completions.front().request_announced_body_bytes.value_or(0));
  }
  ASSERT_EQ(sizes.size(), 2u);

  // A new fact goes out at the next interval, not the next keepalive.
  const auto appended = std::chrono::steady_clock::now();
  ASSERT_NE(append("r1", "obs-2", "closed").find(R"("result":"observed")"), std::string::npos);
  ASSERT_TRUE(acknowledged("2"));
  EXPECT_LT(std::chrono::steady_clock::now() - appended, 900ms);
  EXPECT_EQ(stop("r1").status, 0);
  EXPECT_EQ(stop("r2").status, 0);
}

TEST_F(Group, ADownPeerIsRetriedWithGrowingDelaysAndTheIntervalReturnsOnceItAnswers) {
  // A keepalive of one interval: a peer that answers is pushed every interval.
  configure(2, Timing{.interval_ms = 1000, .max_backoff_ms = 8000, .keepalive_ms = 1000});
  start("r1");

  // Right after each booked attempt the status shows the delay until the
  // next one (less the moment it took to ask).
  auto delays_after = [&](const std::string& counter, std::size_t count,
                          std::chrono::milliseconds limit) {
    std::vector<std::int64_t> delays;
    std::int64_t seen = number(peer_status("r1", "r2"), counter);
    EXPECT_TRUE(eventually(
        [&] {
          const json::Value entry = peer_status("r1", "r2");
          if (number(entry, counter) > seen) {
            seen = number(entry, counter);
            delays.push_back(number(entry, "next_attempt_in_ms"));
          }
          return delays.size() == count;
        },
        limit));
    return delays;
  };
  const auto first = std::chrono::steady_clock::now();
  const auto failed = delays_after("failures", 4, 40s);
  const std::vector<std::int64_t> backoff = {2000, 4000, 8000, 8000};
  ASSERT_EQ(failed.size(), backoff.size());
  // The attempts themselves keep to those delays: the fourth failure comes
  // 2 + 4 + 8 seconds after the first, and no attempt runs in between.
  EXPECT_GE(std::chrono::steady_clock::now() - first, 13s);
  EXPECT_LE(number(peer_status("r1", "r2"), "failures"), 4);
  for (std::size_t i = 0; i < backoff.size(); ++i) {
    EXPECT_LE(failed[i], backoff[i]) << i;
    EXPECT_GE(failed[i], backoff[i] - 500) << i;
  }
  EXPECT_EQ(text(peer_status("r1", "r2"), "outcome"), "local_exchange_failure");

  start("r2");
  for (const std::int64_t delay : delays_after("authenticated_successes", 2, 20s)) {
    EXPECT_LE(delay, 1000);
    EXPECT_GE(delay, 500);
  }

  // Each failed push recorded its intent and, as unsent, its completion.
  const auto events = audit_events(inspect("r1"));
  std::map<std::string, std::vector<durable::ExchangeAuditEvent>> attempts;
  for (const auto& event : events) attempts[event.attempt_id].push_back(event);
  std::size_t unsent = 0;
  for (auto& [id, records] : attempts) {
    std::ranges::sort(records, {}, &durable::ExchangeAuditEvent::phase);
    if (records.size() != 2 || records[1].outcome != AuditOutcome::Unavailable) continue;
    ++unsent;
    const auto& prepared = records[0];
    const auto& completed = records[1];
    EXPECT_EQ(prepared.phase, AuditPhase::OutboundRequestPrepared);
    EXPECT_EQ(completed.request_frame_bytes, 0u);
    EXPECT_TRUE(completed.request_announced_body_bytes);
    EXPECT_EQ(completed.request_announced_body_bytes, prepared.request_announced_body_bytes);
    EXPECT_EQ(completed.request_sha256, prepared.request_sha256);
    EXPECT_EQ(completed.reply_frame_bytes, 0u);
  }
  EXPECT_EQ(unsent, 4u);
  EXPECT_EQ(stop("r1").status, 0);
  EXPECT_EQ(stop("r2").status, 0);
}

// The test plays r2 itself with a node of its own, on r2's store, and loses
// its reply after the durable decision.
TEST_F(Group, AReplyLostAfterThePeersDecisionLeavesTheRequestersAttemptIncomplete) {
  auto r2_port = std::make_unique<net::testing_support::Loopback>();
  configure(2, Timing{}, {{"r2", r2_port->address().text()}});
  auto network_of = [&](const std::string& id) {
    auto file = corvane_manager_resident_lab::Configuration::read(
        durable::testing_support::read_file(replica(id).config));
    return file.value().network;
  };
  {
    const auto r1 = network_of("r1");
    auto store = durable::Store::open(r1.database_path, r1.manager, r1.replica_id).value();
    ASSERT_TRUE(store.execute(durable::Request{
        durable::Request::Observe{"obs-1", "site/r1", "door", std::nullopt, false, "open"}}));
  }
  start("r1");
  {
    net::testing_support::LostReply lost;
    net::Node r2 = network_of("r2").open(&lost).value();
    EXPECT_EQ(r2.serve_connection(r2_port->accept()),
              std::unexpected(net::Error{net::ErrorCategory::Unavailable, net::ErrorSource::Local,
                                         "test reply loss after durable decision"}));
  }
  r2_port.reset();  // later pushes find nobody listening
  ASSERT_TRUE(eventually([&] { return number(peer_status("r1", "r2"), "failures") >= 1; }));
  EXPECT_EQ(text(peer_status("r1", "r2"), "outcome"), "local_exchange_failure");

  const json::Value requester = inspect("r1");
  const json::Value* open_attempts = member(requester, "incomplete_attempts");
  ASSERT_TRUE(open_attempts);
  ASSERT_EQ(open_attempts->items.size(), 1u);
  EXPECT_EQ(text(open_attempts->items[0], "direction"), "outbound");
  EXPECT_EQ(text(open_attempts->items[0], "last_phase"), "outbound_request_prepared");

  // The peer committed the import and its record before the reply was lost.
  const json::Value server = inspect("r2");
  EXPECT_EQ(text(server, "history_count"), "1");
  EXPECT_EQ(text(server, "logical_history_sha256"), text(requester, "logical_history_sha256"));
  const json::Value* server_open = member(server, "incomplete_attempts");
  ASSERT_TRUE(server_open);
  ASSERT_EQ(server_open->items.size(), 1u);
  EXPECT_EQ(text(server_open->items[0], "last_phase"), "inbound_import_committed");
  EXPECT_EQ(text(server_open->items[0], "wire_operation_id"),
            text(open_attempts->items[0], "wire_operation_id"));
  EXPECT_EQ(stop("r1").status, 0);
}

}  // namespace
}  // namespace corvane_tests
