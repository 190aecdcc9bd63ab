// The authentication codes of signed wire messages: HMAC-SHA-256 under the
// pair key over PROTOCOL, one zero byte, and the compact JSON array of the
// values the message's code covers (a reply's `result` name first).
//
// Codes cover the parsed values re-encoded, not the bytes received, so a
// request re-formatted on the way still verifies; a reply's
// `request_sha256` binds the exact request bytes separately. Codes are
// compared without an early exit: every byte is examined before deciding.
//
// Pure; safe from any thread.
#ifndef CORVANE_MANAGER_NETWORK_AUTHENTICATION_H
#define CORVANE_MANAGER_NETWORK_AUTHENTICATION_H

#include <expected>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "wire.h"

namespace corvane_manager_network_lab {

// The request code (64 lowercase hexadecimal digits) of `fields` under the
// key `key_hex`.
[[nodiscard]] std::expected<std::string, Error> mac(std::string_view key_hex,
                                                    const RequestFields& fields);

// "request authentication failed" (Refused) unless `mac_hex` is the code of
// the request's own members.
[[nodiscard]] std::expected<void, Error> verify_request(const WireRequest& request,
                                                        std::string_view key_hex);

// The reply with the `mac_hex` of an imported or refused reply set; a
// diagnostic unchanged.
[[nodiscard]] std::expected<WireReply, Error> sign_reply(WireReply reply, std::string_view key_hex);

// "reply authentication failed" (Malformed) unless an imported or refused
// reply carries its code. A diagnostic is unsigned and passes here; its
// worth is judged by the caller.
[[nodiscard]] std::expected<void, Error> verify_reply(const WireReply& reply,
                                                      std::string_view key_hex);

}  // namespace corvane_manager_network_lab

#endif
