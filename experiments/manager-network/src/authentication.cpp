/*
 * Computes and checks the HMAC-SHA-256 codes of wire messages. `code_over` holds the one keyed
 * construction. `mac` feeds it a request's encoded values, and `reply_code` feeds it a reply's
 * `result` name followed by the values that `covered` selects. The signing and verifying entry
 * points encode the same values the same way and differ only in whether they store the code or
 * compare it through `codes_equal`. A `DiagnosticReply` never reaches `reply_code` on either path.
 */
#include "authentication.h"

#include <openssl/crypto.h>

#include <optional>
#include <type_traits>
#include <variant>

#include "json_record.h"
#include "lib/pair_key.h"
#include "sha256.h"

namespace corvane_manager_network_lab {

namespace {

namespace json = corvane_manager_ha_lab::json;

// HMAC-SHA-256 under the key over PROTOCOL, a zero byte and `array`.
[[nodiscard]] std::expected<std::string, Error> code_over(std::string_view key_hex,
                                                          std::string_view array) {
  // A key that does not parse ends every entry point here with the key's own error, before any
  // code is compared; the tests expect that same error from all four functions.
  auto key = parse_key(key_hex);
  if (!key) return std::unexpected(key.error());
  // The protocol text, one zero byte and then the JSON array; `std::string` keeps the embedded
  // zero as an ordinary byte.
  std::string authenticated(PROTOCOL);
  authenticated += '\0';
  authenticated += array;
  return hex(hmac_sha256(*key, authenticated));
}

// The code of a signed reply variant: its `result` name, then the values
// its code covers.
template <class Fields>
[[nodiscard]] std::expected<std::string, Error> reply_code(std::string_view key_hex,
                                                           std::size_t index,
                                                           const Fields& fields) {
  json::Writer w;
  w.begin_array();
  // The name is looked up by the variant's index, so `tag_texts<WireReply>` must list names in the
  // same order as the alternatives of `WireReply`.
  w.string(json::tag_texts<WireReply>[index]);
  json::write_member_values(w, fields);
  w.end_array();
  return code_over(key_hex, w.text());
}

// The values a signed reply's code covers: the reply without its `mac_hex`.
const ImportedReplyFields& covered(const ImportedReply& reply) { return reply; }
const RefusedReplyFields& covered(const RefusedReply& reply) { return reply; }

// Same length and same bytes, every byte examined.
bool codes_equal(std::string_view computed, std::string_view received) {
  // The size check comes first because `CRYPTO_memcmp` compares a fixed length; an empty,
  // truncated or extended code fails here.
  return computed.size() == received.size() &&
         CRYPTO_memcmp(computed.data(), received.data(), computed.size()) == 0;
}

}  // namespace

[[nodiscard]] std::expected<std::string, Error> mac(std::string_view key_hex,
                                                    const RequestFields& fields) {
  json::Writer w;
  json::write_values(w, fields);
  return code_over(key_hex, w.text());
}

[[nodiscard]] std::expected<void, Error> verify_request(const WireRequest& request,
                                                        std::string_view key_hex) {
  // The request is passed as its `RequestFields`, so its own `mac_hex` is not part of the values
  // coded.
  auto computed = mac(key_hex, request);
  if (!computed) return std::unexpected(computed.error());
  if (!codes_equal(*computed, request.mac_hex)) {
    // A request that fails its code is reported as Refused, while a reply that fails is reported
    // as Malformed in `verify_reply`.
    return std::unexpected(Error::refused("request authentication failed"));
  }
  return {};
}

[[nodiscard]] std::expected<WireReply, Error> sign_reply(WireReply reply,
                                                         std::string_view key_hex) {
  // The index is read before visiting and, together with the alternative's fields, selects the
  // `result` name that is coded.
  const std::size_t index = reply.value.index();
  // The visitor returns nothing, so a key error is carried out through `failure` and reported once
  // the visit ends.
  std::optional<Error> failure;
  std::visit(
      [&](auto& variant) {
        using V = std::remove_cvref_t<decltype(variant)>;
        if constexpr (!std::is_same_v<V, DiagnosticReply>) {
          auto code = reply_code(key_hex, index, covered(variant));
          if (code) {
            // Signing overwrites any code the reply already carried; the tests clear `mac_hex` and
            // then sign, and get back the published reply.
            variant.mac_hex = std::move(*code);
          } else {
            failure = code.error();
          }
        }
      },
      reply.value);
  if (failure) return std::unexpected(*failure);
  return reply;
}

[[nodiscard]] std::expected<void, Error> verify_reply(const WireReply& reply,
                                                      std::string_view key_hex) {
  return std::visit(
      [&](const auto& variant) -> std::expected<void, Error> {
        using V = std::remove_cvref_t<decltype(variant)>;
        // A diagnostic carries no code and passes unchecked.
        if constexpr (std::is_same_v<V, DiagnosticReply>) {
          return {};
        } else {
          auto code = reply_code(key_hex, reply.value.index(), covered(variant));
          if (!code) return std::unexpected(code.error());
          if (!codes_equal(*code, variant.mac_hex)) {
            return std::unexpected(Error::malformed("reply authentication failed"));
          }
          return {};
        }
      },
      reply.value);
}

}  // namespace corvane_manager_network_lab
