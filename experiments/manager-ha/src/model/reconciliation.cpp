// Full-exchange agreement, coordinator choice and exclusive-service permits.
//
// Pure computation; safe from any thread.
#include "reconciliation.h"

#include <algorithm>
#include <set>

namespace corvane_manager_ha_lab {

namespace {
// These texts are the whole error value handed back to callers, and the tests compare them
// character for character, so any rewording has to be repeated there.
constexpr std::string_view NOT_ALL =
    "all declared replicas must participate in laboratory reconciliation";
constexpr std::string_view NOT_IDENTICAL =
    "histories must be exchanged and identical before coordination";
constexpr std::string_view NOT_COORDINATOR = "only the reconciled coordinator is eligible";
constexpr std::string_view BLOCKED = "exclusive service is blocked by conflicting facts";
constexpr std::string_view NO_CLAIM =
    "coordinator has no reconciled active claim for this exclusive service";

// Converts a fixed message into the error side of any std::expected whose error type is
// std::string, so one helper serves both functions below.
std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}
}  // namespace

std::expected<Reconciliation, std::string> Reconciliation::after_full_exchange(
    const Topology& topology, std::span<const Replica* const> replicas) {
  // Only the count is compared here. With the right count, a repeat such as r1, r3, r1 passes this
  // line and is refused below as NOT_IDENTICAL, while r1, r2, r3, r1 already fails here with
  // NOT_ALL.
  if (replicas.size() != topology.replicas.size()) return refuse(NOT_ALL);
  // The first replica's facts are the yardstick every replica, itself included, is compared
  // against, and the history and view are built from them.
  const Replica& reference = *replicas.front();
  std::set<std::string> seen;
  for (const Replica* replica : replicas) {
    // Each replica must hold a topology equal to the one supplied, carry an identity not yet seen
    // in this call, and hold a fact map equal to the reference's in both keys and fact contents;
    // the first failure refuses the whole group.
    if (replica->topology != topology || !seen.insert(replica->replica_id).second ||
        replica->facts != reference.facts) {
      return refuse(NOT_IDENTICAL);
    }
  }
  Reconciliation reconciliation;
  // Every declared replica took part exactly once, so this is the smallest
  // declared identity whatever order the replicas came in.
  reconciliation.coordinator_replica_id = *seen.begin();
  reconciliation.history.reserve(reference.facts.size());
  // facts is a std::map keyed by event_id, so history lists identities in ascending key order,
  // which is the order Replica::advertises later compares against.
  for (const auto& [id, fact] : reference.facts) reconciliation.history.push_back(id);
  reconciliation.view = materialize(reference.facts);
  return reconciliation;
}

std::expected<ServicePermit, std::string> Reconciliation::authorize_exclusive_service(
    const std::string& replica_id, const std::string& exclusive_service) const {
  // The checks run as coordinator, then blocked resource, then own claim, so a non-coordinator
  // gets NOT_COORDINATOR even for a contested or unknown service.
  if (replica_id != coordinator_replica_id) return refuse(NOT_COORDINATOR);
  if (view.blocked_exclusive_resources.contains(exclusive_service)) return refuse(BLOCKED);
  // Looks through the view's current entries for an active claim on this service that the
  // coordinator itself originated; an active claim on it from any other replica does not qualify.
  const auto claim = std::ranges::find_if(view.current, [&](const auto& entry) {
    const Fact& fact = entry.second;
    return fact.active_claim && fact.exclusive_resource == exclusive_service &&
           fact.origin_replica_id == replica_id;
  });
  if (claim == view.current.end()) return refuse(NO_CLAIM);
  // The permit carries a copy of the whole history, so Replica::advertises can later confirm that
  // the replica still holds exactly these facts.
  return ServicePermit{replica_id, exclusive_service, claim->second.event_id, history};
}

}  // namespace corvane_manager_ha_lab
