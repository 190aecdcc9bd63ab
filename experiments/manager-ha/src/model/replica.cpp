// Origination, admission and chain checks of one replica's fact history.
//
// Not thread-safe: a Replica is worked on by one request at a time.
#include "replica.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <vector>

#include "reconciliation.h"

namespace corvane_manager_ha_lab {

namespace {
// The largest producer sequence or subject revision.
constexpr std::uint64_t MAX_COUNT = std::numeric_limits<std::uint64_t>::max();

// Each refusal returns one of these exact texts, and the tests compare them verbatim.
constexpr std::string_view NOT_OWNER = "replica does not own this disconnected-write scope";
constexpr std::string_view REQUIRED = "subject and value are required";
constexpr std::string_view CLAIM_WITHOUT_RESOURCE =
    "an active claim requires an exclusive resource";
constexpr std::string_view BLOCKED =
    "subject history is incomplete or forked; further writes are blocked";
constexpr std::string_view REVISION_EXHAUSTED = "subject revision exhausted";
constexpr std::string_view SEQUENCE_EXHAUSTED = "producer sequence exhausted";
constexpr std::string_view UNDECLARED_ORIGIN = "fact origin is not a declared replica";
constexpr std::string_view INVALID = "invalid or out-of-scope fact";
constexpr std::string_view PREDECESSOR_MISMATCH =
    "first revision and predecessor relation disagree";
constexpr std::string_view COLLISION = "event identity collision with different bytes";
constexpr std::string_view BEYOND_HONEST_COUNTS =
    "producer sequence or subject revision beyond any honest history";

std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}

// Exact lookup of the scope's single owner: a sub-path such as ops-x/disk is a different key and
// is owned by no one unless granted itself.
bool owns(const Topology& topology, const std::string& scope, const std::string& replica_id) {
  const auto owner = topology.scope_owners.find(scope);
  return owner != topology.scope_owners.end() && owner->second == replica_id;
}

// Everything a fact must satisfy on its own against the declared group,
// once its origin is known to be declared.
bool well_formed(const Topology& topology, const ReplicaConfig& origin, const Fact& fact) {
  // The identity has to be exactly what event_id derives from the origin and sequence, so an
  // unpadded or mismatched identity fails. For a claim only the presence of a resource is checked,
  // so an empty resource name still counts.
  return fact.logical_manager_id == topology.logical_manager_id &&
         fact.origin_host_id == origin.host_id && owns(topology, fact.scope, origin.replica_id) &&
         fact.event_id == event_id(fact.origin_replica_id, fact.producer_sequence) &&
         fact.producer_sequence != 0 && fact.subject_revision != 0 && !fact.subject.empty() &&
         !fact.value.empty() && (!fact.active_claim || fact.exclusive_resource.has_value());
}

// One complete chain: revisions 1, 2, ... each naming the fact before it.
bool unbroken_chain(const std::vector<const Fact*>& chain) {
  // Position i must hold revision i + 1. For example, revisions 1, 2, 2 (a fork) fail at index 2,
  // and 1, 3 (a gap) fail at index 1.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const Fact& fact = *chain[i];
    if (fact.subject_revision != i + 1) return false;
    // The first fact must have no predecessor, and each later one must name the identity of the
    // fact just before it in the sorted chain.
    if (i == 0 ? fact.predecessor.has_value() : fact.predecessor != chain[i - 1]->event_id) {
      return false;
    }
  }
  return true;
}
}  // namespace

std::expected<void, std::string> within_honest_counts(const Fact& fact) {
  // Both counts are tested against the same bound, and the first that exceeds it refuses the fact.
  if (fact.producer_sequence > MAX_HONEST_COUNT || fact.subject_revision > MAX_HONEST_COUNT) {
    return refuse(BEYOND_HONEST_COUNTS);
  }
  return {};
}

std::expected<std::optional<Fact>, std::string> Replica::local_subject_head(
    const std::string& scope, const std::string& subject) const {
  // Only this replica's own facts for the scope and subject are gathered; facts from other origins
  // are left out of the chain.
  std::vector<const Fact*> chain;
  for (const auto& [id, fact] : facts) {
    if (fact.origin_replica_id == replica_id && fact.scope == scope && fact.subject == subject) {
      chain.push_back(&fact);
    }
  }
  // Sorting by revision, then identity, places the two revision-2 facts of a fork side by side,
  // and the chain check then fails on the second of them.
  std::ranges::stable_sort(chain, [](const Fact* a, const Fact* b) {
    return std::tie(a->subject_revision, a->event_id) < std::tie(b->subject_revision, b->event_id);
  });
  // A subject with no facts of its own has no head, and observe then writes revision 1.
  if (chain.empty()) return std::optional<Fact>();
  if (!unbroken_chain(chain)) return refuse(BLOCKED);
  return std::optional<Fact>(*chain.back());
}

std::expected<Fact, std::string> Replica::observe(const std::string& scope,
                                                  const std::string& subject,
                                                  std::optional<std::string> exclusive_resource,
                                                  bool active_claim, const std::string& value) {
  // The argument checks run in the order scope, then subject and value, then claim, and the tests
  // rely on that order.
  if (!owns(topology, scope, replica_id)) return refuse(NOT_OWNER);
  if (subject.empty() || value.empty()) return refuse(REQUIRED);
  if (active_claim && !exclusive_resource) return refuse(CLAIM_WITHOUT_RESOURCE);
  auto head = local_subject_head(scope, subject);
  if (!head) return std::unexpected(std::move(head.error()));
  // A head at the largest revision leaves no number for the next one, so the write is refused
  // before anything is built.
  if (*head && (*head)->subject_revision == MAX_COUNT) return refuse(REVISION_EXHAUSTED);

  Fact fact;
  // The identity uses the current counter; the counter is advanced only further down.
  fact.event_id = event_id(replica_id, next_producer_sequence);
  fact.logical_manager_id = topology.logical_manager_id;
  fact.origin_replica_id = replica_id;
  fact.origin_host_id = host_id;
  fact.producer_sequence = next_producer_sequence;
  fact.scope = scope;
  fact.subject = subject;
  // The revision follows the head: a head at revision 3 gives revision 4, with the head's identity
  // as predecessor.
  fact.subject_revision = *head ? (*head)->subject_revision + 1 : 1;
  if (*head) fact.predecessor = (*head)->event_id;
  fact.exclusive_resource = std::move(exclusive_resource);
  fact.active_claim = active_claim;
  fact.value = value;

  // Refused before the counter moves, since adding one would wrap around to zero.
  if (next_producer_sequence == MAX_COUNT) return refuse(SEQUENCE_EXHAUSTED);
  // The sequence is spent even if the fact is refused below, so a number is
  // never handed out twice.
  ++next_producer_sequence;
  // The new fact goes through the same checks as any received fact, so a host_id unlike the
  // declared one is refused as INVALID, and a counter that fell behind its own history gives
  // COLLISION, both after the sequence was spent.
  auto ingested = ingest(fact);
  if (!ingested) return std::unexpected(std::move(ingested.error()));
  return fact;
}

std::expected<void, std::string> Replica::ingest(Fact fact) {
  // The origin is looked up first because well_formed needs its declared host, so an undeclared
  // origin is reported ahead of every other fault.
  const auto origin = topology.replicas.find(fact.origin_replica_id);
  if (origin == topology.replicas.end()) return refuse(UNDECLARED_ORIGIN);
  if (!well_formed(topology, origin->second, fact)) return refuse(INVALID);
  // Revision 1 must have no predecessor and any later revision must have one; which earlier fact
  // is named is not checked here.
  if ((fact.subject_revision == 1) != !fact.predecessor.has_value()) {
    return refuse(PREDECESSOR_MISMATCH);
  }
  // A fact already held is looked up only after the shape checks, so a malformed fact with a held
  // identity is refused as malformed rather than as a collision.
  if (const auto held = facts.find(fact.event_id); held != facts.end()) {
    if (held->second == fact) return {};
    return refuse(COLLISION);
  }
  if (fact.origin_replica_id == replica_id) {
    // A local fact at the largest sequence would leave the counter with nothing to advance to, so
    // it is refused.
    if (fact.producer_sequence == MAX_COUNT) return refuse(SEQUENCE_EXHAUSTED);
    // Taking the maximum lets local facts arrive in any order: ingesting sequences 5 and then 2
    // leaves the counter at 6.
    next_producer_sequence = std::max(next_producer_sequence, fact.producer_sequence + 1);
  }
  // The identity is copied before the fact is moved into the map.
  std::string id = fact.event_id;
  facts.emplace(std::move(id), std::move(fact));
  return {};
}

bool Replica::advertises(const std::string& exclusive_service,
                         const std::optional<ServicePermit>& permit) const {
  // The cheap checks come first: the permit must exist, name this replica and service, refer to a
  // held claim, and list exactly as many identities as the replica holds.
  if (!permit || permit->replica_id != replica_id ||
      permit->exclusive_service != exclusive_service || !facts.contains(permit->claim_event_id) ||
      permit->history.size() != facts.size()) {
    return false;
  }
  // The facts are walked in event_id order and compared one by one with the permit's list, so the
  // same identities in another order fail.
  return std::ranges::equal(facts, permit->history, [](const auto& held, const std::string& id) {
    return held.first == id;
  });
}

}  // namespace corvane_manager_ha_lab
