// Feeds arbitrary bytes to the readers of both peer messages, as a frame
// body from the network: the request reader of the serving side and the
// reply decoder of the pushing side, verifying under a fixed pair key.
//
// A message reads back to itself from the body it encodes to. Verification
// passes exactly when the message carries the code of its own values, and a
// message signed here always verifies, also after a trip through its frame
// body. A code's input names the values it covers unambiguously.
#include <string>
#include <type_traits>
#include <variant>

#include "authentication.h"
#include "durable/audit_record.h"
#include "fuzz_support.h"
#include "json_support.h"
#include "wire.h"
#include "wire_keys.h"

namespace {

using corvane_fuzz::require;
using corvane_fuzz::TEST_KEY;
using namespace corvane_manager_network_lab;

void check_request(const WireRequest& request) {
  auto body = encode(request);
  require(body.has_value() && *body == corvane_fuzz::require_canonical(request));
  const RequestFields& fields = request;
  corvane_fuzz::require_unambiguous_cover(fields);

  auto code = mac(TEST_KEY, fields);
  require(code.has_value() && corvane_manager_ha_lab::durable::is_hex_digest(*code));
  require(verify_request(request, TEST_KEY).has_value() == (request.mac_hex == *code));

  WireRequest signed_request = request;
  signed_request.mac_hex = *code;
  auto signed_body = encode(signed_request);
  require(signed_body.has_value());
  auto received = corvane_manager_ha_lab::json::from_json<WireRequest>(*signed_body);
  require(received.has_value() && *received == signed_request);
  require(verify_request(*received, TEST_KEY).has_value());
}

void check_reply(const WireReply& reply) {
  auto body = encode(reply);
  require(body.has_value() && *body == corvane_fuzz::require_canonical(reply));

  auto signed_reply = sign_reply(reply, TEST_KEY);
  require(signed_reply.has_value());
  require(verify_reply(*signed_reply, TEST_KEY).has_value());
  auto signed_body = encode(*signed_reply);
  require(signed_body.has_value());
  auto received = decode(*signed_body);
  require(received.has_value() && *received == *signed_reply);
  require(verify_reply(*received, TEST_KEY).has_value());

  // Only the code changes in signing, and the given code passes exactly
  // when it is that one.
  std::visit(
      [&](const auto& given) {
        using V = std::remove_cvref_t<decltype(given)>;
        const auto& made = std::get<V>(signed_reply->value);
        if constexpr (std::is_same_v<V, DiagnosticReply>) {
          require(made == given);
          require(verify_reply(reply, TEST_KEY).has_value());
        } else {
          V unchanged = made;
          unchanged.mac_hex = given.mac_hex;
          require(unchanged == given);
          require(verify_reply(reply, TEST_KEY).has_value() == (given.mac_hex == made.mac_hex));
          if constexpr (std::is_same_v<V, ImportedReply>) {
            corvane_fuzz::require_unambiguous_cover(static_cast<const ImportedReplyFields&>(given));
          } else {
            corvane_fuzz::require_unambiguous_cover(static_cast<const RefusedReplyFields&>(given));
          }
        }
      },
      reply.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = corvane_fuzz::input_text(data, size);
  if (auto request = corvane_fuzz::read_checked<WireRequest>(body)) check_request(*request);

  auto reply = decode(body);
  const bool typed = corvane_manager_ha_lab::json::from_json<WireReply>(body).has_value();
  require(reply.has_value() == typed);
  if (!reply) {
    require(reply.error() == Error::malformed("invalid network message"));
    return 0;
  }
  check_reply(*reply);
  return 0;
}
