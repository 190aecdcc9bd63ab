// Feeds arbitrary members of a peer request (object or array form, without
// its code) and signs them with the fixed pair key, splicing the code into
// the very bytes given, so that the serving side's checks behind
// authentication are reached with fuzzed values in every member.
//
// Adding the code to a readable request must give a message that reads and
// verifies, whatever the members' form or formatting: codes cover values,
// not bytes. Behind verification, the request is checked as the serving
// side does, and the snapshot keeps the properties of snapshot_checks.h. A reply bound to the
// request signs, travels and verifies.
#include <string>

#include "authentication.h"
#include "fuzz_support.h"
#include "json_support.h"
#include "sha256.h"
#include "snapshot_checks.h"
#include "wire.h"
#include "wire_keys.h"
#include "wire_token.h"

namespace {

using corvane_fuzz::require;
using corvane_fuzz::TEST_KEY;
using namespace corvane_manager_network_lab;

// `members` with the code added as its last member (object form) or value
// (array form); empty when the text is neither.
std::string with_code(std::string_view members, std::string_view code) {
  const std::size_t first = members.find_first_not_of(" \t\r\n");
  const std::size_t last = members.find_last_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  std::string spliced(members.substr(0, last));
  if (members[first] == '{' && members[last] == '}') {
    spliced += R"(,"mac_hex":")";
  } else if (members[first] == '[' && members[last] == ']') {
    spliced += R"(,")";
  } else {
    return {};
  }
  spliced += code;
  spliced += '"';
  spliced += members.substr(last);
  return spliced;
}

// What serving checks once the code is proven, short of the store.
void check_served(const WireRequest& request) {
  const bool named = validate_wire_token("source_replica_id", request.source_replica_id) &&
                     validate_token(request.operation_id) && is_wire_token(request.nonce);
  if (!named || request.snapshot.replica_id != request.source_replica_id) return;
  corvane_fuzz::check_restore(request.snapshot);
}

void check_bound_reply(const WireRequest& request, std::string_view body) {
  RefusedReply refusal;
  refusal.source_replica_id = request.destination_replica_id;
  refusal.destination_replica_id = request.source_replica_id;
  refusal.operation_id = request.operation_id;
  refusal.nonce = request.nonce;
  refusal.request_sha256 = sha256(body);
  auto signed_reply = sign_reply(WireReply{refusal}, TEST_KEY);
  require(signed_reply.has_value());
  auto reply_body = encode(*signed_reply);
  require(reply_body.has_value());
  auto received = decode(*reply_body);
  require(received.has_value() && *received == *signed_reply);
  require(verify_reply(*received, TEST_KEY).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view members = corvane_fuzz::input_text(data, size);
  auto fields = corvane_fuzz::read_checked<RequestFields>(members);
  if (!fields) return 0;
  auto code = mac(TEST_KEY, *fields);
  require(code.has_value());

  const std::string body = with_code(members, *code);
  require(!body.empty());
  auto request = corvane_manager_ha_lab::json::from_json<WireRequest>(body);
  require(request.has_value());
  require(static_cast<const RequestFields&>(*request) == *fields && request->mac_hex == *code);
  require(verify_request(*request, TEST_KEY).has_value());

  check_served(*request);
  check_bound_reply(*request, body);
  return 0;
}
