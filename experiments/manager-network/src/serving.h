// The serving side of an exchange: what `Node::serve_connection` (defined
// in serving.cpp) tells a peer it did not authenticate, and how it decides
// whether a request is authentic.
//
// Every unauthenticated failure is answered with one of two fixed, unsigned
// diagnostics, so the peer never learns why it was rejected; authenticated
// refusals carry only their refusal reason. Every decision is written to
// the audit trail before it is acted on.
//
// The functions declared here only compute, from the request and the
// node's configuration; safe from any thread. `Node::serve_connection`
// itself reads and writes the connection and the node's store.
#ifndef CORVANE_MANAGER_NETWORK_SERVING_H
#define CORVANE_MANAGER_NETWORK_SERVING_H

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "durable/audit_record.h"
#include "lib/configuration_file.h"
#include "lib/error.h"
#include "wire.h"

namespace corvane_manager_network_lab {

class Node;

// The two details a diagnostic can carry.
inline constexpr std::string_view UNAVAILABLE_DIAGNOSTIC_DETAIL = "bounded transport unavailable";
inline constexpr std::string_view MALFORMED_DIAGNOSTIC_DETAIL = "invalid network request";

// What an unauthenticated request says about itself: its source and its
// operation identifier, each only if it follows the token rule.
struct RequestClaims {
  std::optional<std::string> peer;
  std::optional<std::string> operation;

  friend bool operator==(const RequestClaims&, const RequestClaims&) = default;
};

RequestClaims request_claims(const WireRequest& request);

// The fixed diagnostic of `server_replica_id` for an unauthenticated
// attempt that ended with `outcome`: "unavailable" for a transport
// failure, "malformed" for everything else.
DiagnosticReply diagnostic_for(std::string server_replica_id,
                               corvane_manager_ha_lab::durable::AuditOutcome outcome);

// The configured peer that signed `request` for this node, checked in a
// fixed order: protocol, destination, the source's and the operation's
// token rule, a configured source, and the request's code under that
// peer's key. The first failure is returned.
[[nodiscard]] std::expected<Peer, Error> authenticate_request(const Node& node,
                                                              const WireRequest& request);

}  // namespace corvane_manager_network_lab

#endif
