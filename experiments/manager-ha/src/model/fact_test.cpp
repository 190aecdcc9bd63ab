// Canonical bytes of facts and event identities, and the strictness of
// reading a fact back from JSON.
#include "fact.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace corvane_manager_ha_lab {
namespace {

// Returns the value of the first member called `name`, scanning in order. A missing member records
// a non-fatal failure and yields a static default Value, so the test goes on and later lookups on
// that value simply fail as well.
const json::Value& member(const json::Value& object, std::string_view name) {
  for (const json::Member& m : object.members) {
    if (m.name == name) return m.value;
  }
  ADD_FAILURE() << "no member " << name;
  static const json::Value none;
  return none;
}

// Reads the shared vectors from the directory in CORVANE_TESTDATA_DIR in binary mode, so the bytes
// reach the parser unchanged. A parse failure is recorded with the reader's message and an empty
// Value comes back, so each later `member` lookup reports what it could not find.
json::Value load_vectors() {
  std::ifstream in(std::string(CORVANE_TESTDATA_DIR) + "/vectors.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto tree = json::parse(text.str());
  EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error().text());
  return tree ? *tree : json::Value{};
}

// Lower-case hex of the SHA-256 of `bytes`, two characters per digest byte, so 64 in all; `pair`
// holds the two digits plus snprintf's terminator.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char byte : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

TEST(EventIdentity, PadsTheSequenceToTwentyDigits) {
  const json::Value vectors = load_vectors();
  const json::Value& vector = member(vectors, "event_id");
  // The sequence goes through the strict 64-bit reader, so a malformed vector stops the test
  // instead of comparing against a wrong number.
  const auto sequence = json::read<std::uint64_t>(member(vector, "producer_sequence"));
  ASSERT_TRUE(sequence.has_value());
  EXPECT_EQ(event_id(member(vector, "replica_id").text, *sequence),
            member(vector, "event_id").text);

  // Sequence 1 becomes nineteen zeros and a one: always 20 digits after the colon.
  EXPECT_EQ(event_id("r1", 1), "r1:00000000000000000001");
  // The largest 64-bit value has exactly 20 digits, so it needs no padding and still fits the
  // 21-byte buffer in event_id together with its terminator.
  EXPECT_EQ(event_id("r1", std::numeric_limits<std::uint64_t>::max()), "r1:18446744073709551615");
  // Padding makes byte order follow numeric order within one origin.
  EXPECT_LT(event_id("r1", 9), event_id("r1", 10));
}

// Each vector's `fact_json` must parse and be written back byte for byte, and the SHA-256 of that
// output must equal the stored digest; this ties the writer's canonical form to the vectors.
TEST(FactJson, VectorFactsReadBackAndWriteTheSameBytes) {
  const json::Value vectors = load_vectors();
  const json::Value& facts = member(vectors, "facts");
  // Exactly two vectors are expected, because the checks below index `read[1]` and compare it with
  // `read[0]`.
  ASSERT_EQ(facts.items.size(), 2u);
  std::vector<Fact> read;
  for (const json::Value& vector : facts.items) {
    const std::string& bytes = member(vector, "fact_json").text;
    auto fact = json::from_json<Fact>(bytes);
    ASSERT_TRUE(fact.has_value()) << fact.error().text();
    EXPECT_EQ(json::to_json(*fact), bytes);
    EXPECT_EQ(sha256_hex(json::to_json(*fact)), member(vector, "sha256").text);
    read.push_back(*fact);
  }
  // The second vector continues the first: its predecessor is the first identity and its revision
  // is 2. Its value holds a quote, a percent sign and a newline, so the round trip above also
  // covered string escaping.
  const Fact& second = read[1];
  EXPECT_EQ(second.event_id, "r1:00000000000000000002");
  EXPECT_EQ(second.producer_sequence, 2u);
  EXPECT_EQ(second.subject_revision, 2u);
  EXPECT_EQ(second.predecessor, read[0].event_id);
  EXPECT_EQ(second.exclusive_resource, std::nullopt);
  EXPECT_EQ(second.value, "full \"90%\"\n");
}

// A fact using every member with a non-default value.
const std::string FULL =
    R"({"event_id":"r2:00000000000000000003","logical_manager_id":"lm","origin_replica_id":"r2",)"
    R"("origin_host_id":"h2","producer_sequence":3,"scope":"ops/db","subject":"primary",)"
    R"("subject_revision":2,"predecessor":"r2:00000000000000000001","exclusive_resource":"vip",)"
    R"("active_claim":true,"value":"up"})";

// Reading ignores member order, but writing follows the order of Record<Fact>::fields, so the
// reversed object comes back out exactly as FULL.
TEST(FactJson, MembersMayComeInAnyOrder) {
  const std::string reversed =
      R"({"value":"up","active_claim":true,"exclusive_resource":"vip",)"
      R"("predecessor":"r2:00000000000000000001","subject_revision":2,"subject":"primary",)"
      R"("scope":"ops/db","producer_sequence":3,"origin_host_id":"h2","origin_replica_id":"r2",)"
      R"("logical_manager_id":"lm","event_id":"r2:00000000000000000003"})";
  auto fact = json::from_json<Fact>(reversed);
  ASSERT_TRUE(fact.has_value()) << fact.error().text();
  EXPECT_EQ(json::to_json(*fact), FULL);
}

// A null optional and an absent one must read as the same fact.
TEST(FactJson, OptionalMembersMayBeNullOrMissing) {
  const std::string nulls =
      R"({"event_id":"r1:00000000000000000001","logical_manager_id":"lm","origin_replica_id":"r1",)"
      R"("origin_host_id":"h1","producer_sequence":1,"scope":"ops-x","subject":"disk",)"
      R"("subject_revision":1,"predecessor":null,"exclusive_resource":null,"active_claim":false,)"
      R"("value":"ok"})";
  const std::string missing =
      R"({"event_id":"r1:00000000000000000001","logical_manager_id":"lm","origin_replica_id":"r1",)"
      R"("origin_host_id":"h1","producer_sequence":1,"scope":"ops-x","subject":"disk",)"
      R"("subject_revision":1,"active_claim":false,"value":"ok"})";
  auto from_nulls = json::from_json<Fact>(nulls);
  auto from_missing = json::from_json<Fact>(missing);
  ASSERT_TRUE(from_nulls.has_value()) << from_nulls.error().text();
  ASSERT_TRUE(from_missing.has_value()) << from_missing.error().text();
  EXPECT_EQ(*from_nulls, *from_missing);
  EXPECT_EQ(from_missing->predecessor, std::nullopt);
  EXPECT_EQ(from_missing->exclusive_resource, std::nullopt);
  // Absent optionals are always written, as null.
  EXPECT_EQ(json::to_json(*from_missing), nulls);
}

// The replaced text `"subject_revision":2` is exactly 20 bytes; it becomes the largest 64-bit
// value, which must be read exactly and written back unchanged.
TEST(FactJson, NumbersSpanTheWholeUnsigned64BitRange) {
  std::string text = FULL;
  text.replace(text.find("\"subject_revision\":2"), 20,
               "\"subject_revision\":18446744073709551615");
  auto fact = json::from_json<Fact>(text);
  ASSERT_TRUE(fact.has_value()) << fact.error().text();
  EXPECT_EQ(fact->subject_revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json::to_json(*fact), text);
}

// One refusal case: the first occurrence of `find` in FULL becomes `replace`, and reading must
// then fail with an error whose text starts with `message`.
struct RefusedFact {
  std::string name;
  std::string find;     // a piece of FULL ...
  std::string replace;  // ... and what it becomes
  std::string message;  // start of the reader's message

  // Failures name the case instead of dumping its bytes.
  friend void PrintTo(const RefusedFact& c, std::ostream* os) { *os << c.name; }
};

class FactJsonRefusal : public testing::TestWithParam<RefusedFact> {};

TEST_P(FactJsonRefusal, IsRefused) {
  const RefusedFact& c = GetParam();
  std::string text = FULL;
  const auto at = text.find(c.find);
  // Guards the edit itself: if `find` no longer occurs in FULL, the case would otherwise be
  // testing an unmodified, valid fact.
  ASSERT_NE(at, std::string::npos) << c.find;
  text.replace(at, c.find.size(), c.replace);
  auto fact = json::from_json<Fact>(text);
  ASSERT_FALSE(fact.has_value()) << text;
  EXPECT_TRUE(fact.error().text().starts_with(c.message)) << fact.error().text();
}

// The cases cover unknown and duplicate members (a duplicate is refused even when its second copy
// is null), missing required members, and strict number types: negative, 2^64 (one past the
// maximum), fractional or exponent spellings of an integer, and quoted digits. Removals take the
// adjacent comma with them, so the object stays well-formed JSON and only the intended rule is
// exercised. The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Strictness, FactJsonRefusal,
    testing::Values(
        RefusedFact{"UnknownMember", R"("value":"up")", R"("value":"up","comment":"x")",
                    "unknown member \"comment\""},
        RefusedFact{"DuplicateMember", R"("value":"up")", R"("value":"up","value":"up")",
                    "duplicate member \"value\""},
        RefusedFact{"DuplicateOptionalMember", R"("exclusive_resource":"vip",)",
                    R"("exclusive_resource":"vip","exclusive_resource":null,)",
                    "duplicate member \"exclusive_resource\""},
        RefusedFact{"MissingValue", R"(,"value":"up")", "", "missing member `value`"},
        RefusedFact{"MissingClaimFlag", R"("active_claim":true,)", "",
                    "missing member `active_claim`"},
        RefusedFact{"MissingSequence", R"("producer_sequence":3,)", "",
                    "missing member `producer_sequence`"},
        RefusedFact{"NegativeSequence", R"("producer_sequence":3)", R"("producer_sequence":-3)",
                    "member `producer_sequence`: invalid type"},
        RefusedFact{"SequenceBeyond64Bits", R"("producer_sequence":3)",
                    R"("producer_sequence":18446744073709551616)",
                    "member `producer_sequence`: invalid type"},
        RefusedFact{"FractionalRevision", R"("subject_revision":2)", R"("subject_revision":2.0)",
                    "member `subject_revision`: invalid type"},
        RefusedFact{"ExponentRevision", R"("subject_revision":2)", R"("subject_revision":2e0)",
                    "member `subject_revision`: invalid type"},
        RefusedFact{"QuotedNumber", R"("producer_sequence":3)", R"("producer_sequence":"3")",
                    "member `producer_sequence`: invalid type"},
        RefusedFact{"NumericPredecessor", R"("predecessor":"r2:00000000000000000001")",
                    R"("predecessor":1)", "member `predecessor`: invalid type"},
        RefusedFact{"ClaimFlagAsString", R"("active_claim":true)", R"("active_claim":"true")",
                    "member `active_claim`: invalid type"},
        RefusedFact{"NullValue", R"("value":"up")", R"("value":null)",
                    "member `value`: invalid type"}),
    [](const testing::TestParamInfo<RefusedFact>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane_manager_ha_lab
