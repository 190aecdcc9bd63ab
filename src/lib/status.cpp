/*
 * Builds the status document: copies the peer table under its lock, turns stored instants into
 * ages and waits at now, then adds the shared counters and configured limits.
 */
#include "lib/status.h"

#include "lib/control.h"

namespace corvane_manager_resident_lab {

std::map<std::string, PeerStatus> peer_statuses(const PeerEntries& entries, Clock::time_point now) {
  std::map<std::string, PeerStatus> out;
  for (const auto& [id, entry] : entries) {
    PeerStatus status = entry.status;
    // A stored age is discarded; it is recomputed from last_success, or stays null when there was
    // none.
    status.last_success_age_ms.reset();
    if (entry.last_success) status.last_success_age_ms = whole_ms(now - *entry.last_success);
    // A due time already past gives 0, since whole_ms clamps negatives.
    status.next_attempt_in_ms = whole_ms(entry.next_attempt - now);
    out.emplace(id, std::move(status));
  }
  return out;
}

std::string status_response(const Configuration& configuration, Shared& shared,
                            Clock::time_point now) {
  Status status;
  {
    auto table = shared.peers.lock();
    // A poisoned table yields only the unavailable document, with no counters.
    if (!table) return std::string(STATUS_UNAVAILABLE);
    status.peers = peer_statuses(table->entries(), now);
  }
  status.replica_id = configuration.network.replica_id;
  // Each counter is a separate load, so together they need not be one instant's values.
  status.active_incoming = shared.active_incoming.load();
  status.peak_incoming = shared.peak_incoming.load();
  status.rejected_connections = shared.rejected_connections.load();
  status.keyless_turned_away = shared.keyless.turned_away();
  status.append_worker_failures = shared.append_worker_failures.load();
  status.incoming_limit = configuration.incoming_workers;
  return corvane_manager_ha_lab::json::to_json(status);
}

}  // namespace corvane_manager_resident_lab
