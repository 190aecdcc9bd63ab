/*
 * Tests `ConfigurationFile::open` and `Node::peer` against real temporary stores. The cases are:
 * opening creates the store and stamps it with the replica ID, a store of another replica is
 * refused, an invalid configuration never creates a file, and peer lookup is exact.
 */
#include "lib/node.h"

#include <gtest/gtest.h>

#include "durable/test_support.h"

namespace corvane_manager_network_lab {
namespace {

namespace durable = corvane_manager_ha_lab::durable;
using durable::testing_support::TempDir;

// Each key is 64 copies of one lowercase hex digit, so each has the form of pair-key text.
const std::string KEY_A(64, 'a');
const std::string KEY_B(64, 'b');
const std::string KEY_C(64, 'c');

Peer peer(const std::string& id, const std::string& key) {
  return Peer{id, *SocketAddress::parse("127.0.0.1:7100"), key};
}

// A three-replica manager. Only r1 and r2 get peers. r1 lists r3 before r2, so a lookup that went
// by ID order instead of file order would return the wrong entry.
ConfigurationFile replica(const std::string& id, const std::string& database) {
  ConfigurationFile file;
  file.replica_id = id;
  file.database_path = database;
  file.manager = {"lm", {{"r1", "h1"}, {"r2", "h2"}, {"r3", "h3"}}, {{"a", "r1"}}};
  file.bind = *SocketAddress::parse("127.0.0.1:7001");
  if (id == "r1") file.peers = {peer("r3", KEY_B), peer("r2", KEY_A)};
  if (id == "r2") file.peers = {peer("r1", KEY_A), peer("r3", KEY_C)};
  return file;
}

TEST(Node, OpensItsStoreAndKeepsCopiesOfTheConfiguration) {
  TempDir dir;
  const ConfigurationFile file = replica("r1", dir / "store.sqlite3");
  auto node = file.open();
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(node->replica_id(), "r1");
  EXPECT_EQ(node->manager(), file.manager);
  EXPECT_EQ(node->peers(), file.peers);
  // Reads the identity table directly to confirm the store recorded r1 when it was opened.
  durable::testing_support::RawDb raw(file.database_path);
  EXPECT_EQ(raw.value("SELECT replica_id FROM identity"), "r1");

  // A second node on the same file has its own connection.
  auto second = file.open();
  EXPECT_TRUE(second) << second.error().text();
}

TEST(Node, AStoreOfAnotherReplicaIsRefusedAsANetworkError) {
  TempDir dir;
  ASSERT_TRUE(replica("r1", dir / "store.sqlite3").open());
  // The same file opened as r2 fails through `Error::durable`. The store's refusal text, "refused:
  // identity_mismatch", becomes a Local Refused error.
  auto other = replica("r2", dir / "store.sqlite3").open();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            (Error{ErrorCategory::Refused, ErrorSource::Local, "refused: identity_mismatch"}));
}

TEST(Node, AnInvalidConfigurationOpensNoStore) {
  TempDir dir;
  ConfigurationFile file = replica("r1", dir / "store.sqlite3");
  // Dropping r2's entry leaves r1 with no peer for one configured replica, so validation fails.
  file.peers.pop_back();
  auto node = file.open();
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().detail,
            "every other configured manager replica must have exactly one peer entry");
  // No file exists afterwards, because `open` validates before it opens the store.
  EXPECT_FALSE(std::filesystem::exists(dir / "store.sqlite3"));
}

TEST(Node, PeerLookupIsExactAndInFileOrder) {
  TempDir dir;
  ConfigurationFile file = replica("r1", dir / "store.sqlite3");
  auto node = file.open();
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(node->peer("r2"), file.peers[1]);
  EXPECT_EQ(node->peer("r3"), file.peers[0]);
  const Error missing{ErrorCategory::Refused, ErrorSource::Local, "peer is not configured"};
  // The own ID, a case change, a trailing space and the empty string all miss, because matching is
  // byte for byte.
  for (const char* id : {"r1", "R2", "r2 ", ""})
    EXPECT_EQ(node->peer(id), std::unexpected(missing)) << id;
}

}  // namespace
}  // namespace corvane_manager_network_lab
