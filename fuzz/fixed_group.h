// The small group the fuzzers check facts and snapshots against, the one of
// the repository's test vectors: logical manager "lm", replicas r2, r1 and
// r3 on hosts h2, h1 and h3, r2 owning "ops/db", r1 "ops-x" and r3 "alpha".
// The seed corpora are written for it.
//
// Pure; each fuzzer runs single-threaded.
#ifndef CORVANE_FUZZ_FIXED_GROUP_H
#define CORVANE_FUZZ_FIXED_GROUP_H

#include <string>

#include "fuzz_support.h"
#include "replica.h"
#include "topology.h"

namespace corvane_fuzz {

inline corvane_manager_ha_lab::durable::Configuration fixed_configuration() {
  return {.logical_manager_id = "lm",
          .replicas = {{"r2", "h2"}, {"r1", "h1"}, {"r3", "h3"}},
          .grants = {{"ops/db", "r2"}, {"ops-x", "r1"}, {"alpha", "r3"}}};
}

inline const corvane_manager_ha_lab::Topology& fixed_topology() {
  static const corvane_manager_ha_lab::Topology topology = [] {
    auto made = fixed_configuration().topology();
    require(made.has_value());
    return *made;
  }();
  return topology;
}

// A fresh replica `replica_id` of the group, holding nothing.
inline corvane_manager_ha_lab::Replica fixed_replica(const std::string& replica_id) {
  auto replica = fixed_topology().instantiate(replica_id);
  require(replica.has_value());
  return std::move(*replica);
}

}  // namespace corvane_fuzz

#endif
