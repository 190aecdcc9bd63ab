// The result of one outbound exchange: what a peer confirmed when it
// durably imported the pushed history. Kept apart from the exchange itself
// so that the node, which returns it, does not depend on the code that
// runs the exchange.
//
// `Node::sync_to` (node.h, outbound.cpp) pushes the local snapshot to one
// peer, believes a reply only after its code and every binding to the
// request have been checked, and records the attempt in the local audit
// trail. A failure's `ErrorSource` says who decided it: this side, an
// unsigned diagnostic of the peer, or a signed refusal of the peer.
// `Node::serve_connection` returns the serving side's view of the same
// import.
//
// Plain values; safe to copy and to share read-only between threads.
#ifndef CORVANE_MANAGER_NETWORK_IMPORT_RESULT_H
#define CORVANE_MANAGER_NETWORK_IMPORT_RESULT_H

#include <cstdint>
#include <string>
#include <vector>

#include "durable/receipt.h"
#include "fact.h"

namespace corvane_manager_network_lab {

// A verified "imported" reply: copies of its members.
struct ImportResult {
  corvane_manager_ha_lab::durable::ReceiptReference receipt;  // the peer's, for this import
  std::uint64_t inserted = 0;                                 // facts the peer added
  std::uint64_t history_len = 0;  // facts the peer holds afterwards: the acknowledged length
  bool replayed = false;          // the peer had imported this operation already

  friend bool operator==(const ImportResult&, const ImportResult&) = default;
};

// An import this node served and confirmed with a signed "imported" reply:
// who pushed and what the push carried. The pusher exported those facts
// from its own store, so it holds every one of them.
struct ServedImport {
  std::string peer_id;
  std::vector<corvane_manager_ha_lab::Fact> facts;
  ImportResult result;

  friend bool operator==(const ServedImport&, const ServedImport&) = default;
};

}  // namespace corvane_manager_network_lab

#endif
