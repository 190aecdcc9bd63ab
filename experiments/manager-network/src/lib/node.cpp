#include "lib/node.h"

namespace corvane_manager_network_lab {

std::expected<Peer, Error> Node::peer(std::string_view peer_replica_id) const {
  for (const Peer& candidate : peers) {
    if (candidate.replica_id == peer_replica_id) return candidate;
  }
  return std::unexpected(Error::refused("peer is not configured"));
}

}  // namespace corvane_manager_network_lab
