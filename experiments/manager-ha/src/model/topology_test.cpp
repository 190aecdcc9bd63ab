/*
 * Tests Topology building through Configuration::topology. One test checks the JSON of a built
 * topology against a vector file, and another checks that reordering the declaration leaves that
 * JSON unchanged. Further tests check that each rule violation gives its exact message and that
 * scopes which only share a prefix are accepted. The last test checks that instantiate gives a
 * fresh replica for a declared identity and refuses an unknown one.
 */
#include "topology.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "replica.h"

namespace corvane_manager_ha_lab {
namespace {

// If the file is missing, the result is empty and the parse assertion in the test fails.
std::string vector_file() {
  std::ifstream in(std::string(CORVANE_TESTDATA_DIR) + "/vectors.json", std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Every case built here uses the manager identity "lm".
durable::Configuration group(std::vector<ReplicaConfig> replicas, std::vector<ScopeGrant> grants) {
  return durable::Configuration{"lm", std::move(replicas), std::move(grants)};
}

const std::vector<ReplicaConfig> three = {{"r1", "h1"}, {"r2", "h2"}, {"r3", "h3"}};

TEST(Topology, JsonMatchesTheVectorWhateverTheDeclarationOrder) {
  auto tree = json::parse(vector_file());
  ASSERT_TRUE(tree);
  const json::Value* topology = nullptr;
  for (const auto& m : tree->members) {
    if (m.name == "topology") topology = &m.value;
  }
  ASSERT_NE(topology, nullptr);
  // The topology entry holds the declaration as its first member and the expected JSON text as its
  // second.
  auto declared = json::read<durable::Configuration>(topology->members.at(0).value);
  ASSERT_TRUE(declared) << declared.error().text();
  const std::string expected = topology->members.at(1).value.text;

  auto built = declared->topology();
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(json::to_json(*built), expected);

  // Reversing the replicas and rotating the grants must give the same bytes, because both maps are
  // written in key order.
  durable::Configuration permuted = *declared;
  std::reverse(permuted.replicas.begin(), permuted.replicas.end());
  std::rotate(permuted.grants.begin(), permuted.grants.begin() + 1, permuted.grants.end());
  auto rebuilt = permuted.topology();
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(json::to_json(*rebuilt), expected);
  EXPECT_EQ(*rebuilt, *built);
}

TEST(Topology, RefusesEachBrokenRuleWithItsMessage) {
  const std::string required = "logical manager identity and replicas are required";
  const std::string unique = "replica and host identities must be non-empty and unique";
  const std::string owned = "every scope must have exactly one known replica owner";
  struct Case {
    const char* what;
    durable::Configuration configuration;
    std::string message;
  };
  // Each case breaks one rule. The three scope-overlap cases show the check catches a parent
  // before its child, a child before its parent, and a deeper descendant.
  const std::vector<Case> cases = {
      {"empty manager id", durable::Configuration{"", three, {}}, required},
      {"no replicas", group({}, {}), required},
      {"empty replica id", group({{"", "h1"}}, {}), unique},
      {"empty host id", group({{"r1", ""}}, {}), unique},
      {"repeated replica", group({{"r1", "h1"}, {"r1", "h2"}}, {}), unique},
      {"shared host", group({{"r1", "h1"}, {"r2", "h1"}}, {}), unique},
      {"empty scope", group(three, {{"", "r1"}}), owned},
      {"unknown owner", group(three, {{"ops", "r9"}}), owned},
      {"scope granted twice", group(three, {{"ops", "r1"}, {"ops", "r1"}}), owned},
      {"parent then child", group(three, {{"ops", "r1"}, {"ops/db", "r2"}}), owned},
      {"child then parent", group(three, {{"ops/db", "r2"}, {"ops", "r1"}}), owned},
      {"grandchild", group(three, {{"ops/db", "r2"}, {"ops/db/primary", "r1"}}), owned},
  };
  for (const auto& c : cases) {
    auto result = c.configuration.topology();
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.message) << c.what;
  }
}

TEST(Topology, AcceptsNeighbouringScopesLateOwnersAndNoGrants) {
  // "ops-db" and "opsx" start with "ops" but are not followed by '/', so they do not overlap it.
  EXPECT_TRUE(group(three, {{"ops", "r1"}, {"ops-db", "r2"}, {"opsx", "r3"}}).topology());
  EXPECT_TRUE(group(three, {{"ops/db", "r1"}, {"ops/dbx", "r2"}}).topology());
  EXPECT_TRUE(group({{"r1", "h1"}, {"r2", "h2"}}, {{"a", "r2"}}).topology());
  // Grants may be empty; only the manager identity and replicas are required.
  EXPECT_TRUE(group(three, {}).topology());
}

TEST(Topology, InstantiatesOnlyDeclaredReplicas) {
  auto topology = group(three, {{"ops", "r2"}}).topology();
  ASSERT_TRUE(topology);
  auto replica = topology->instantiate("r2");
  ASSERT_TRUE(replica);
  EXPECT_EQ(replica->replica_id, "r2");
  EXPECT_EQ(replica->host_id, "h2");
  // A fresh replica starts at producer sequence 1 with no facts and holds a copy equal to the
  // topology that made it.
  EXPECT_EQ(replica->next_producer_sequence, 1u);
  EXPECT_TRUE(replica->facts.empty());
  EXPECT_EQ(replica->topology, *topology);
  auto unknown = topology->instantiate("r9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown replica");
}

}  // namespace
}  // namespace corvane_manager_ha_lab
