/*
 * Helpers of the shared state: the poisoning peer-table lock, start-up entries, millisecond
 * truncation and the incoming peak.
 */
#include "lib/shared.h"

namespace corvane_manager_resident_lab {

PeerTable::Guard::~Guard() {
  // Poisons only if the guard still owns the lock and more exceptions are in flight than when it
  // was taken.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) table_->poisoned_ = true;
}

std::expected<PeerTable::Guard, std::string> PeerTable::lock() {
  std::unique_lock lock(mutex_);
  if (poisoned_) return std::unexpected(std::string(STATUS_LOCK_POISONED));
  return Guard(*this, std::move(lock));
}

PeerEntries initial_peer_entries(const std::vector<corvane_manager_network_lab::Peer>& peers,
                                 Clock::time_point now) {
  PeerEntries entries;
  for (const auto& peer : peers) {
    entries.emplace(peer.replica_id, PeerEntry{PeerStatus{}, std::nullopt, now});
  }
  return entries;
}

std::uint64_t whole_ms(std::chrono::nanoseconds duration) {
  // A negative duration, such as an attempt already due, gives 0 instead of wrapping.
  if (duration <= std::chrono::nanoseconds::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

void Shared::enter_incoming() {
  const std::uint64_t now_active = active_incoming.fetch_add(1) + 1;
  std::uint64_t peak = peak_incoming.load();
  // A failed exchange reloads peak, so the loop ends once any thread's peak reaches this count.
  while (now_active > peak && !peak_incoming.compare_exchange_weak(peak, now_active)) {
  }
}

}  // namespace corvane_manager_resident_lab
