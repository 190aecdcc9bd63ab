// A network node: one validated network configuration bound to one open
// durable store. It is the handle through which one thread serves an inbound
// peer connection or runs one outbound exchange.
//
// A node serves one inbound connection (`serve_connection`, serving.cpp) or
// runs one outbound exchange (`sync_to`, outbound.cpp); either writes the
// exchange's audit trail to the node's store, phase by phase, before it
// acts on a decision (exchange_trail.h).
//
// Built only by `ConfigurationFile::open`. Owned and used by one thread at a
// time and never copied; every thread that needs a node opens its own, so
// each node owns its own store connection.
#ifndef CORVANE_MANAGER_NETWORK_NODE_H
#define CORVANE_MANAGER_NETWORK_NODE_H

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "durable/snapshot.h"
#include "durable/store.h"
#include "exchange_hooks.h"
#include "import_result.h"
#include "keyless_budget.h"
#include "lib/configuration_file.h"
#include "lib/error.h"
#include "topology.h"
#include "unique_fd.h"

namespace corvane_manager_network_lab {

class Node {
 public:
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& replica_id() const { return replica_id_; }
  const corvane_manager_ha_lab::durable::Configuration& manager() const { return manager_; }
  const std::vector<Peer>& peers() const { return peers_; }  // file order

  // The first configured peer whose replica ID is `peer_replica_id`, byte
  // for byte; refused with "peer is not configured" otherwise.
  [[nodiscard]] std::expected<Peer, Error> peer(std::string_view peer_replica_id) const;

  // Serves one accepted peer connection completely: reads one request,
  // answers with a signed reply, a signed refusal or a fixed diagnostic,
  // and closes the connection on every path. Returns the import it
  // confirmed, if it confirmed one. The error is for the local caller only;
  // the peer never learns it. A connection that proves no key is recorded
  // and answered only while `keyless` (when given) can pay for its rows;
  // otherwise it is closed unrecorded and unanswered.
  [[nodiscard]] std::expected<std::optional<ServedImport>, Error> serve_connection(
      corvane_manager_ha_lab::durable::UniqueFd connection, KeylessBudget* keyless = nullptr);

  // One exchange attempt: pushes the whole local snapshot to `peer_id`
  // under `operation_id` and `nonce` over a connection of its own, and
  // returns the peer's verified confirmation. A lost reply leaves the
  // attempt open in the audit trail: the peer may or may not have imported.
  [[nodiscard]] std::expected<ImportResult, Error> sync_to(std::string_view peer_id,
                                                           std::string_view operation_id,
                                                           std::string_view nonce);

  // The same exchange for a snapshot the caller chose: any part of the local
  // history (a peer imports any set of facts), under this node's identity
  // and configuration.
  [[nodiscard]] std::expected<ImportResult, Error> push_to(
      std::string_view peer_id, std::string_view operation_id, std::string_view nonce,
      corvane_manager_ha_lab::durable::Snapshot snapshot);

  // The most facts from the front of `facts` that one request to `peer_id`
  // can carry within a frame: 0 when not even the first fits.
  [[nodiscard]] std::expected<std::size_t, Error> facts_within_frame(
      std::string_view peer_id, const std::vector<corvane_manager_ha_lab::Fact>& facts) const;

 private:
  friend struct ConfigurationFile;
  Node(std::string replica_id, corvane_manager_ha_lab::durable::Configuration manager,
       std::vector<Peer> peers, corvane_manager_ha_lab::durable::Store store, ExchangeHooks* hooks)
      : replica_id_(std::move(replica_id)),
        manager_(std::move(manager)),
        peers_(std::move(peers)),
        store_(std::move(store)),
        hooks_(hooks) {}

  std::string replica_id_;
  corvane_manager_ha_lab::durable::Configuration manager_;
  std::vector<Peer> peers_;  // file order
  corvane_manager_ha_lab::durable::Store store_;
  ExchangeHooks* hooks_;  // not owned; null unless a test opened the node
};

}  // namespace corvane_manager_network_lab

#endif
