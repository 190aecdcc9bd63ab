/*
 * Tests the codes against published vectors and against one request whose code was computed
 * independently. It flips every bit-0 of the signed bodies and checks that each change that still
 * parses to other values fails verification. It also checks that only the exact lowercase code
 * under the exact key verifies, that a badly written key fails every entry point with the key
 * error, and that re-formatting a request keeps its code but changes its SHA-256.
 */
#include "authentication.h"

#include <gtest/gtest.h>

#include "durable/request_test_support.h"
#include "sha256.h"

namespace corvane_manager_network_lab {
namespace {

using corvane_manager_ha_lab::durable::testing_support::vector_text;
using corvane_manager_ha_lab::json::from_json;

// Expected results are compared as whole `Error` values, so both the category and the text must
// match exactly.
const Error REQUEST_FAILED = Error::refused("request authentication failed");
const Error REPLY_FAILED = Error::malformed("reply authentication failed");
const Error BAD_KEY = Error::refused("peer key must be a 32-byte hexadecimal value");

std::string vector_key() { return vector_text("wire", "shared_key_hex"); }

WireRequest vector_request() {
  return from_json<WireRequest>(vector_text("wire", "request_body")).value();
}

// A request whose code was computed outside this code base, over these exact
// authenticated bytes (printf into a file, then `openssl dgst -sha256 -mac
// HMAC -macopt hexkey:<KEY>`):
//   corvane-manager-network-lab/1 \0
//   ["corvane-manager-network-lab/1","r2","r1","push-7","n_7",{"configuration":
//   {"logical_manager_id":"lm","replicas":[{"replica_id":"r1","host_id":"h1"},
//   {"replica_id":"r2","host_id":"h2"}],"grants":[{"scope":"site/r2",
//   "owner_replica_id":"r2"}]},"replica_id":"r2","facts":[{"event_id":
//   "r2:00000000000000000001","logical_manager_id":"lm","origin_replica_id":"r2",
//   "origin_host_id":"h2","producer_sequence":1,"scope":"site/r2","subject":"door",
//   "subject_revision":1,"predecessor":null,"exclusive_resource":"lock",
//   "active_claim":true,"value":"é/\t\u0001"}]}]
// (no line breaks; the value holds U+00E9 as raw UTF-8, a slash, a tab and U+0001).
const std::string OPENSSL_KEY = "0f1e2d3c4b5a69788796a5b4c3d2e1f000112233445566778899aabbccddeeff";
// The code given for the request in the comment above; a change of even one byte in how
// `RequestFields` is encoded makes the comparison with `mac` fail.
const std::string OPENSSL_MAC = "2bc66000c7ebf59539438dfb3ccb58f5d14c8e2a3b9e0fff0f185fa4bbb27139";

// Built so that encoding it gives exactly the bytes shown above: same member order, same replica
// and grant lists, and one fact.
RequestFields openssl_request() {
  corvane_manager_ha_lab::Fact fact{.event_id = "r2:00000000000000000001",
                                    .logical_manager_id = "lm",
                                    .origin_replica_id = "r2",
                                    .origin_host_id = "h2",
                                    .producer_sequence = 1,
                                    .scope = "site/r2",
                                    .subject = "door",
                                    .subject_revision = 1,
                                    .predecessor = std::nullopt,
                                    .exclusive_resource = "lock",
                                    .active_claim = true,
                                    .value = "\xc3\xa9/\t\x01"};
  return RequestFields{
      .protocol = std::string(PROTOCOL),
      .source_replica_id = "r2",
      .destination_replica_id = "r1",
      .operation_id = "push-7",
      .nonce = "n_7",
      .snapshot = {.configuration = {"lm", {{"r1", "h1"}, {"r2", "h2"}}, {{"site/r2", "r2"}}},
                   .replica_id = "r2",
                   .facts = {fact}}};
}

TEST(Authentication, VectorsVerifyAndSignAsPublished) {
  const WireRequest request = vector_request();
  // `mac` receives the `WireRequest` as its fields, so the same call serves both the published
  // body and a freshly built one.
  EXPECT_EQ(mac(vector_key(), request), vector_text("wire", "request_mac_hex"));
  EXPECT_TRUE(verify_request(request, vector_key()));
  // The published `request_sha256` is the hash of the body text itself, not of the re-encoded
  // values.
  EXPECT_EQ(sha256(vector_text("wire", "request_body")), vector_text("wire", "request_sha256"));

  // For each signed reply, clearing its code and signing it again must reproduce the published
  // reply, code included.
  for (const char* name : {"imported_reply_body", "refused_reply_body"}) {
    const WireReply published = decode(vector_text("wire", name)).value();
    EXPECT_TRUE(verify_reply(published, vector_key())) << name;
    WireReply unsigned_reply = published;
    std::visit(
        [](auto& v) {
          // The `requires` check leaves alone any alternative without a `mac_hex` member.
          if constexpr (requires { v.mac_hex; }) v.mac_hex.clear();
        },
        unsigned_reply.value);
    EXPECT_EQ(sign_reply(unsigned_reply, vector_key()), published) << name;
  }
  const WireReply diagnostic = decode(vector_text("wire", "diagnostic_malformed_body")).value();
  // Signing a diagnostic returns it unchanged, and verifying it succeeds without a code.
  EXPECT_EQ(sign_reply(diagnostic, vector_key()), diagnostic);
  EXPECT_TRUE(verify_reply(diagnostic, vector_key()));
}

TEST(Authentication, RequestCodeMatchesAnIndependentComputation) {
  const RequestFields fields = openssl_request();
  EXPECT_EQ(mac(OPENSSL_KEY, fields), OPENSSL_MAC);
  // `WireRequest` is built from the fields followed by the code, which is the same shape the wire
  // form parses into.
  EXPECT_TRUE(verify_request(WireRequest{fields, OPENSSL_MAC}, OPENSSL_KEY));
}

// Every single-byte change of a signed body that still reads as a message
// with other values must fail verification; so must every change of the code.
TEST(Authentication, AnyChangeToASignedMessageFailsVerification) {
  const std::string request_body = vector_text("wire", "request_body");
  const WireRequest original = vector_request();
  std::size_t still_readable = 0;
  for (std::size_t i = 0; i < request_body.size(); ++i) {
    std::string changed = request_body;
    // XOR with 0x01 flips the lowest bit of one byte; for example `'1'` (0x31) becomes `'0'`
    // (0x30), which changes a digit and still parses.
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    auto request = from_json<WireRequest>(changed);
    // A change is skipped when the text no longer parses or parses to values equal to the
    // original, so each counted change carries different values.
    if (!request || *request == original) continue;
    ++still_readable;
    EXPECT_EQ(verify_request(*request, vector_key()), std::unexpected(REQUEST_FAILED))
        << "byte " << i << ": " << changed;
  }
  // Hundreds of the bytes sit inside values (the snapshot's strings and
  // numbers, the identifiers, the code); a change elsewhere breaks reading.
  EXPECT_GT(still_readable, 200u);

  for (const char* name : {"imported_reply_body", "refused_reply_body"}) {
    const std::string body = vector_text("wire", name);
    const WireReply published = decode(body).value();
    for (std::size_t i = 0; i < body.size(); ++i) {
      std::string changed = body;
      changed[i] = static_cast<char>(changed[i] ^ 0x01);
      auto reply = decode(changed);
      // Replies use `decode` and the same skipping rule; no count is required for them.
      if (!reply || *reply == published) continue;
      EXPECT_EQ(verify_reply(*reply, vector_key()), std::unexpected(REPLY_FAILED))
          << name << " byte " << i << ": " << changed;
    }
  }
}

TEST(Authentication, AFlippedReplayFlagFailsTheReply) {
  WireReply reply = decode(vector_text("wire", "imported_reply_body")).value();
  // `replayed` is one of the values the reply's code covers, so changing only this flag is enough
  // to fail verification.
  std::get<ImportedReply>(reply.value).replayed = true;
  EXPECT_EQ(verify_reply(reply, vector_key()), std::unexpected(REPLY_FAILED));
}

TEST(Authentication, OnlyTheExactCodeUnderTheExactKeyVerifies) {
  const WireRequest request = vector_request();
  // Sixty-four `e` characters form a well-written key, so the failure comes from comparing codes
  // and not from parsing the key.
  const std::string other_key(64, 'e');
  EXPECT_EQ(verify_request(request, other_key), std::unexpected(REQUEST_FAILED));

  auto with_code = [&](std::string code) {
    WireRequest changed = request;
    changed.mac_hex = std::move(code);
    return verify_request(changed, vector_key());
  };
  std::string upper = request.mac_hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-case digits have the same length but different bytes; 63 digits, 65 digits and the empty
  // code fail at the length check instead.
  EXPECT_EQ(with_code(upper), std::unexpected(REQUEST_FAILED));
  EXPECT_EQ(with_code(request.mac_hex.substr(0, 63)), std::unexpected(REQUEST_FAILED));
  EXPECT_EQ(with_code(request.mac_hex + "0"), std::unexpected(REQUEST_FAILED));
  EXPECT_EQ(with_code(""), std::unexpected(REQUEST_FAILED));

  WireReply reply = decode(vector_text("wire", "refused_reply_body")).value();
  auto& refused = std::get<RefusedReply>(reply.value);
  // The refused reply's code is upper-cased in place through the reference into the variant.
  for (char& c : refused.mac_hex)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(verify_reply(reply, vector_key()), std::unexpected(REPLY_FAILED));
}

TEST(Authentication, AKeyThatIsNotLowercaseHexIsRefusedEverywhere) {
  std::string upper_key = vector_key();
  // Upper-casing the published key makes it fail `parse_key`, so all four calls, `sign_reply`
  // included, return BAD_KEY rather than a code mismatch.
  for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const WireRequest request = vector_request();
  const WireReply reply = decode(vector_text("wire", "imported_reply_body")).value();
  EXPECT_EQ(mac(upper_key, request), std::unexpected(BAD_KEY));
  EXPECT_EQ(verify_request(request, upper_key), std::unexpected(BAD_KEY));
  EXPECT_EQ(sign_reply(reply, upper_key), std::unexpected(BAD_KEY));
  EXPECT_EQ(verify_reply(reply, upper_key), std::unexpected(BAD_KEY));
}

TEST(Authentication, AReformattedRequestVerifiesButHashesDifferently) {
  const std::string body = vector_text("wire", "request_body");
  const WireRequest request = vector_request();
  // The published body must end with the `mac_hex` member and the closing brace; the assertion
  // guards the slicing below.
  const std::string code_member = R"(,"mac_hex":")" + request.mac_hex + R"("})";
  ASSERT_TRUE(body.ends_with(code_member));
  // The remaining members, without the opening brace and without the trailing code member.
  const std::string members = body.substr(1, body.size() - 1 - code_member.size());
  // The code member is moved to the front and newlines and spaces are added; the parsed values
  // stay the same, so the code still verifies while the body's hash changes.
  const std::string reformatted =
      "\n {\"mac_hex\" : \"" + request.mac_hex + "\",\n  " + members + "\n}\n";

  auto again = from_json<WireRequest>(reformatted);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(verify_request(*again, vector_key()));
  EXPECT_NE(sha256(reformatted), vector_text("wire", "request_sha256"));
}

}  // namespace
}  // namespace corvane_manager_network_lab
