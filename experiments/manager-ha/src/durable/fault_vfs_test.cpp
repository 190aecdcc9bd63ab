// The store when the disk fails under a request: a failed write, sync or
// lock leaves no trace of the request (no fact, no receipt, a store that
// still verifies, also after it was closed and reopened), and the same
// request succeeds once the disk works again.
#include "durable/fault_vfs.h"

#include <gtest/gtest.h>

#include <string>

#include "durable/request_test_support.h"

namespace corvane_manager_ha_lab::durable {
namespace {

using testing_support::FaultCall;
using testing_support::FaultFile;
using testing_support::FaultVfs;
using testing_support::observe;
using testing_support::RawDb;
using testing_support::TempDir;
using testing_support::vectors_configuration;

const DurableError DISK_FAILED = DurableError::storage("disk I/O error");

std::uint64_t history_len(Store& store) {
  auto inspection = store.execute(Request{Request::Inspect{}});
  EXPECT_TRUE(inspection.has_value()) << inspection.error().text();
  if (!inspection) return 0;
  return std::get<Response::Inspection>(inspection->value).history_len;
}

struct FaultCase {
  const char* name;
  FaultCall call;
  FaultFile file;
};

// A store of r1 reached through the fault VFS, holding one observation.
class DiskFaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    auto opened =
        Store::open(path_, vectors_configuration(), "r1", StoreOptions{.vfs = vfs_.name()});
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    store_.emplace(std::move(*opened));
    ASSERT_TRUE(store_->execute(observe("op-1", "ops-x", "disk", "ok")));
  }

  std::vector<std::string> rows() {
    RawDb raw(path_);
    auto all = raw.rows("SELECT event_id FROM facts");
    for (auto& receipt : raw.rows("SELECT operation_id FROM receipts")) all.push_back(receipt);
    return all;
  }

  // Declared first: every connection through it closes before it goes.
  FaultVfs vfs_{"corvane-fault-test"};
  TempDir dir_;
  const std::filesystem::path path_ = dir_ / "r1.sqlite";
  std::optional<Store> store_;
};

TEST_P(DiskFaultTest, AFailedRequestLeavesNoTraceAndTheRetrySucceeds) {
  const FaultCase& c = GetParam();
  const std::vector<std::string> before = rows();
  ASSERT_EQ(before.size(), 2u);

  vfs_.arm(c.call, c.file);
  EXPECT_EQ(store_->execute_with_receipt(observe("op-2", "ops-x", "disk", "full")).error(),
            DISK_FAILED);
  EXPECT_EQ(vfs_.failures(), 1);
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(testing_support::no_transaction_open(path_));
  EXPECT_EQ(history_len(*store_), 1u);

  auto retried = store_->execute_with_receipt(observe("op-2", "ops-x", "disk", "full"));
  ASSERT_TRUE(retried.has_value()) << retried.error().text();
  EXPECT_FALSE(retried->replayed);
  EXPECT_EQ(std::get<Response::Observed>(retried->response.value).fact.subject_revision, 2u);

  // Closed and reopened without the fault VFS: exactly the two requests.
  store_.reset();
  Store reopened = testing_support::open_store(path_, "r1");
  EXPECT_EQ(history_len(reopened), 2u);
  EXPECT_EQ(RawDb(path_).value("SELECT group_concat(operation_id) FROM receipts"), "op-1,op-2");
}

// The failed commit's frames may sit in the write-ahead log; closing the
// store must not bring them back.
TEST_P(DiskFaultTest, AFailedRequestStaysGoneWhenTheStoreCloses) {
  const FaultCase& c = GetParam();
  const std::vector<std::string> before = rows();
  vfs_.arm(c.call, c.file);
  EXPECT_EQ(store_->execute_with_receipt(observe("op-2", "ops-x", "disk", "full")).error(),
            DISK_FAILED);
  store_.reset();
  EXPECT_EQ(rows(), before);
  Store reopened = testing_support::open_store(path_, "r1");
  EXPECT_EQ(history_len(reopened), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskFaultTest,
    ::testing::Values(FaultCase{"WriteOfTheCommit", FaultCall::Write, FaultFile::Wal},
                      FaultCase{"SyncOfTheCommit", FaultCall::Sync, FaultFile::Wal},
                      FaultCase{"LockOfTheTransaction", FaultCall::Lock, FaultFile::Database}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane_manager_ha_lab::durable
