#include "durable/open_store_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "durable/request_test_support.h"
#include "durable/store.h"
#include "durable/test_support.h"

namespace corvane_manager_ha_lab::durable {
namespace {

using testing_support::export_of;
using testing_support::import;
using testing_support::observe;
using testing_support::RawDb;
using testing_support::row_count;
using testing_support::sample_configuration;
using testing_support::TempDir;

// Options under which the append with operation "op-plant" also stores a
// fact row no store operation could write, inside the append's own commit:
// a change that leaves the files exactly as this process's commit left
// them, so only a whole verification can find it.
const StoreOptions PLANTING{.setup_sql =
                                "CREATE TEMP TRIGGER plant AFTER INSERT ON main.receipts "
                                "WHEN NEW.operation_id = 'op-plant' BEGIN "
                                "INSERT INTO facts VALUES ('planted', '{}', 'not a digest'); END;"};

const DurableError PLANTED_FOUND = DurableError::corrupt("stored fact hash mismatch");

void set_times(const std::filesystem::path& path, std::int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class OpenStoreFileTest : public ::testing::Test {
 protected:
  [[nodiscard]] Store open(const StoreOptions& options = {}) {
    auto store = Store::open(path_, sample_configuration(), "r1", options);
    if (!store) {
      ADD_FAILURE() << store.error().text();
      std::abort();
    }
    return std::move(*store);
  }

  // A store of r1 holding one fact and the planted row.
  [[nodiscard]] Store planted() {
    Store store = open(PLANTING);
    EXPECT_TRUE(store.execute(observe("op-1", "ops", "disk", "ok")));
    EXPECT_TRUE(store.execute(observe("op-plant", "ops", "disk", "full")));
    return store;
  }

  TempDir dir_;
  const std::filesystem::path path_ = dir_ / "store.sqlite";
};

TEST_F(OpenStoreFileTest, ProvenOnceThenCarriedUntilTheFilesChange) {
  const std::filesystem::path wal = path_.string() + "-wal";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
  };
  const std::vector<Case> cases = {
      {"a commit by another connection",
       [](const std::filesystem::path& path) {
         RawDb raw(path);
         raw.must("BEGIN IMMEDIATE; PRAGMA user_version = 3; COMMIT;");
       }},
      {"the store file touched", [](const std::filesystem::path& path) { set_times(path, 1); }},
      {"the log touched",
       [](const std::filesystem::path& path) { set_times(path.string() + "-wal", 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    Store store = planted();
    // Nothing outside changed since this process's own commit: the next
    // transactions build on the proof instead of repeating it.
    ASSERT_TRUE(store.execute(observe("op-2", "ops", "disk", "ok")));
    ASSERT_TRUE(store.execute(Request{Request::Inspect{}}));
    const std::int64_t facts = row_count(path_, "facts");

    c.change(path_);
    EXPECT_EQ(store.execute(observe("op-3", "ops", "disk", "ok")).error(), PLANTED_FOUND);
    EXPECT_EQ(row_count(path_, "facts"), facts);
  }
}

TEST_F(OpenStoreFileTest, StoresOfOneFileShareTheProofAndStoresOfOthersDoNot) {
  Store first = planted();
  // The same file, identity and options: the same connection and proof.
  Store second = open(PLANTING);
  EXPECT_TRUE(second.execute(observe("op-2", "ops", "disk", "ok")));
  // Other options reach the file through a connection of their own, which
  // proves the whole store in its first transaction.
  Store other = open();
  EXPECT_EQ(other.execute(observe("op-3", "ops", "disk", "ok")).error(), PLANTED_FOUND);
}

TEST_F(OpenStoreFileTest, AScrubFindsWhatTheCarriedProofCannotSeeAndFailsTheStore) {
  {
    Store sound = open();
    ASSERT_TRUE(sound.execute(observe("op-1", "ops", "disk", "ok")));
    EXPECT_TRUE(sound.scrub()) << "a sound store";
    EXPECT_TRUE(sound.execute(observe("op-2", "ops", "disk", "ok")));
  }
  std::filesystem::remove(path_);

  Store store = planted();
  ASSERT_TRUE(store.execute(observe("op-2", "ops", "disk", "ok")));
  const std::int64_t facts = row_count(path_, "facts");

  EXPECT_EQ(store.scrub().error(), PLANTED_FOUND);
  // Failed for writing, and for reading: nothing builds on the store again
  // in this process, through this Store or any other that shares the file.
  EXPECT_EQ(store.execute(observe("op-3", "ops", "disk", "ok")).error(), PLANTED_FOUND);
  EXPECT_EQ(store.execute(Request{Request::Export{}}).error(), PLANTED_FOUND);
  Store again = open(PLANTING);
  EXPECT_EQ(again.execute(observe("op-4", "ops", "disk", "ok")).error(), PLANTED_FOUND);
  EXPECT_EQ(row_count(path_, "facts"), facts);
}

TEST_F(OpenStoreFileTest, ARequestThatWritesNothingNeverWaitsForTheWriteLock) {
  {
    Store store = open();
    ASSERT_TRUE(store.execute(observe("op-1", "ops", "disk", "ok")));
  }
  // Reopened, so the first request proves the whole store, in a read
  // transaction, while another connection holds the write lock.
  Store store = open();
  RawDb writer(path_);
  writer.must("BEGIN IMMEDIATE;");
  const auto started = std::chrono::steady_clock::now();
  const Snapshot first = export_of(store);
  ASSERT_TRUE(store.execute(Request{Request::Inspect{}}));
  const Snapshot second = export_of(store);
  // Far below the busy timeout a write would have waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, STORE_BUSY_TIMEOUT / 2);
  EXPECT_EQ(first.facts.size(), 1u);
  EXPECT_EQ(first, second);
  writer.must("COMMIT;");
}

TEST_F(OpenStoreFileTest, AFileReplacedUnderItsNameIsNeverWrittenThroughTheOldConnection) {
  const std::filesystem::path other = dir_ / "other.sqlite";
  {
    auto replacement = Store::open(other, sample_configuration(), "r1");
    ASSERT_TRUE(replacement.has_value());
  }
  Store store = open();
  ASSERT_TRUE(store.execute(observe("op-1", "ops", "disk", "ok")));
  std::filesystem::rename(other, path_);

  const DurableError changed =
      DurableError::storage("manager store path changed after it was opened");
  EXPECT_EQ(store.execute(observe("op-2", "ops", "disk", "ok")).error(), changed);
  EXPECT_EQ(store.scrub().error(), changed);
}

TEST_F(OpenStoreFileTest, ARefusedImportLeavesTheCarriedReplicaAsTheStoreHoldsIt) {
  // r2's history 1, 2, 3, and another r2 history whose third fact differs.
  Store r2 = testing_support::open_store(dir_ / "r2.sqlite", "r2", sample_configuration());
  Store r2_forked = testing_support::open_store(dir_ / "r2b.sqlite", "r2", sample_configuration());
  for (const char* value : {"a", "b", "c"}) {
    ASSERT_TRUE(r2.execute(observe(std::string("op-") + value, "db", "disk", value)));
    const std::string forked = value == std::string("c") ? "forked" : value;
    ASSERT_TRUE(r2_forked.execute(observe(std::string("op-") + value, "db", "disk", forked)));
  }
  const Snapshot history = export_of(r2);
  Snapshot fork_head = export_of(r2_forked);
  fork_head.facts.erase(fork_head.facts.begin(), fork_head.facts.end() - 1);

  Store store = open();
  ASSERT_TRUE(store.execute(import("import-fork", fork_head)));
  // Facts 1 and 2 are taken before fact 3 is refused: the refusal must
  // leave none of them behind in the replica the store carries.
  EXPECT_EQ(store.execute(import("import-all", history)).error(),
            DurableError::refused(RefusalReason::PolicyViolation));
  Snapshot prefix = history;
  prefix.facts.pop_back();
  auto imported = store.execute(import("import-prefix", prefix));
  ASSERT_TRUE(imported.has_value()) << imported.error().text();
  EXPECT_EQ(std::get<Response::Imported>(imported->value).inserted, 2u);
  EXPECT_EQ(export_of(store).facts.size(), 3u);
  EXPECT_EQ(row_count(dir_ / "store.sqlite", "facts"), 3);
}

TEST_F(OpenStoreFileTest, WritersOnManyThreadsShareOneFile) {
  constexpr int THREADS = 4;
  constexpr int APPENDS = 10;
  {
    Store holder = open();
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < APPENDS; ++i) {
          auto store = Store::open(path_, sample_configuration(), "r1");
          ASSERT_TRUE(store.has_value()) << store.error().text();
          const std::string id = "op-" + std::to_string(t) + "-" + std::to_string(i);
          auto stored = store->execute(observe(id, "ops", "disk-" + std::to_string(t), id));
          EXPECT_TRUE(stored.has_value()) << stored.error().text();
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
  }
  // Every fact the threads were told was stored is there, and the store is
  // sound when proven from scratch.
  Store reopened = open();
  EXPECT_EQ(export_of(reopened).facts.size(), static_cast<std::size_t>(THREADS * APPENDS));
  EXPECT_TRUE(reopened.scrub());
}

}  // namespace
}  // namespace corvane_manager_ha_lab::durable
