// Replication at scale between real daemons at the example timings (an
// interval of one second, a default keepalive of a minute): thousands of
// appends are stored and replicated and the receivers' receipts stay in
// proportion, an idle group writes few audit rows, a replica that lost its
// store is rebuilt, and a peer that pushes its whole history every interval
// converges with one that pushes what changed. Each test prints what it
// measured.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "durable/request.h"
#include "durable/store.h"
#include "durable/test_support.h"
#include "group_fixture.h"
#include "lib/configuration.h"
#include "lib/node.h"
#include "socket_test_support.h"

namespace corvane_tests {
namespace {

namespace durable = corvane_manager_ha_lab::durable;
namespace net = corvane_manager_network_lab;
using Seconds = std::chrono::duration<double>;

constexpr Timing EXAMPLE{.interval_ms = 1000, .max_backoff_ms = 8000, .keepalive_ms = std::nullopt};

// A value that makes each fact about as large as the ones operators record
// (some 360 bytes of JSON).
const std::string VALUE(200, 'v');

class ReplicationScale : public Group {
 protected:
  // One number from a read-only query of `id`'s live store.
  std::uint64_t query(const std::string& id, const std::string& sql) {
    const Outcome outcome = run_binary(sqlite3_shell(), {"-readonly", replica(id).database, sql});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    try {
      return std::stoull(outcome.out);
    } catch (...) {
      ADD_FAILURE() << sql << ": " << outcome.out << outcome.err;
      return 0;
    }
  }

  std::uint64_t facts(const std::string& id) { return query(id, "select count(*) from facts"); }
  std::uint64_t audit_rows(const std::string& id) {
    return query(id, "select count(*) from exchange_audit_events");
  }

  // Appends `count` observations to `id`, one at a time, each asked again
  // under its identifier while the answer leaves the outcome open.
  void append_many(const std::string& id, int count) {
    for (int k = 0; k < count; ++k) {
      const std::string operation = "obs-" + std::to_string(k);
      std::string answer;
      for (int tries = 0; tries < 100; ++tries) {
        answer = append(id, operation, VALUE);
        if (answer.find(R"("result":"observed")") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_NE(answer.find(R"("result":"observed")"), std::string::npos) << k << ": " << answer;
    }
  }

  // Waits until every one of `ids` holds `count` facts.
  bool all_hold(const std::vector<std::string>& ids, std::uint64_t count,
                std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          return std::ranges::all_of(ids,
                                     [&](const std::string& id) { return facts(id) == count; });
        },
        limit);
  }
};

double since(std::chrono::steady_clock::time_point start) {
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

TEST_F(ReplicationScale, FourThousandAppendsAreStoredAndReplicatedWithProportionateReceipts) {
  configure(3, EXAMPLE);
  for (const char* id : {"r1", "r2", "r3"}) start(id);
  const auto start_appends = std::chrono::steady_clock::now();
  append_many("r1", 4000);
  const double stored_s = since(start_appends);
  EXPECT_LE(stored_s, 300.0);

  const auto last_append = std::chrono::steady_clock::now();
  ASSERT_TRUE(all_hold({"r1", "r2", "r3"}, 4000, 180s));
  const double replicated_s = since(last_append);

  for (const char* id : {"r2", "r3"}) {
    const std::uint64_t receipts =
        query(id,
              "select coalesce(sum(length(request_json) + length(response_json)), 0) from receipts "
              "where kind = 'authenticated_import'");
    const std::uint64_t fact_bytes = query(id, "select sum(length(fact_json)) from facts");
    const double ratio = double(receipts) / double(fact_bytes);
    std::printf("%s: import receipts %llu bytes for %llu bytes of facts (%.2f x)\n", id,
                static_cast<unsigned long long>(receipts),
                static_cast<unsigned long long>(fact_bytes), ratio);
    EXPECT_LE(ratio, 3.0) << id;
  }
  std::printf("4000 appends stored in %.1f s; every replica held them %.1f s after the last\n",
              stored_s, replicated_s);
  for (const char* id : {"r1", "r2", "r3"}) EXPECT_EQ(stop(id).status, 0);
}

TEST_F(ReplicationScale, AnIdleGroupWritesFewAuditRowsAnHour) {
  configure(3, EXAMPLE);
  const std::vector<std::string> ids = {"r1", "r2", "r3"};
  for (const auto& id : ids) start(id);
  for (const auto& id : ids) {
    ASSERT_NE(append(id, "obs-" + id, "open").find(R"("result":"observed")"), std::string::npos);
  }
  ASSERT_TRUE(all_hold(ids, 3, 30s));
  // Let the pushes that follow the appends settle.
  std::this_thread::sleep_for(5s);

  constexpr auto WINDOW = 180s;
  std::map<std::string, std::uint64_t> before;
  for (const auto& id : ids) before[id] = audit_rows(id);
  std::this_thread::sleep_for(WINDOW);
  for (const auto& id : ids) {
    const double per_hour =
        double(audit_rows(id) - before[id]) * 3600.0 / double(std::chrono::seconds(WINDOW).count());
    std::printf("%s: %.0f audit rows an hour while idle\n", id.c_str(), per_hour);
    EXPECT_LE(per_hour, 1000.0) << id;
  }
  // Idle is not unreachable: every peer answered within the keepalive.
  for (const auto& id : ids) {
    for (const auto& peer : ids) {
      if (peer == id) continue;
      EXPECT_LE(number(peer_status(id, peer), "last_success_age_ms"), 61'000) << id << peer;
    }
  }
  for (const auto& id : ids) EXPECT_EQ(stop(id).status, 0);
}

TEST_F(ReplicationScale, AReplicaRestartedWithAFreshStoreHoldsTheWholeHistoryAgain) {
  configure(3, EXAMPLE);
  const std::vector<std::string> ids = {"r1", "r2", "r3"};
  for (const auto& id : ids) start(id);
  // More than one frame holds.
  append_many("r1", 1600);
  ASSERT_TRUE(all_hold(ids, 1600, 120s));
  // Quiet, so that only r3's own pushes after its restart or the keepalive
  // can show its loss.
  std::this_thread::sleep_for(5s);

  EXPECT_EQ(stop("r3").status, 0);
  std::this_thread::sleep_for(3s);
  const std::string database = replica("r3").database;
  for (const std::string& file : {database, database + "-wal", database + "-shm"}) {
    ::unlink(file.c_str());
  }
  const auto restarted = std::chrono::steady_clock::now();
  start("r3");
  ASSERT_TRUE(all_hold({"r3"}, 1600, 90s));
  const double rebuilt_s = since(restarted);
  std::printf("r3 restarted with a fresh store held all 1600 facts again after %.1f s\n",
              rebuilt_s);
  EXPECT_LE(rebuilt_s, 60.0);
  for (const auto& id : ids) EXPECT_EQ(stop(id).status, 0);
}

// The test plays r2 as replicas did before pushes carried only what changed:
// it serves r1's pushes and pushes its whole history every interval.
TEST_F(ReplicationScale, AWholeHistoryPusherAndADeltaPusherConverge) {
  net::testing_support::Loopback r2_port;
  configure(2, Timing{.interval_ms = 200, .max_backoff_ms = 1000, .keepalive_ms = std::nullopt},
            {{"r2", r2_port.address().text()}});
  const auto r2_network = corvane_manager_resident_lab::Configuration::read(
                              durable::testing_support::read_file(replica("r2").config))
                              .value()
                              .network;
  {
    auto store =
        durable::Store::open(r2_network.database_path, r2_network.manager, r2_network.replica_id)
            .value();
    for (int k = 0; k < 3; ++k) {
      const std::string operation = "r2-obs-" + std::to_string(k);
      ASSERT_TRUE(store.execute(durable::Request{durable::Request::Observe{
          operation, "site/r2", "door-" + std::to_string(k), std::nullopt, false, "open"}}));
    }
  }
  start("r1");
  for (int k = 0; k < 3; ++k) {
    ASSERT_NE(append("r1", "obs-" + std::to_string(k), "open").find(R"("result":"observed")"),
              std::string::npos);
  }

  std::atomic<bool> done{false};
  std::thread serving([&] {
    net::Node node = r2_network.open().value();
    while (!done.load()) static_cast<void>(node.serve_connection(r2_port.accept()));
  });
  net::Node pusher = r2_network.open().value();
  bool converged = false;
  for (int k = 0; k < 100 && !converged; ++k) {
    // The same operation while the whole history is unchanged.
    const std::uint64_t held = facts("r2");
    static_cast<void>(
        pusher.sync_to("r1", "whole-" + std::to_string(held), "nonce-" + std::to_string(k)));
    converged = facts("r1") == 6 && facts("r2") == 6;
    std::this_thread::sleep_for(200ms);
  }
  done = true;
  // Wakes the serving thread from its accept.
  static_cast<void>(connect_tcp(r2_port.address().port));
  serving.join();
  ASSERT_TRUE(converged);
  EXPECT_EQ(text(inspect("r1"), "logical_history_sha256"),
            text(inspect("r2"), "logical_history_sha256"));
  EXPECT_EQ(stop("r1").status, 0);
}

}  // namespace
}  // namespace corvane_tests
