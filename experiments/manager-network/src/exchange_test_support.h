// Helpers for the tests of whole exchanges: a two-replica group whose
// replicas r1 and r2 each have a store under one private directory, the
// records of a store's audit trail, and requests and replies built and
// signed the way a peer would build them.
//
// Header-only (every .cpp here belongs to the library). Test use only; one
// group per test, used from the test's thread (a serving thread gets a node
// of its own).
#ifndef CORVANE_MANAGER_NETWORK_EXCHANGE_TEST_SUPPORT_H
#define CORVANE_MANAGER_NETWORK_EXCHANGE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "authentication.h"
#include "durable/audit_verify.h"
#include "durable/connection.h"
#include "durable/request.h"
#include "durable/store.h"
#include "durable/test_support.h"
#include "exchange_hooks.h"
#include "lib/node.h"
#include "socket_test_support.h"
#include "wire.h"

namespace corvane_manager_ha_lab::durable {

inline void PrintTo(AuditPhase phase, std::ostream* out) { *out << json::enum_text(phase); }
inline void PrintTo(AuditOutcome outcome, std::ostream* out) { *out << json::enum_text(outcome); }

}  // namespace corvane_manager_ha_lab::durable

namespace corvane_manager_network_lab::testing_support {

namespace durable = corvane_manager_ha_lab::durable;

// The key r1 and r2 share.
inline const std::string PAIR_KEY = std::string(32, 'a') + std::string(32, '5');

inline durable::Configuration two_replicas() {
  return durable::Configuration{
      "lm", {{"r1", "h1"}, {"r2", "h2"}}, {{"site/r1", "r1"}, {"site/r2", "r2"}}};
}

// r1 and r2, each with its own store; `r2_endpoint` is where r1 reaches r2.
class Group {
 public:
  explicit Group(const SocketAddress& r2_endpoint)
      : r1_(configuration("r1", "r2", r2_endpoint)),
        r2_(configuration("r2", "r1", unused_loopback_address())) {}

  const ConfigurationFile& file(const std::string& id) const { return id == "r1" ? r1_ : r2_; }

  // A node of `id`, running `hooks` in its exchanges when given.
  Node open(const std::string& id, ExchangeHooks* hooks = nullptr) const {
    auto node = file(id).open(hooks);
    EXPECT_TRUE(node) << node.error().text();
    return std::move(*node);
  }

  // A store of its own on `id`'s file, beside any node of `id`.
  durable::Store store(const std::string& id) const {
    const ConfigurationFile& config = file(id);
    auto store = durable::Store::open(config.database_path, config.manager, config.replica_id);
    EXPECT_TRUE(store) << store.error().text();
    return std::move(*store);
  }

  // Appends an observation of `id` in its own scope.
  void append(const std::string& id, const std::string& operation_id, const std::string& value) {
    const durable::Request observe{
        durable::Request::Observe{operation_id, "site/" + id, "door", std::nullopt, false, value}};
    auto stored = store(id).execute(observe);
    EXPECT_TRUE(stored) << stored.error().text();
  }

  durable::Snapshot snapshot(const std::string& id) const {
    auto exported = store(id).execute(durable::Request{durable::Request::Export{}});
    EXPECT_TRUE(exported) << exported.error().text();
    return std::get<durable::Response::Snapshot>(exported->value).snapshot;
  }

  std::size_t history_len(const std::string& id) const { return snapshot(id).facts.size(); }

  // Every audit record of `id`'s store, in audit_event_id order, read and
  // verified through a connection of the test's own.
  std::vector<durable::ExchangeAuditEvent> trail(const std::string& id) const {
    const durable::Store opened = store(id);  // the file exists and is this replica's
    auto connection =
        durable::Connection::open(file(id).database_path, durable::OpenMode::ReadWrite);
    EXPECT_TRUE(connection) << connection.error().text();
    if (!connection) return {};
    auto stored = durable::load_audits(*connection, opened.topology(), id);
    EXPECT_TRUE(stored) << stored.error().text();
    std::vector<durable::ExchangeAuditEvent> events;
    for (auto& evidence : stored.value_or(std::vector<durable::ExchangeAuditEvidence>{})) {
      events.push_back(std::move(evidence.event));
    }
    return events;
  }

 private:
  ConfigurationFile configuration(const std::string& id, const std::string& peer_id,
                                  const SocketAddress& peer_endpoint) const {
    ConfigurationFile file;
    file.replica_id = id;
    file.database_path = dir_ / (id + ".sqlite3");
    file.manager = two_replicas();
    file.bind = unused_loopback_address();
    file.peers = {Peer{peer_id, peer_endpoint, PAIR_KEY}};
    return file;
  }

  durable::testing_support::TempDir dir_;  // before the files that point into it
  ConfigurationFile r1_, r2_;
};

// The events of one attempt, in the order the trail lists them, as
// (phase, outcome) pairs.
using PhaseOutcome = std::pair<durable::AuditPhase, durable::AuditOutcome>;

// The attempts of a trail, each as its records in phase order.
inline std::map<std::string, std::vector<durable::ExchangeAuditEvent>> by_attempt(
    const std::vector<durable::ExchangeAuditEvent>& trail) {
  std::map<std::string, std::vector<durable::ExchangeAuditEvent>> attempts;
  for (const auto& event : trail) attempts[event.attempt_id].push_back(event);
  for (auto& [id, events] : attempts) {
    std::ranges::sort(events, {}, &durable::ExchangeAuditEvent::phase);
  }
  return attempts;
}

inline std::vector<PhaseOutcome> phases(const std::vector<durable::ExchangeAuditEvent>& events) {
  std::vector<PhaseOutcome> out;
  for (const auto& event : events) out.emplace_back(event.phase, event.outcome);
  return out;
}

// A request from `source` to `destination` pushing `snapshot`, signed with
// `key`.
inline WireRequest signed_request(const std::string& source, const std::string& destination,
                                  const std::string& operation_id, const std::string& nonce,
                                  durable::Snapshot snapshot, const std::string& key = PAIR_KEY) {
  WireRequest request;
  request.protocol = PROTOCOL;
  request.source_replica_id = source;
  request.destination_replica_id = destination;
  request.operation_id = operation_id;
  request.nonce = nonce;
  request.snapshot = std::move(snapshot);
  request.mac_hex = mac(key, request).value();
  return request;
}

// `body` as one frame: its 4-byte big-endian length, then the body.
inline std::string framed(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
  frame += body;
  return frame;
}

}  // namespace corvane_manager_network_lab::testing_support

#endif
