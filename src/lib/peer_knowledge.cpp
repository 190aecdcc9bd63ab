/*
 * Tracks which facts each peer is known to hold. HeldFacts stores a compact set per origin: a
 * contiguous mark, plus a sorted set of sequences above it. KnowledgeTable maps peer IDs to a
 * HeldFacts and the time of that peer's last push, all under one mutex. Replication calls learn or
 * learn_pushed when a peer confirms or pushes facts. It calls marks and missing to decide what to
 * export and send, and forget when a peer turns out to have lost facts.
 */
#include "lib/peer_knowledge.h"

#include <utility>

namespace corvane_manager_resident_lab {

using corvane_manager_ha_lab::Fact;

namespace {

// Only the origin and producer sequence of each fact are recorded; its other fields play no part
// in what is held.
void add_all(HeldFacts& held, const std::vector<Fact>& facts) {
  for (const Fact& fact : facts) held.add(fact.origin_replica_id, fact.producer_sequence);
}

}  // namespace

void HeldFacts::add(const std::string& origin, std::uint64_t sequence) {
  // Zero and repeated identities return before count_ changes, so count_ is the number of distinct
  // identities held.
  if (sequence == 0 || contains(origin, sequence)) return;
  // The origin's entry is created only after the checks above, so an origin that was only given
  // zero or repeats gets no entry.
  Origin& held = origins_[origin];
  ++count_;
  // Out-of-order arrivals wait in `above`. For example, with contiguous 2, adding 5 stores 5 there
  // and leaves the mark at 2.
  if (sequence != held.contiguous + 1) {
    held.above.insert(sequence);
    return;
  }
  held.contiguous = sequence;
  // The new mark may join it to sequences already known above.
  while (!held.above.empty() && *held.above.begin() == held.contiguous + 1) {
    held.contiguous = *held.above.begin();
    held.above.erase(held.above.begin());
  }
}

bool HeldFacts::contains(const std::string& origin, std::uint64_t sequence) const {
  const auto found = origins_.find(origin);
  if (found == origins_.end() || sequence == 0) return false;
  return sequence <= found->second.contiguous || found->second.above.contains(sequence);
}

std::map<std::string, std::uint64_t> HeldFacts::marks() const {
  std::map<std::string, std::uint64_t> marks;
  for (const auto& [origin, held] : origins_) marks.emplace(origin, held.contiguous);
  return marks;
}

void KnowledgeTable::learn(const std::string& peer_id, const std::vector<Fact>& facts) {
  const std::lock_guard lock(mutex_);
  add_all(peers_[peer_id].held, facts);
}

void KnowledgeTable::learn_pushed(const std::string& peer_id, const std::vector<Fact>& facts,
                                  std::chrono::steady_clock::time_point when) {
  const std::lock_guard lock(mutex_);
  PeerKnowledge& peer = peers_[peer_id];
  add_all(peer.held, facts);
  peer.last_pushed = when;
}

void KnowledgeTable::forget(const std::string& peer_id) {
  const std::lock_guard lock(mutex_);
  // Only the held facts are cleared; last_pushed survives. operator[] also creates an empty entry
  // for a peer that was never seen.
  peers_[peer_id].held = HeldFacts{};
}

std::map<std::string, std::uint64_t> KnowledgeTable::marks(const std::string& peer_id) const {
  const std::lock_guard lock(mutex_);
  const auto found = peers_.find(peer_id);
  // An unknown peer has no marks, so an export built from them leaves nothing out.
  if (found == peers_.end()) return {};
  return found->second.held.marks();
}

KnowledgeTable::Missing KnowledgeTable::missing(const std::string& peer_id,
                                                std::vector<Fact> history) const {
  const std::lock_guard lock(mutex_);
  const auto found = peers_.find(peer_id);
  // A peer with no entry holds nothing, so all of history is missing and its held count is 0.
  if (found == peers_.end()) return Missing{std::move(history), 0};
  const HeldFacts& held = found->second.held;
  std::erase_if(history, [&](const Fact& fact) {
    return held.contains(fact.origin_replica_id, fact.producer_sequence);
  });
  // `held` counts every identity the peer is known to hold, including ones that are not in
  // `history`.
  return Missing{std::move(history), held.count()};
}

std::optional<std::chrono::steady_clock::time_point> KnowledgeTable::last_pushed(
    const std::string& peer_id) const {
  const std::lock_guard lock(mutex_);
  const auto found = peers_.find(peer_id);
  if (found == peers_.end()) return std::nullopt;
  return found->second.last_pushed;
}

}  // namespace corvane_manager_resident_lab
