#include "lib/node.h"

namespace corvane_manager_network_lab {

namespace durable = corvane_manager_ha_lab::durable;

// Defined here, where the node is built, so that the configuration does not
// depend on the node it opens.
std::expected<Node, Error> ConfigurationFile::open(ExchangeHooks* hooks) const {
  if (auto ok = validate(); !ok) return std::unexpected(ok.error());
  auto store = durable::Store::open(database_path, manager, replica_id);
  if (!store) return std::unexpected(Error::durable(store.error()));
  return Node(replica_id, manager, peers, std::move(*store), hooks);
}

std::expected<Peer, Error> Node::peer(std::string_view peer_replica_id) const {
  for (const Peer& candidate : peers_) {
    if (candidate.replica_id == peer_replica_id) return candidate;
  }
  return std::unexpected(Error::refused("peer is not configured"));
}

}  // namespace corvane_manager_network_lab
