// What this replica knows each peer holds, so that a push carries only the
// facts the peer is not known to hold.
//
// A peer is known to hold a fact once it confirmed, with a verified
// "imported" reply, a push that carried it, or once it pushed the fact to
// this replica in a request this replica verified and imported: a pusher
// exports only facts from its own store. The knowledge lives in memory and
// starts empty, so the first pushes after a start carry everything.
//
// `HeldFacts` is a plain value. `KnowledgeTable` is thread-safe: every
// member function takes the table's own mutex, held only for in-memory work.
#ifndef CORVANE_MANAGERD_PEER_KNOWLEDGE_H
#define CORVANE_MANAGERD_PEER_KNOWLEDGE_H

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fact.h"

namespace corvane_manager_resident_lab {

// A set of event identities (origin replica, producer sequence) kept small:
// per origin, every sequence from 1 up to a contiguous mark, plus the
// sequences known above it. Sequences start at 1; 0 is never held.
class HeldFacts {
 public:
  // Adds one identity; adding a held one changes nothing.
  void add(const std::string& origin, std::uint64_t sequence);
  bool contains(const std::string& origin, std::uint64_t sequence) const;
  // How many identities are held.
  std::uint64_t count() const { return count_; }
  // Per origin, the sequence up to which every identity is held.
  std::map<std::string, std::uint64_t> marks() const;

  friend bool operator==(const HeldFacts&, const HeldFacts&) = default;

 private:
  struct Origin {
    std::uint64_t contiguous = 0;   // every sequence 1..contiguous is held
    std::set<std::uint64_t> above;  // held sequences above contiguous + 1

    friend bool operator==(const Origin&, const Origin&) = default;
  };
  std::map<std::string, Origin> origins_;
  std::uint64_t count_ = 0;
};

// One peer's entry: what it holds, and when it last pushed to this replica.
struct PeerKnowledge {
  HeldFacts held;
  std::optional<std::chrono::steady_clock::time_point> last_pushed;
};

class KnowledgeTable {
 public:
  KnowledgeTable() = default;
  KnowledgeTable(const KnowledgeTable&) = delete;
  KnowledgeTable& operator=(const KnowledgeTable&) = delete;

  // `peer_id` holds every one of `facts`.
  void learn(const std::string& peer_id, const std::vector<corvane_manager_ha_lab::Fact>& facts);
  // `peer_id` pushed `facts` to this replica at `when`: it holds them.
  void learn_pushed(const std::string& peer_id,
                    const std::vector<corvane_manager_ha_lab::Fact>& facts,
                    std::chrono::steady_clock::time_point when);
  // Forgets what `peer_id` was known to hold: it has lost facts.
  void forget(const std::string& peer_id);

  // Per origin, the sequence up to which `peer_id` is known to hold every
  // fact: what a push to it may leave out without looking.
  std::map<std::string, std::uint64_t> marks(const std::string& peer_id) const;

  // The facts of `history` that `peer_id` is not known to hold, in their
  // order, and how many facts it is known to hold.
  struct Missing {
    std::vector<corvane_manager_ha_lab::Fact> facts;
    std::uint64_t held = 0;
  };
  Missing missing(const std::string& peer_id,
                  std::vector<corvane_manager_ha_lab::Fact> history) const;

  std::optional<std::chrono::steady_clock::time_point> last_pushed(
      const std::string& peer_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PeerKnowledge> peers_;  // guarded by mutex_
};

}  // namespace corvane_manager_resident_lab

#endif
