// The values of one outbound exchange: what a peer confirmed when it
// durably imported the pushed history, and what the requester's terminal
// audit event of an attempt records.
//
// `Node::sync_to` (node.h, outbound.cpp) pushes the local snapshot to one
// peer, believes a reply only after its code and every binding to the
// request have been checked, and records the attempt in the local audit
// trail. A failure's `ErrorSource` says who decided it: this side, an
// unsigned diagnostic of the peer, or a signed refusal of the peer.
//
// Plain values; safe to copy and to share read-only between threads.
#ifndef CORVANE_MANAGER_NETWORK_OUTBOUND_H
#define CORVANE_MANAGER_NETWORK_OUTBOUND_H

#include <cstdint>
#include <optional>
#include <string>

#include "durable/audit_record.h"
#include "durable/error.h"
#include "durable/receipt.h"
#include "frame.h"

namespace corvane_manager_network_lab {

// A verified "imported" reply: copies of its members.
struct ImportResult {
  corvane_manager_ha_lab::durable::ReceiptReference receipt;  // the peer's, for this import
  std::uint64_t inserted = 0;                                 // facts the peer added
  std::uint64_t history_len = 0;  // facts the peer holds afterwards: the acknowledged length
  bool replayed = false;          // the peer had imported this operation already

  friend bool operator==(const ImportResult&, const ImportResult&) = default;
};

// The identities every event of one outbound attempt carries.
struct OutboundAttempt {
  std::string attempt_id;
  std::string nonce;
  std::string peer_id;
  std::string operation_id;

  friend bool operator==(const OutboundAttempt&, const OutboundAttempt&) = default;
};

// How an outbound attempt ended, as its terminal audit event records it.
struct OutboundEnding {
  FrameEvidence request;
  FrameEvidence reply;
  corvane_manager_ha_lab::durable::AuditOutcome outcome =
      corvane_manager_ha_lab::durable::AuditOutcome::Unavailable;
  std::optional<corvane_manager_ha_lab::durable::RefusalReason> reason;
  // The peer's receipt, as its verified reply named it.
  std::optional<corvane_manager_ha_lab::durable::ReceiptReference> remote_receipt;
  bool replayed = false;

  friend bool operator==(const OutboundEnding&, const OutboundEnding&) = default;
};

}  // namespace corvane_manager_network_lab

#endif
