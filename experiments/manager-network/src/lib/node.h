// A network node: one validated network configuration bound to one open
// durable store. It is the handle through which one thread serves an inbound
// peer connection or runs one outbound exchange.
//
// A node serves one inbound connection (`serve_connection`, serving.cpp) or
// runs one outbound exchange (`sync_to`, outbound.cpp); either writes the
// exchange's audit trail to the node's store, phase by phase, before it
// acts on a decision.
//
// Built only by `ConfigurationFile::open`. Owned and used by one thread at a
// time and never copied; every thread that needs a node opens its own, so
// each node owns its own store connection.
#ifndef CORVANE_MANAGER_NETWORK_NODE_H
#define CORVANE_MANAGER_NETWORK_NODE_H

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "durable/audit_record.h"
#include "durable/executed.h"
#include "durable/snapshot.h"
#include "durable/store.h"
#include "lib/configuration_file.h"
#include "lib/error.h"
#include "outbound.h"
#include "topology.h"
#include "unique_fd.h"
#include "wire.h"

namespace corvane_manager_network_lab {

class Node {
 public:
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  std::string replica_id;
  corvane_manager_ha_lab::durable::Configuration manager;
  std::vector<Peer> peers;  // file order
  corvane_manager_ha_lab::durable::Store store;
  // Fault injection for tests that embed a node: the next audit write of
  // this phase fails (and clears it). Set to the import phase, the import
  // itself is made to fail inside the store. Absent in every node the
  // daemon opens, and the daemon never sets it.
  std::optional<corvane_manager_ha_lab::durable::AuditPhase> audit_fault_phase;

  // The first configured peer whose replica ID is `peer_replica_id`, byte
  // for byte; refused with "peer is not configured" otherwise.
  [[nodiscard]] std::expected<Peer, Error> peer(std::string_view peer_replica_id) const;

  // Serves one accepted peer connection completely: reads one request,
  // answers with a signed reply, a signed refusal or a fixed diagnostic,
  // and closes the connection on every path. The error is for the local
  // caller only; the peer never learns it.
  [[nodiscard]] std::expected<void, Error> serve_connection(
      corvane_manager_ha_lab::durable::UniqueFd connection);

  // `serve_connection` with the `reply_loss` hook: when on, a signed reply
  // is dropped after the durable decision and its audit event, as a
  // connection lost at that moment would drop it.
  [[nodiscard]] std::expected<void, Error> serve_connection_inner(
      corvane_manager_ha_lab::durable::UniqueFd connection, bool reply_loss);

  // Writes one audit event (any phase but the committed import) in a store
  // transaction of its own; honours `audit_fault_phase`.
  [[nodiscard]] std::expected<void, Error> record_audit(
      const corvane_manager_ha_lab::durable::ExchangeAuditEvent& event);

  // Imports a peer's snapshot and writes its `inbound_import_committed`
  // event in one store transaction; honours `audit_fault_phase` for that
  // phase by planting a conflicting event first, so the store refuses and
  // rolls the import back.
  [[nodiscard]] std::expected<std::pair<corvane_manager_ha_lab::durable::Executed,
                                        corvane_manager_ha_lab::durable::ExchangeAuditEvidence>,
                              corvane_manager_ha_lab::durable::DurableError>
  execute_authenticated_import(const std::string& wire_operation_id,
                               const corvane_manager_ha_lab::durable::Snapshot& snapshot,
                               const corvane_manager_ha_lab::durable::ExchangeAuditEvent& event);

  // One exchange attempt: pushes the local snapshot to `peer_id` under
  // `operation_id` and `nonce` over a connection of its own, and returns
  // the peer's verified confirmation. A lost reply leaves the attempt open
  // in the audit trail: the peer may or may not have imported.
  [[nodiscard]] std::expected<ImportResult, Error> sync_to(std::string_view peer_id,
                                                           std::string_view operation_id,
                                                           std::string_view nonce);

  // Whether `reply` is a signed confirmation of exactly this request, from
  // `peer`, naming the receipt its store must have written and counts that
  // fit the `facts_sent`.
  [[nodiscard]] std::expected<void, Error> verify_reply(
      const Peer& peer, std::string_view operation_id, std::string_view nonce,
      std::string_view request_sha256, std::uint64_t facts_sent, const WireReply& reply) const;

  // Writes the terminal event of an outbound attempt and returns `result`
  // unchanged, or, when that write fails, an uncertain-result error.
  [[nodiscard]] std::expected<ImportResult, Error> finish_outbound(
      const OutboundAttempt& attempt, const OutboundEnding& ending,
      std::expected<ImportResult, Error> result);

 private:
  friend struct ConfigurationFile;
  Node(std::string replica_id, corvane_manager_ha_lab::durable::Configuration manager,
       std::vector<Peer> peers, corvane_manager_ha_lab::durable::Store store)
      : replica_id(std::move(replica_id)),
        manager(std::move(manager)),
        peers(std::move(peers)),
        store(std::move(store)) {}
};

}  // namespace corvane_manager_network_lab

#endif
