// Receipt digests, authenticated-import receipt identities, the receipt-set
// digest and the token rule, checked against values computed outside this
// code (the vectors file, Python's hashlib).
#include "durable/receipt.h"

#include <gtest/gtest.h>

#include <string>

#include "durable/request_test_support.h"
#include "durable/token.h"

namespace corvane_manager_ha_lab::durable {
namespace {

using testing_support::vector_text;

// Default metadata with no source or wire identifiers. The tests use it as the context of a local
// observation.
const ReceiptMetadata OBSERVE_CONTEXT{};

// The vector's request and response bytes, digested under logical manager "lm" and operation
// "op-1", give the vector's digest.
TEST(ReceiptDigest, MatchesTheObserveVector) {
  auto sha256 =
      receipt_digest("lm", "op-1", OBSERVE_CONTEXT, vector_text("observe_receipt", "request_json"),
                     vector_text("observe_receipt", "response_json"));
  EXPECT_EQ(sha256, vector_text("observe_receipt", "receipt_sha256"));
}

// Only the logical manager changes from the previous test, and the digest changes with it. A
// receipt's digest therefore does not carry over to another logical manager.
TEST(ReceiptDigest, BindsTheLogicalManager) {
  // Same request and response under logical manager "lm-2" (hashlib).
  auto sha256 = receipt_digest("lm-2", "op-1", OBSERVE_CONTEXT,
                               vector_text("observe_receipt", "request_json"),
                               vector_text("observe_receipt", "response_json"));
  EXPECT_EQ(sha256, "e69ade4137f6e8692850ce977e669f1992aae0b84fd261623f8c08ef81556c79");
}

// The import context adds a source replica "r1", a wire identifier "wire-9" and the
// authenticated-import kind, and all of them enter the digest.
TEST(ReceiptDigest, MatchesTheAuthenticatedImportVector) {
  const json::Value all = testing_support::vectors();
  const json::Value& vector = testing_support::vector_member(all, "import_receipt");
  const json::Value& receipt = testing_support::vector_member(vector, "receipt");
  const ReceiptMetadata context{.source_replica_id = "r1",
                                .wire_operation_id = "wire-9",
                                .kind = ReceiptKind::AuthenticatedImport};
  auto sha256 = receipt_digest("lm", testing_support::vector_member(receipt, "operation_id").text,
                               context, testing_support::vector_member(vector, "request_json").text,
                               testing_support::vector_member(vector, "response_json").text);
  EXPECT_EQ(sha256, testing_support::vector_member(receipt, "sha256").text);
}

// The parts form and the topology form must agree for the vectors' group, whose logical manager is
// "lm".
TEST(AuthenticatedImportReceiptId, MatchesTheNetworkVector) {
  auto id = authenticated_import_receipt_id_parts("lm", "r2", "op-1");
  EXPECT_EQ(id, vector_text("authenticated_import_receipt_id", "receipt_id"));

  auto topology = testing_support::vectors_configuration().topology();
  ASSERT_TRUE(topology.has_value());
  EXPECT_EQ(authenticated_import_receipt_id(*topology, "r2", "op-1"), id);
  // The sender checking a reply computes it with itself as the source.
  EXPECT_EQ(authenticated_import_receipt_id(*topology, "r1", "wire-9"),
            "network:8560e91c497a2d08d4daa474d0ef01f0eb29b6251fe722424afd0dd4404f2470");
}

// The topology form checks both identifiers as tokens before hashing. An empty replica identifier,
// a slash and a space are each refused with InvalidRequest.
TEST(AuthenticatedImportReceiptId, RefusesIdentifiersThatAreNotTokens) {
  auto topology = testing_support::vectors_configuration().topology();
  ASSERT_TRUE(topology.has_value());
  const DurableError invalid = DurableError::refused(RefusalReason::InvalidRequest);
  EXPECT_EQ(authenticated_import_receipt_id(*topology, "", "op-1").error(), invalid);
  EXPECT_EQ(authenticated_import_receipt_id(*topology, "r2", "op/1").error(), invalid);
  EXPECT_EQ(authenticated_import_receipt_id(*topology, "r 2", "op-1").error(), invalid);
  // The parts form leaves the checks to its caller.
  EXPECT_TRUE(authenticated_import_receipt_id_parts("lm", "r 2", "op/1").starts_with("network:"));
}

// Even an empty receipt set has a defined digest, pinned by its own vector.
TEST(ReceiptSetDigest, MatchesTheInspectionVectors) {
  EXPECT_EQ(receipt_set_digest({}), vector_text("inspection_digests", "receipt_set_sha256_empty"));
  const ReceiptEvidence observe{
      {.operation_id = "op-1", .sha256 = vector_text("observe_receipt", "receipt_sha256")},
      {.source_replica_id = std::nullopt,
       .wire_operation_id = std::nullopt,
       .kind = ReceiptKind::Observe}};
  EXPECT_EQ(receipt_set_digest({observe}), vector_text("inspection_digests", "receipt_set_sha256"));
}

// Each kind round-trips through its text. Reading is case-sensitive and refuses empty text, so
// neither "Observe" nor "" names a kind.
TEST(ReceiptKindJson, ReadsOnlyTheThreeTexts) {
  for (const ReceiptKind kind :
       {ReceiptKind::Observe, ReceiptKind::LaboratoryImport, ReceiptKind::AuthenticatedImport}) {
    EXPECT_EQ(json::parse_enum<ReceiptKind>(json::enum_text(kind)), kind);
  }
  EXPECT_EQ(json::to_json(ReceiptKind::LaboratoryImport), "\"laboratory_import\"");
  EXPECT_FALSE(json::parse_enum<ReceiptKind>("Observe").has_value());
  EXPECT_FALSE(json::parse_enum<ReceiptKind>("").has_value());
}

TEST(Token, AcceptsOneTo128BytesOfTheTokenAlphabet) {
  std::string longest;
  const std::string alphabet = "azAZ09-._:";
  while (longest.size() < MAX_TOKEN_BYTES) longest += alphabet[longest.size() % alphabet.size()];
  ASSERT_EQ(longest.size(), 128U);
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {longest, true}, {longest + "a", false}, {"", false},
      {"a", true},     {"a/b", false},         {"a b", false},
      {"é", false},    {"a\n", false},         {"network:abc", true},
      {"a+b", false},  {"a@b", false},         {std::string("a\0b", 3), false},
  };
  // The embedded NUL case is three bytes long and is refused because NUL is not in the alphabet.
  // The non-ASCII "é" case is refused for the same reason.
  for (const auto& c : cases) {
    EXPECT_EQ(validate_token(c.text).has_value(), c.accepted) << '"' << c.text << '"';
  }
  // A rejected token is refused with InvalidRequest, the same reason the topology form gives.
  EXPECT_EQ(validate_token("a/b").error(), DurableError::refused(RefusalReason::InvalidRequest));
  // The optional form accepts an absent value but still applies the token rule to a present one,
  // including the empty string.
  EXPECT_TRUE(validate_optional_token(std::nullopt).has_value());
  EXPECT_TRUE(validate_optional_token("r1").has_value());
  EXPECT_FALSE(validate_optional_token("").has_value());
}

}  // namespace
}  // namespace corvane_manager_ha_lab::durable
