/*
 * Turns peer-protocol messages into frame bodies and reads reply bodies back. The shared json
 * library does the conversion, and outgoing bodies are checked against MAX_FRAME_BODY.
 */
#include "wire.h"

#include "frame.h"

namespace corvane_manager_network_lab {

namespace {

template <class Message>
[[nodiscard]] std::expected<std::string, Error> bounded_body(const Message& message) {
  std::string body = corvane_manager_ha_lab::json::to_json(message);
  // A body of exactly MAX_FRAME_BODY bytes passes; only a longer one is refused.
  if (body.size() > MAX_FRAME_BODY) {
    return std::unexpected(Error::malformed("message exceeds the fixed frame limit"));
  }
  return body;
}

}  // namespace

[[nodiscard]] std::expected<std::string, Error> encode(const WireRequest& request) {
  return bounded_body(request);
}

[[nodiscard]] std::expected<std::string, Error> encode(const WireReply& reply) {
  return bounded_body(reply);
}

[[nodiscard]] std::expected<WireReply, Error> decode(std::string_view body) {
  auto reply = corvane_manager_ha_lab::json::from_json<WireReply>(body);
  if (!reply) return std::unexpected(Error::malformed("invalid network message"));
  return std::move(*reply);
}

}  // namespace corvane_manager_network_lab
