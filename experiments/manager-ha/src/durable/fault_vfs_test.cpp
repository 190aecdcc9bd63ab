// The store when the disk fails under a request: a failed write, sync or
// lock leaves no trace of the request (no fact, no receipt, a store that
// still verifies, also after it was closed and reopened), and the same
// request succeeds once the disk works again.
//
// The walks fail every single write, sync or lock an append or an
// authenticated import makes, one at a time: the request then happened
// whole or left nothing, the store still proves sound, and both the retry
// and the next request go through.
#include "durable/fault_vfs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <utility>

#include "durable/audit_test_support.h"
#include "durable/request_test_support.h"

namespace corvane_manager_ha_lab::durable {
namespace {

using testing_support::attempt_of;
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

// --- Every step of an append and of an authenticated import ---

// The calls a walk fails one at a time, and how the store's connection is
// set up. Left alone, a request writes only the log, at its commit. With a
// checkpoint after every commit, the database file's own writes, syncs and
// locks are steps of the request too.
struct WalkCase {
  const char* name;
  FaultCall call;
  FaultFile file;
  const char* setup_sql;
};

constexpr const char* PLAIN = "";
constexpr const char* CHECKPOINT_EACH_COMMIT = "PRAGMA wal_autocheckpoint=1";

// No request makes this many calls of one kind: a walk that gets here never
// ran out of calls to fail.
constexpr int MAX_STEPS = 500;

// What the store holds, in rows.
struct Trace {
  std::int64_t facts = 0;
  std::int64_t receipts = 0;
  std::int64_t audits = 0;

  friend bool operator==(const Trace&, const Trace&) = default;
  friend Trace operator+(const Trace& a, const Trace& b) {
    return Trace{a.facts + b.facts, a.receipts + b.receipts, a.audits + b.audits};
  }
  friend std::ostream& operator<<(std::ostream& out, const Trace& t) {
    return out << t.facts << " facts, " << t.receipts << " receipts, " << t.audits << " audits";
  }
};

Trace trace_of(const std::filesystem::path& path) {
  RawDb raw(path);
  return Trace{std::stoll(raw.value("SELECT count(*) FROM facts")),
               std::stoll(raw.value("SELECT count(*) FROM receipts")),
               std::stoll(raw.value("SELECT count(*) FROM exchange_audit_events"))};
}

// A request walked under faults. `run` returns whether the store answered
// it as a replay; it runs first under the fault, then again as the retry.
// `fresh` is the next, different request, which always stores something new.
struct Walked {
  const char* name;
  Trace adds;
  std::function<void(Store&)> prepare;
  std::function<std::expected<bool, DurableError>(Store&)> run;
  Trace fresh_adds;
  std::function<std::expected<bool, DurableError>(Store&)> fresh;
};

std::expected<bool, DurableError> replayed(std::expected<Executed, DurableError> executed) {
  if (!executed) return std::unexpected(executed.error());
  return executed->replayed;
}

std::expected<bool, DurableError> replayed(
    std::expected<std::pair<Executed, ExchangeAuditEvidence>, DurableError> imported) {
  if (!imported) return std::unexpected(imported.error());
  return imported->first.replayed;
}

class EveryStepTest : public ::testing::TestWithParam<WalkCase> {
 protected:
  void SetUp() override {
    Store r2 = testing_support::open_store(r2_dir_ / "r2.sqlite", "r2");
    ASSERT_TRUE(r2.execute(observe("r2-op", "ops/db", "table", "ok")));
    snapshot_ = testing_support::export_of(r2);
  }

  StoreOptions options() const {
    return StoreOptions{.vfs = vfs_.name(), .setup_sql = GetParam().setup_sql};
  }

  // An observation of r1's own.
  Walked append() const {
    return Walked{
        .name = "append",
        .adds = {1, 1, 0},
        .prepare = [](Store&) {},
        .run =
            [](Store& s) {
              return replayed(s.execute_with_receipt(observe("op-2", "ops-x", "disk", "full")));
            },
        .fresh_adds = {1, 1, 0},
        .fresh =
            [](Store& s) {
              return replayed(s.execute_with_receipt(observe("op-3", "ops-x", "disk", "later")));
            },
    };
  }

  // r2's fact pushed as wire operation op-9, with its committed-import
  // record; the fresh request pushes the same snapshot again as op-10,
  // which adds its receipt and its two records but no fact.
  Walked authenticated_import() const {
    return Walked{
        .name = "import",
        .adds = {1, 1, 1},
        .prepare =
            [](Store& s) {
              auto observed = s.record_exchange_audit(
                  testing_support::import_request_observed(attempt_of('b'), "r2", "op-9"));
              ASSERT_TRUE(observed.has_value()) << observed.error().text();
            },
        .run =
            [this](Store& s) {
              return replayed(s.execute_authenticated_import(
                  "op-9", snapshot_,
                  testing_support::import_decision(attempt_of('b'), "r2", "op-9")));
            },
        .fresh_adds = {0, 1, 2},
        .fresh = [this](Store& s) -> std::expected<bool, DurableError> {
          auto observed = s.record_exchange_audit(
              testing_support::import_request_observed(attempt_of('c'), "r2", "op-10"));
          if (!observed) return std::unexpected(observed.error());
          return replayed(s.execute_authenticated_import(
              "op-10", snapshot_,
              testing_support::import_decision(attempt_of('c'), "r2", "op-10")));
        },
    };
  }

  // Runs `w` on a fresh store of r1 with the fault armed to let `skip`
  // matching calls pass, and checks what it left; `fired` tells whether
  // the fault failed a call. With `reopen_first`, the store is closed right
  // after the fault and reopened without the fault VFS before anything else
  // runs on it, so that what the failed request left in the log is read back
  // by a new connection.
  void step(const Walked& w, int skip, bool reopen_first, bool& fired) {
    const WalkCase& c = GetParam();
    TempDir dir;
    const std::filesystem::path path = dir / "r1.sqlite";
    auto opened = Store::open(path, vectors_configuration(), "r1", options());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    std::optional<Store> store(std::move(*opened));
    ASSERT_TRUE(store->execute(observe("op-1", "ops-x", "disk", "ok")));
    ASSERT_NO_FATAL_FAILURE(w.prepare(*store));
    const Trace before = trace_of(path);
    const Trace whole = before + w.adds;

    const int failures = vfs_.failures();
    vfs_.arm(c.call, c.file, skip);
    const std::expected<bool, DurableError> first = w.run(*store);
    vfs_.disarm();
    fired = vfs_.failures() != failures;
    if (!fired) {
      ASSERT_TRUE(first.has_value()) << first.error().text();
    }
    if (first) {
      EXPECT_FALSE(*first);
    } else {
      // A disk that failed is never taken for a damaged store.
      EXPECT_TRUE(std::holds_alternative<DurableError::Storage>(first.error().variant()))
          << first.error().text();
    }

    // Whole or nothing: the fact, its receipt and (for an import) its
    // committed record.
    const Trace left = trace_of(path);
    EXPECT_TRUE(left == before || left == whole) << left;
    if (first) {
      EXPECT_EQ(left, whole);
    }
    const bool committed = left == whole;

    if (reopen_first) {
      store.reset();
      EXPECT_EQ(trace_of(path), left);
      auto plain = Store::open(path, vectors_configuration(), "r1");
      ASSERT_TRUE(plain.has_value()) << plain.error().text();
      store.emplace(std::move(*plain));
    }
    auto scrubbed = store->scrub();
    EXPECT_TRUE(scrubbed.has_value()) << scrubbed.error().text();

    auto retried = w.run(*store);
    ASSERT_TRUE(retried.has_value()) << retried.error().text();
    EXPECT_EQ(*retried, committed);
    auto fresh = w.fresh(*store);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
    EXPECT_FALSE(*fresh);
    const Trace done = whole + w.fresh_adds;
    EXPECT_EQ(trace_of(path), done);

    // Closed and reopened without the fault VFS: the whole verification
    // passes and nothing was lost or came back.
    store.reset();
    auto reopened = Store::open(path, vectors_configuration(), "r1");
    ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
    auto rescrubbed = reopened->scrub();
    EXPECT_TRUE(rescrubbed.has_value()) << rescrubbed.error().text();
    EXPECT_EQ(history_len(*reopened), static_cast<std::uint64_t>(done.facts));
    EXPECT_EQ(trace_of(path), done);
    reopened->close();
    EXPECT_TRUE(testing_support::no_transaction_open(path));
  }

  // Walks the skip count from 0 until `w` runs without the fault firing.
  void walk(const Walked& w, bool reopen_first) {
    int steps = 0;
    for (bool fired = true; fired; ++steps) {
      ASSERT_LT(steps, MAX_STEPS) << w.name << ": the fault never stopped firing";
      SCOPED_TRACE(std::string(w.name) + " with " + std::to_string(steps) + " calls let through");
      ASSERT_NO_FATAL_FAILURE(step(w, steps, reopen_first, fired));
    }
    // The last step ran without a fault.
    std::printf("[ walked   ] %s %s, %s: %d faulted steps\n", GetParam().name, w.name,
                reopen_first ? "reopened first" : "retried while open", steps - 1);
  }

  FaultVfs vfs_{"corvane-walk-test"};
  TempDir r2_dir_;
  Snapshot snapshot_;
};

TEST_P(EveryStepTest, AnAppendHappensWholeOrLeavesNothing) {
  walk(append(), false);
  walk(append(), true);
}

TEST_P(EveryStepTest, AnImportAndItsRecordCommitTogetherOrNotAtAll) {
  walk(authenticated_import(), false);
  walk(authenticated_import(), true);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EveryStepTest,
    ::testing::Values(WalkCase{"WriteOfTheLog", FaultCall::Write, FaultFile::Wal, PLAIN},
                      WalkCase{"WriteOfTheCheckpoint", FaultCall::Write, FaultFile::Database,
                               CHECKPOINT_EACH_COMMIT},
                      WalkCase{"AnyWrite", FaultCall::Write, FaultFile::Any,
                               CHECKPOINT_EACH_COMMIT},
                      WalkCase{"SyncOfTheLog", FaultCall::Sync, FaultFile::Wal, PLAIN},
                      WalkCase{"SyncOfTheCheckpoint", FaultCall::Sync, FaultFile::Database,
                               CHECKPOINT_EACH_COMMIT},
                      WalkCase{"AnySync", FaultCall::Sync, FaultFile::Any, CHECKPOINT_EACH_COMMIT},
                      WalkCase{"LockOfTheTransaction", FaultCall::Lock, FaultFile::Database, PLAIN},
                      WalkCase{"AnyLock", FaultCall::Lock, FaultFile::Any, CHECKPOINT_EACH_COMMIT}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane_manager_ha_lab::durable
