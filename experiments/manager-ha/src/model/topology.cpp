/*
 * Turns a declared replica group into a checked Topology, or into the message of the first rule it
 * breaks. Configuration::topology hands its fields to Topology::create. create first takes every
 * replica, rejecting empty or repeated replica and host identities, and only then takes the
 * grants. Because of that order, a grant may name any declared replica wherever it sits in the
 * list. Each grant is compared with every grant already accepted, so overlapping scopes are
 * refused whichever comes first. instantiate builds a Replica only for a replica identity the
 * topology holds.
 */
#include "topology.h"

#include <set>

#include "replica.h"

namespace corvane_manager_ha_lab {

namespace {
constexpr std::string_view REQUIRED = "logical manager identity and replicas are required";
constexpr std::string_view UNIQUE = "replica and host identities must be non-empty and unique";
constexpr std::string_view OWNED = "every scope must have exactly one known replica owner";

// `longer` continues `prefix` at a segment boundary.
bool extends(std::string_view longer, std::string_view prefix) {
  // The size check keeps the index inside `longer`. For example, ("ops/db", "ops") is true because
  // position 3 is '/', while ("ops-db", "ops") and ("opsx", "ops") are false.
  return longer.size() > prefix.size() && longer.starts_with(prefix) &&
         longer[prefix.size()] == '/';
}
}  // namespace

bool scopes_overlap(std::string_view a, std::string_view b) {
  // Symmetric: it tests both directions, so argument order never matters.
  return a == b || extends(a, b) || extends(b, a);
}

std::expected<Topology, std::string> durable::Configuration::topology() const {
  return Topology::create(logical_manager_id, replicas, grants);
}

std::expected<Topology, std::string> Topology::create(std::string logical_manager_id,
                                                      std::vector<ReplicaConfig> replicas,
                                                      std::vector<ScopeGrant> grants) {
  if (logical_manager_id.empty() || replicas.empty()) {
    return std::unexpected(std::string(REQUIRED));
  }
  Topology topology;
  topology.logical_manager_id = std::move(logical_manager_id);
  // Replica identities are checked against the map being filled, and host identities against this
  // separate set.
  std::set<std::string> hosts;
  for (ReplicaConfig& replica : replicas) {
    if (replica.replica_id.empty() || replica.host_id.empty() ||
        topology.replicas.contains(replica.replica_id) || hosts.contains(replica.host_id)) {
      return std::unexpected(std::string(UNIQUE));
    }
    hosts.insert(replica.host_id);
    // The key is copied first because `replica` is moved into the map in the same call.
    std::string id = replica.replica_id;
    topology.replicas.emplace(std::move(id), std::move(replica));
  }
  for (ScopeGrant& grant : grants) {
    // All replicas are already in the map here, so the owner may appear anywhere in the replica
    // list.
    if (grant.scope.empty() || !topology.replicas.contains(grant.owner_replica_id)) {
      return std::unexpected(std::string(OWNED));
    }
    // Each new scope is compared with every scope already accepted, so "ops" then "ops/db" and
    // "ops/db" then "ops" are both refused.
    for (const auto& [scope, owner] : topology.scope_owners) {
      if (scopes_overlap(scope, grant.scope)) return std::unexpected(std::string(OWNED));
    }
    topology.scope_owners.emplace(std::move(grant.scope), std::move(grant.owner_replica_id));
  }
  return topology;
}

std::expected<Replica, std::string> Topology::instantiate(const std::string& replica_id) const {
  const auto found = replicas.find(replica_id);
  // Lookup is by exact replica identity.
  if (found == replicas.end()) return std::unexpected(std::string("unknown replica"));
  return Replica(*this, found->second.replica_id, found->second.host_id);
}

}  // namespace corvane_manager_ha_lab
