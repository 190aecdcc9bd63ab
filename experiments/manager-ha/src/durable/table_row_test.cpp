// Row types against the tables they stand for: the column tables must name
// the store's columns in the store's order, and rows must survive a round
// trip through the generated statements unchanged.
#include "durable/table_row.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "durable/audit_table.h"
#include "durable/fact_table.h"
#include "durable/identity.h"
#include "durable/receipt_table.h"
#include "durable/request_test_support.h"

namespace corvane_manager_ha_lab::durable {
namespace {

using testing_support::observe;
using testing_support::open_connection;
using testing_support::open_store;
using testing_support::RawDb;
using testing_support::TempDir;

// r1's store, and a connection of the test's own to its file that reads
// and writes rows beside the store.
class TableRowTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const std::filesystem::path path_ = dir_ / "r1.sqlite";
  Store store_ = open_store(path_, "r1");
  Connection connection_ = open_connection(path_);
};

// A row type whose columns drift from its table's (one swapped pair of two
// text columns is enough) would bind every insert into the wrong columns.
template <class Row>
class TableColumns : public TableRowTest {};

using RowTypes = ::testing::Types<IdentityRow, FactRow, ReceiptRow, StoredAudit>;
TYPED_TEST_SUITE(TableColumns, RowTypes);

TYPED_TEST(TableColumns, NameTheStoresColumnsInTableOrder) {
  const auto names = column_names<TypeParam>();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()),
            RawDb(this->path_)
                .rows("SELECT name FROM pragma_table_info('" +
                      std::string(TableRow<TypeParam>::table) + "') ORDER BY cid"));
}

TEST_F(TableRowTest, StatementsNameEveryColumn) {
  EXPECT_EQ(insert_sql<ReceiptRow>(),
            "INSERT INTO receipts (operation_id, kind, source_replica_id, wire_operation_id, "
            "request_json, response_json, sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  EXPECT_EQ(select_sql<IdentityRow>("WHERE singleton=1"),
            "SELECT singleton, replica_id, topology_json FROM identity WHERE singleton=1");
}

TEST_F(TableRowTest, FactAndIdentityRowsReadBackAsStored) {
  ASSERT_TRUE(store_.execute(observe("op-1", "ops-x", "disk", "ok")));
  ASSERT_TRUE(store_.execute(observe("op-2", "ops-x", "disk", "full")));

  std::vector<std::string> facts;
  ASSERT_TRUE(for_each_fact_row(connection_, [&](FactRow&& row) {
    EXPECT_EQ(row.sha256, testing_support::independent_sha256(row.fact_json));
    facts.push_back(row.event_id + "|" + row.fact_json + "|" + row.sha256);
    return std::expected<void, DurableError>{};
  }));
  EXPECT_EQ(facts.size(), 2U);
  EXPECT_EQ(facts, RawDb(path_).rows("SELECT * FROM facts ORDER BY event_id"));

  auto identity = find_row<IdentityRow>(connection_, "WHERE singleton=1");
  ASSERT_TRUE(identity.has_value()) << identity.error().text();
  ASSERT_TRUE(identity->has_value());
  EXPECT_EQ(std::to_string((*identity)->singleton) + "|" + (*identity)->replica_id + "|" +
                (*identity)->topology_json,
            RawDb(path_).value("SELECT * FROM identity"));
}

TEST_F(TableRowTest, ReceiptRowsReadBackAsStored) {
  ASSERT_TRUE(store_.execute(observe("op-1", "ops-x", "disk", "ok")));
  const ReceiptRow imported{.operation_id = "imp-1",
                            .kind = "laboratory_import",
                            .source_replica_id = "r2",
                            .wire_operation_id = std::nullopt,
                            .request_json = "{\"request\":1}",
                            .response_json = "{\"response\":2}",
                            .sha256 = "not checked here"};
  ASSERT_EQ(insert_row(connection_, imported), 1);

  auto found = find_receipt_row(connection_, "imp-1");
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(*found, imported);
  EXPECT_EQ(find_receipt_row(connection_, "op-9"), std::nullopt);

  std::vector<std::string> rows;
  ASSERT_TRUE(for_each_receipt_row(connection_, [&](ReceiptRow&& row) {
    rows.push_back(row.operation_id + "|" + row.kind + "|" +
                   row.source_replica_id.value_or("NULL") + "|" +
                   row.wire_operation_id.value_or("NULL") + "|" + row.request_json + "|" +
                   row.response_json + "|" + row.sha256);
    return std::expected<void, DurableError>{};
  }));
  EXPECT_EQ(rows, RawDb(path_).rows("SELECT * FROM receipts ORDER BY operation_id"));
}

}  // namespace
}  // namespace corvane_manager_ha_lab::durable
