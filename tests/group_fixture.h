// The fixture of whole-group tests: replicas r1..rN of the logical manager
// "demo-manager", shaped like the example group (each rK owns "site/rK",
// each pair shares its own key), every replica in a private directory of
// its own, run as the real binary on 127.0.0.1 at ports chosen free at run
// time, and spoken to over its real control socket; and the readers of its
// answers (members of status documents, the audit records an inspection
// lists).
//
// One fixture per test; not shared between threads.
#ifndef CORVANE_TESTS_GROUP_FIXTURE_H
#define CORVANE_TESTS_GROUP_FIXTURE_H

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "digest.h"
#include "durable/audit_record.h"
#include "json_record.h"
#include "resident_fixture.h"

namespace corvane_tests {

// The key replicas `a` and `b` share: distinct for every pair.
inline std::string pair_key(const std::string& a, const std::string& b) {
  const std::string low = std::min(a, b);
  const std::string high = std::max(a, b);
  return corvane_manager_ha_lab::durable::digest("demo-pair:" + low + ":" + high);
}

// The text of member `name` of an object ("<missing>" without one).
inline std::string text(const json::Value& object, std::string_view name) {
  const json::Value* value = member(object, name);
  return value ? value->text : "<missing>";
}

// Member `name` as a number; -1 when it is null or missing.
inline std::int64_t number(const json::Value& object, std::string_view name) {
  const std::string digits = text(object, name);
  return digits.empty() || digits == "<missing>" ? -1 : std::stoll(digits);
}

// The entry a status document keeps for `peer` (empty without one).
inline json::Value peer_entry(const json::Value& status, const std::string& peer) {
  const json::Value* peers = member(status, "peers");
  const json::Value* entry = peers ? member(*peers, peer) : nullptr;
  return entry ? *entry : json::Value{};
}

// The audit records an inspection lists.
inline std::vector<corvane_manager_ha_lab::durable::ExchangeAuditEvent> audit_events(
    const json::Value& inspection) {
  std::vector<corvane_manager_ha_lab::durable::ExchangeAuditEvent> events;
  const json::Value* listed = member(inspection, "ordered_audit_events");
  if (listed == nullptr) {
    ADD_FAILURE() << "inspection without audit events";
    return events;
  }
  for (const json::Value& item : listed->items) {
    auto evidence = json::read<corvane_manager_ha_lab::durable::ExchangeAuditEvidence>(item);
    EXPECT_TRUE(evidence);
    if (evidence) events.push_back(evidence->event);
  }
  return events;
}

// The replication timing every replica of a group is configured with.
struct Timing {
  std::uint64_t interval_ms = 1000;
  std::uint64_t max_backoff_ms = 8000;
  std::optional<std::uint64_t> keepalive_ms;  // left out of the file when absent
};

// What one replica's configuration file says, apart from its timing.
struct ReplicaFile {
  std::string replica_id, database, manager, bind;
  std::string peers;  // the peer entries, joined by commas
  std::string socket;
};

// A replica's configuration file: `file` with `timing`, 4 incoming workers,
// and this process's user as the observation writer.
inline std::string configuration_json(const ReplicaFile& file, const Timing& timing) {
  return R"({"network":{"replica_id":")" + file.replica_id + R"(","database_path":")" +
         file.database + R"(","manager":)" + file.manager + R"(,"bind":")" + file.bind +
         R"(","peers":[)" + file.peers + R"(]},"control_socket":")" + file.socket +
         R"(","observation_writer_uid":)" + std::to_string(::geteuid()) + R"(,"interval_ms":)" +
         std::to_string(timing.interval_ms) + R"(,"max_backoff_ms":)" +
         std::to_string(timing.max_backoff_ms) + R"(,"incoming_workers":4)" +
         (timing.keepalive_ms ? R"(,"keepalive_ms":)" + std::to_string(*timing.keepalive_ms) : "") +
         "}";
}

// A slow stranger on a peer port: announces a request of 1,000 bytes and
// sends one byte of it every 200 ms until the daemon gives up on it, then
// comes back, until `done`. `connect` opens each connection (none: it gives
// up); `held` counts them.
inline void slow_stranger(const std::function<std::unique_ptr<UniqueFd>()>& connect,
                          const std::atomic<bool>& done, std::atomic<int>& held) {
  const char announce[4] = {0, 0, 3, char(0xe8)};
  while (!done.load()) {
    auto connection = connect();
    if (!connection) return;
    held.fetch_add(1);
    if (::send(connection->get(), announce, sizeof announce, MSG_NOSIGNAL) != 4) continue;
    while (!done.load() && ::send(connection->get(), "[", 1, MSG_NOSIGNAL) == 1) {
      std::this_thread::sleep_for(200ms);
    }
  }
}

class Group : public ::testing::Test {
 protected:
  struct Replica {
    std::string id, state, run, config, database, socket;
    std::uint16_t port = 0;
    std::unique_ptr<BackgroundProcess> daemon;
  };

  // Lays out replicas r1..r`count` and writes their configuration files.
  // `endpoints` replaces where the others reach a replica (a test that
  // plays that replica itself listens there).
  void configure(int count, Timing timing = {},
                 const std::map<std::string, std::string>& endpoints = {}) {
    for (int k = 1; k <= count; ++k) {
      const std::string id = "r" + std::to_string(k);
      Replica replica;
      replica.id = id;
      const std::string home = dir_.path() + "/" + id;
      replica.state = home + "/state";
      replica.run = home + "/run";
      replica.config = home + "/config.json";
      replica.database = replica.state + "/manager.sqlite3";
      replica.socket = replica.run + "/control.sock";
      replica.port = free_port();
      for (const std::string& d : {home, replica.state, replica.run}) {
        ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
        ::chmod(d.c_str(), 0700);
      }
      replicas_.emplace(id, std::move(replica));
    }
    for (auto& [id, replica] : replicas_) {
      write_file(replica.config, configuration_of(id, timing, endpoints));
    }
  }

  Replica& replica(const std::string& id) { return replicas_.at(id); }

  std::vector<std::string> arguments(const std::string& id) {
    const Replica& r = replica(id);
    return {"--config", r.config, "--state-dir", r.state, "--runtime-dir", r.run};
  }

  // The group's declared shape, as every configuration file states it.
  std::string manager_json() const {
    std::string replicas, grants;
    for (const auto& [id, replica] : replicas_) {
      if (!replicas.empty()) {
        replicas += ",";
        grants += ",";
      }
      replicas += R"({"replica_id":")" + id + R"(","host_id":"host-)" + id.substr(1) + R"("})";
      grants += R"({"scope":"site/)" + id + R"(","owner_replica_id":")" + id + R"("})";
    }
    return R"({"logical_manager_id":"demo-manager","replicas":[)" + replicas + R"(],"grants":[)" +
           grants + "]}";
  }

  void start(const std::string& id) {
    Replica& r = replica(id);
    r.daemon = std::make_unique<BackgroundProcess>(BINARY, arguments(id), ENABLED);
    ASSERT_TRUE(wait_until_listening(r.socket, *r.daemon)) << id << ": the daemon did not listen";
  }

  std::string ask(const std::string& id, const std::string& request) {
    auto client = connect_unix(replica(id).socket);
    if (!client) return "<connect failed>";
    if (!send_all(client->get(), request)) return "<send failed>";
    ::shutdown(client->get(), SHUT_WR);
    return read_to_end(client->get());
  }

  // The status document of `id`, parsed.
  json::Value status(const std::string& id) {
    const std::string text = ask(id, R"({"operation":"status"})");
    auto document = json::parse(text);
    EXPECT_TRUE(document) << text;
    return document.value_or(json::Value{});
  }

  // The status entry `id` keeps for `peer`.
  json::Value peer_status(const std::string& id, const std::string& peer) {
    return peer_entry(status(id), peer);
  }

  // Appends one observation of `id` in its own scope.
  std::string append(const std::string& id, const std::string& operation_id,
                     const std::string& value) {
    return ask(id, append_request(operation_id, value, "site/" + id, "door"));
  }

  Outcome stop(const std::string& id) {
    EXPECT_EQ(ask(id, R"({"operation":"shutdown"})"), SHUTDOWN_ANSWER);
    auto outcome = replica(id).daemon->wait(15s);
    EXPECT_TRUE(outcome) << id << " did not stop";
    return outcome.value_or(Outcome{});
  }

  // `--inspect-store` of `id`'s store, parsed; works while the daemon runs.
  json::Value inspect(const std::string& id) {
    std::vector<std::string> args = {"--config", replica(id).config, "--state-dir",
                                     replica(id).state, "--inspect-store"};
    const Outcome outcome = run_binary(BINARY, args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    auto document = json::parse(outcome.out);
    EXPECT_TRUE(document) << outcome.out;
    return document.value_or(json::Value{});
  }

  // Polls `condition` until it holds (at most `limit`).
  static bool eventually(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  std::string configuration_of(const std::string& id, const Timing& timing,
                               const std::map<std::string, std::string>& endpoints) const {
    std::string peers;
    for (const auto& [peer_id, peer] : replicas_) {
      if (peer_id == id) continue;
      const auto overridden = endpoints.find(peer_id);
      const std::string at =
          overridden != endpoints.end() ? overridden->second : endpoint(peer.port);
      if (!peers.empty()) peers += ",";
      peers += R"({"replica_id":")" + peer_id + R"(","endpoint":")" + at +
               R"(","shared_key_hex":")" + pair_key(id, peer_id) + R"("})";
    }
    const Replica& self = replicas_.at(id);
    return configuration_json({.replica_id = id,
                               .database = self.database,
                               .manager = manager_json(),
                               .bind = endpoint(self.port),
                               .peers = peers,
                               .socket = self.socket},
                              timing);
  }

  TempDir dir_;
  std::map<std::string, Replica> replicas_;
};

}  // namespace corvane_tests

#endif
