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
//
// Plain values; safe to copy and to share read-only between threads.
#ifndef CORVANE_MANAGER_NETWORK_IMPORT_RESULT_H
#define CORVANE_MANAGER_NETWORK_IMPORT_RESULT_H

#include <cstdint>

#include "durable/receipt.h"

namespace corvane_manager_network_lab {

// A verified "imported" reply: copies of its members.
struct ImportResult {
  corvane_manager_ha_lab::durable::ReceiptReference receipt;  // the peer's, for this import
  std::uint64_t inserted = 0;                                 // facts the peer added
  std::uint64_t history_len = 0;  // facts the peer holds afterwards: the acknowledged length
  bool replayed = false;          // the peer had imported this operation already

  friend bool operator==(const ImportResult&, const ImportResult&) = default;
};

}  // namespace corvane_manager_network_lab

#endif
