// Row types against the tables they stand for: the column tables must name
// the store's columns in the store's order, and rows must survive a round
// trip through the generated statements unchanged.
#include "durable/table_row.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "durable/receipt_table.h"
#include "durable/request_test_support.h"

namespace corvane_manager_ha_lab::durable {
namespace {

using testing_support::observe;
using testing_support::open_store;
using testing_support::RawDb;
using testing_support::TempDir;

class TableRowTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const std::filesystem::path path_ = dir_ / "r1.sqlite";
  Store store_ = open_store(path_, "r1");
};

TEST_F(TableRowTest, ReceiptRowNamesTheReceiptsColumnsInTableOrder) {
  const auto names = column_names<ReceiptRow>();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()),
            RawDb(path_).rows("SELECT name FROM pragma_table_info('receipts') ORDER BY cid"));
  EXPECT_EQ(insert_sql<ReceiptRow>(),
            "INSERT INTO receipts (operation_id, kind, source_replica_id, wire_operation_id, "
            "request_json, response_json, sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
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
  ASSERT_EQ(insert_row(store_.connection(), imported), 1);

  auto found = find_receipt_row(store_.connection(), "imp-1");
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(*found, imported);
  EXPECT_EQ(find_receipt_row(store_.connection(), "op-9"), std::nullopt);

  std::vector<std::string> rows;
  ASSERT_TRUE(for_each_receipt_row(store_.connection(), [&](ReceiptRow&& row) {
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
