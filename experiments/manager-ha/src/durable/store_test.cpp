/*
 * Tests for opening and running a durable Store. They cover creating a new or zero-length file,
 * and the per-process preflight cache keyed on the file's status, replica id and topology JSON.
 * They check refusal of foreign, reshaped, linked or special files and of invalid configurations,
 * always without writing them, acceptance of retyped schema text, the immutability triggers, and
 * the lifetime of the write-ahead log files. Preflight runs are counted by reading
 * NEXT_INSPECTION_SNAPSHOT before and after opens: an unchanged value means no read-only snapshot
 * was captured. StoreTest supplies the paths and helpers, and its TearDown checks that no snapshot
 * directory was left behind.
 */
#include "durable/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "durable/canonical_json.h"
#include "durable/preflight.h"
#include "durable/read_only_snapshot.h"
#include "durable/request_test_support.h"
#include "durable/schema.h"
#include "durable/test_support.h"

namespace corvane_manager_ha_lab::durable {
namespace {

using testing_support::no_transaction_open;
using testing_support::open_connection;
using testing_support::PrivateTmpdir;
using testing_support::RawDb;
using testing_support::read_file;
using testing_support::sample_configuration;
using testing_support::TempDir;
using testing_support::write_file;

// The refusal every reshaped-schema case expects, whether the preflight or the check inside the
// open transaction finds the difference.
const DurableError SHAPE_MISMATCH = DurableError::corrupt("manager store schema shape mismatch");

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // Each search resumes after the inserted text, so a replacement that contains `from` is not
  // rescanned: "a'b" with "'" to "''" gives "a''b", and the next search starts at index 3.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The same text the store writes to identity.topology_json and puts into preflight keys.
std::string topology_json(const Configuration& configuration) {
  return json::to_json(*configuration.topology());
}

class StoreTest : public ::testing::Test {
 protected:
  // Whatever the test did, its preflights left no snapshot directory.
  void TearDown() override { EXPECT_TRUE(tmpdir_.snapshot_directories().empty()); }

  // Defaults to replica r1 of the sample configuration, the identity every store in these tests is
  // built for.
  [[nodiscard]] std::expected<Store, DurableError> open(
      const std::filesystem::path& path, const std::string& replica_id = "r1",
      Configuration configuration = sample_configuration()) {
    return Store::open(path, std::move(configuration), replica_id);
  }

  // A store of r1 whose every commit checkpoints the write-ahead log into
  // the file, as any commit may.
  [[nodiscard]] static std::expected<Store, DurableError> open_checkpointing(
      const std::filesystem::path& path) {
    // With wal_autocheckpoint 1, SQLite checkpoints after any commit that leaves at least one page
    // in the log, so the main file changes at commit rather than only at close.
    return Store::open(path, sample_configuration(), "r1",
                       StoreOptions{.setup_sql = "PRAGMA wal_autocheckpoint = 1;"});
  }

  void create(const std::filesystem::path& path) {
    // The store is dropped on return, so the file is left created and closed; a failed ASSERT here
    // only leaves this helper, not the calling test.
    auto store = open(path);
    ASSERT_TRUE(store.has_value()) << store.error().text();
  }

  // Marks the file as already opened by this process, so that the next open
  // skips the read-only preflight and meets the file inside its transaction.
  static void skip_preflight(const std::filesystem::path& path, const std::string& replica_id,
                             const Configuration& configuration) {
    struct stat status {};
    // The key must be built from the same status fields the open will see, so the status is taken
    // after the file has its final contents.
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    // The assertion requires the insert to succeed, so the caller must not have opened the file
    // through this process before.
    ASSERT_TRUE(preflighted_stores().insert(
        preflight_key(status, replica_id, topology_json(configuration))));
  }

  // Builds a store from `batch` behind the store's back: schema, identity row
  // for r1 of the sample topology, then `extra`.
  void build_store(const std::filesystem::path& path, const std::string& batch,
                   const std::string& extra = "") {
    // RawDb writes directly, without any of Store's checks, so the batch may hold any schema text.
    RawDb raw(path);
    raw.must(batch);
    // quote_sql turns the topology JSON into one SQL string literal, so any quote inside it cannot
    // end the literal.
    raw.must("INSERT INTO identity VALUES (1, 'r1', " +
             std::string(quote_sql(topology_json(sample_configuration()))) + ")");
    if (!extra.empty()) raw.must(extra);
  }

  static std::string quote_sql(const std::string& text) {
    // Doubles each single quote, SQL's escape: it's becomes 'it''s'.
    return "'" + replace_all(text, "'", "''") + "'";
  }

  // Checked in TearDown for snapshot directories left by preflights.
  PrivateTmpdir tmpdir_;
  TempDir dir_;
  // Declared after dir_, so dir_ is already constructed when this initializer runs.
  std::filesystem::path path_ = dir_ / "store.sqlite";
};

TEST_F(StoreTest, OpeningAnAbsentPathCreatesTheStore) {
  // Read before the open; an equal value afterwards shows that no preflight ran.
  const std::uint64_t captures = NEXT_INSPECTION_SNAPSHOT.load();
  {
    auto store = open(path_);
    ASSERT_TRUE(store.has_value()) << store.error().text();
    EXPECT_EQ(store->replica_id(), "r1");
    EXPECT_EQ(store->configuration(), sample_configuration());
    EXPECT_EQ(store->topology(), *sample_configuration().topology());
    EXPECT_TRUE(no_transaction_open(path_));
    Connection connection = open_connection(path_);
    auto shape = schema_shape(connection);
    ASSERT_TRUE(shape.has_value());
    // Twelve is the number of entries in expected_schema_shape, which the next line compares entry
    // by entry.
    EXPECT_EQ(shape->size(), 12u);
    EXPECT_EQ(*shape, expected_schema_shape());
  }
  // A new file needs no preflight.
  EXPECT_EQ(NEXT_INSPECTION_SNAPSHOT.load(), captures);

  RawDb raw(path_);
  // The schema version the store stamps on a file it creates; the refusal test shows that 7 is
  // refused as unsupported.
  EXPECT_EQ(raw.value("PRAGMA user_version"), "3");
  // The single identity row: singleton 1, the replica id, and the topology JSON exactly as
  // topology_json serializes it.
  EXPECT_EQ(raw.rows("SELECT singleton, replica_id, topology_json FROM identity"),
            std::vector<std::string>{"1|r1|" + topology_json(sample_configuration())});
  // Journal mode is stored in the file, so a fresh raw connection still reports wal.
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
}

TEST_F(StoreTest, AZeroLengthFileIsInitializedLikeAnAbsentOne) {
  // A file of zero bytes holds no database, so open takes the creation path.
  write_file(path_, "");
  {
    auto store = open(path_);
    ASSERT_TRUE(store.has_value()) << store.error().text();
    Connection connection = open_connection(path_);
    EXPECT_TRUE(verify_immutable_schema(connection).has_value());
  }
  RawDb raw(path_);
  EXPECT_EQ(raw.value("PRAGMA user_version"), "3");
  EXPECT_EQ(raw.value("SELECT count(*) FROM identity"), "1");
}

TEST_F(StoreTest, ReopeningSkipsThePreflightUntilTheFileChanges) {
  create(path_);
  std::uint64_t before = NEXT_INSPECTION_SNAPSHOT.load();
  // Returns the captures since the previous call and moves the baseline: with before 5 and the
  // counter at 7 it returns 2, and before becomes 7.
  const auto captures_since = [&before] {
    const std::uint64_t now = NEXT_INSPECTION_SNAPSHOT.load();
    return now - std::exchange(before, now);
  };
  create(path_);
  EXPECT_EQ(captures_since(), 0u);

  // Touching the file from outside changes its times: the key no longer matches.
  const struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  // Sets access and modification times to a fixed second on the path itself, not on a link target,
  // which changes the status that the preflight key is built from.
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  create(path_);
  // Only at least one capture is required, not an exact count.
  EXPECT_GE(captures_since(), 1u);
  create(path_);
  // The new status is cached after that preflight, so an unchanged file is skipped again.
  EXPECT_EQ(captures_since(), 0u);

  // The key is per identity: another replica runs its own preflight (and is refused).
  EXPECT_EQ(open(path_, "r2").error(), DurableError::refused(RefusalReason::IdentityMismatch));
  EXPECT_GE(captures_since(), 1u);
}

// A run of appends on a store this process created changes the file again
// and again (the close of the last connection checkpoints the write-ahead
// log into it, and so may any commit); none of those states needs a new
// preflight, however the run holds its stores.
TEST_F(StoreTest, ThisProcesssOwnWritesNeedNoNewPreflight) {
  // Three ways of holding stores during a run; each flag changes one thing about how the 20
  // appends reach the file.
  const struct {
    const char* name;
    bool held_beside;        // another store of the file stays open meanwhile
    bool reopened;           // a store of its own for every append
    bool checkpoint_always;  // every commit checkpoints the log into the file
  } cases[] = {
      {"reopened for every append", false, true, false},
      {"reopened beside a store held open", true, true, false},
      {"one store checkpointing at every commit", false, false, true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file, so no case inherits another's cached keys.
    const auto path = dir_ / ("run-" + std::to_string(index++) + ".sqlite");
    create(path);
    // Bytes after creation; a different value later proves that the appends rewrote the file.
    const std::string first_state = read_file(path);
    const std::uint64_t captures = NEXT_INSPECTION_SNAPSHOT.load();
    std::optional<Store> held;
    if (c.held_beside) held.emplace(*open(path));
    std::optional<Store> store;
    for (int i = 0; i < 20; ++i) {
      if (!store || c.reopened) {
        store.reset();
        // Only the checkpointing case makes the first commit write the main file.
        auto opened = c.checkpoint_always ? open_checkpointing(path) : open(path);
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        store.emplace(std::move(*opened));
      }
      auto appended =
          store->execute(testing_support::observe("op-" + std::to_string(i), "ops", "disk", "v"));
      ASSERT_TRUE(appended.has_value()) << appended.error().text();
      // The first commit itself, not a close, moved the log into the file.
      if (c.checkpoint_always && i == 0) {
        EXPECT_NE(read_file(path), first_state);
      }
    }
    // The appending store closes first, so in the held case the held store's close is the last
    // one.
    store.reset();
    held.reset();
    // The file did change, yet the open below needs no new preflight.
    EXPECT_NE(read_file(path), first_state);
    EXPECT_TRUE(open(path).has_value());
    EXPECT_EQ(NEXT_INSPECTION_SNAPSHOT.load(), captures);
  }
}

// Another process's write leaves the file in a state this process never
// saw: the next open runs the preflight again, also when this process wrote
// the file itself after it.
TEST_F(StoreTest, AChangeByAnotherProcessIsPreflightedAgain) {
  create(path_);
  // A checkpointing store, so its own later commit writes into the main file.
  auto held = open_checkpointing(path_);
  ASSERT_TRUE(held.has_value()) << held.error().text();
  const std::uint64_t captures = NEXT_INSPECTION_SNAPSHOT.load();

  // The child counts as another process: its writes leave a state that this process never
  // recorded.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto other = open_checkpointing(path_);
    // True only if the open succeeded and the append committed; _exit ends the child without
    // running the parent's gtest teardown or atexit handlers.
    const bool appended =
        other && other->execute(testing_support::observe("theirs", "ops", "disk", "v")).has_value();
    ::_exit(appended ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child must have exited normally with status 0, or the other process's change cannot be
  // assumed.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // This process's own commit starts from the other process's state.
  ASSERT_TRUE(held->execute(testing_support::observe("ours", "ops", "disk", "w")));
  held->close();
  auto reopened = open(path_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  // Exactly one preflight, even though this process wrote the file last.
  EXPECT_EQ(NEXT_INSPECTION_SNAPSHOT.load(), captures + 1);
  // The preflighted state is known again from here on.
  reopened->close();
  EXPECT_TRUE(open(path_).has_value());
  // After that preflight the state is cached, and the open needs none.
  EXPECT_EQ(NEXT_INSPECTION_SNAPSHOT.load(), captures + 1);
}

// Each hostile store is opened twice: once through the read-only preflight,
// and once with the preflight skipped so that the checks inside the open
// transaction meet it. Either way the same refusal, and not one byte of the
// file changes.
TEST_F(StoreTest, RefusesStoresOfOthersOrOfAnotherShapeWithoutWritingThem) {
  Configuration other_topology = sample_configuration();
  // Grant 1 now names r1 as owner, so the topology JSON differs while r1 stays a declared replica.
  other_topology.grants[1].owner_replica_id = "r1";
  // A copy of SCHEMA_BATCH, edited textually to build schemas that differ from the canonical one
  // in one detail.
  const std::string batch(SCHEMA_BATCH);
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string replica_id;
    Configuration configuration;
    DurableError error;
  } cases[] = {
      {"another replica", [&](auto& p) { create(p); }, "r2", sample_configuration(),
       DurableError::refused(RefusalReason::IdentityMismatch)},
      {"another topology", [&](auto& p) { create(p); }, "r1", other_topology,
       DurableError::refused(RefusalReason::IdentityMismatch)},
      {"unrelated table", [](auto& p) { RawDb(p).must("CREATE TABLE notes (body TEXT)"); }, "r1",
       sample_configuration(), DurableError::refused(RefusalReason::UnrecognizedStore)},
      {"user_version 7", [](auto& p) { RawDb(p).must("PRAGMA user_version=7"); }, "r1",
       sample_configuration(), DurableError::refused(RefusalReason::UnsupportedSchema)},
      {"extra index",
       [&](auto& p) {
         create(p);
         RawDb(p).must("CREATE INDEX facts_by_digest ON facts (sha256)");
       },
       "r1", sample_configuration(), SHAPE_MISMATCH},
      {"dropped trigger",
       [&](auto& p) {
         create(p);
         RawDb(p).must("DROP TRIGGER receipts_no_delete");
       },
       "r1", sample_configuration(), SHAPE_MISMATCH},
      {"receipts table without its line breaks",
       [&](auto& p) {
         // Removing the line breaks inside receipts entirely is refused as a shape mismatch,
         // unlike the whitespace changes the next test accepts.
         build_store(p, replace_all(replace_all(batch, "receipts (\n    ", "receipts ("),
                                    "sha256 TEXT NOT NULL\n);\nCREATE TABLE exchange",
                                    "sha256 TEXT NOT NULL);\nCREATE TABLE exchange"));
       },
       "r1", sample_configuration(), SHAPE_MISMATCH},
      {"renamed trigger message",
       [&](auto& p) { build_store(p, replace_all(batch, "'immutable receipt'", "'receipt'")); },
       "r1", sample_configuration(), SHAPE_MISMATCH},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs once through the preflight and once through the checks inside the
    // transaction, on a fresh file each time.
    for (const bool preflighted : {true, false}) {
      SCOPED_TRACE(preflighted ? "through the preflight" : "inside the transaction");
      const auto path = dir_ / ("hostile-" + std::to_string(index++) + ".sqlite");
      c.make(path);
      // The maker left no log beside the file, so the file bytes are the whole state being
      // compared.
      ASSERT_FALSE(std::filesystem::exists(path.string() + "-wal"));
      // The key is cached for this exact file, replica and topology, so open skips the preflight.
      if (!preflighted) skip_preflight(path, c.replica_id, c.configuration);
      const std::string before = read_file(path);

      auto store = open(path, c.replica_id, c.configuration);
      ASSERT_FALSE(store.has_value());
      EXPECT_EQ(store.error(), c.error);
      // Byte for byte unchanged, on both paths.
      EXPECT_EQ(read_file(path), before);
      if (preflighted) {
        // Only the preflight path is also required to leave no log file.
        EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
      }
    }
  }
}

TEST_F(StoreTest, AcceptsStatementsRetypedWithOtherWhiteSpaceCaseOrSemicolons) {
  const std::string batch(SCHEMA_BATCH);
  // Letter-case variant, built by lowering or mixing the case of each keyword listed below.
  std::string mixed_case = batch;
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"TABLE", "table"},
                                                        {"TEXT", "Text"},
                                                        {"PRIMARY KEY", "primary key"},
                                                        {"NOT NULL", "not Null"},
                                                        {"INTEGER", "integer"},
                                                        {"CHECK", "check"},
                                                        {"TRIGGER", "Trigger"},
                                                        {"BEFORE", "before"},
                                                        {"SELECT", "select"},
                                                        {"RAISE(ABORT", "raise(abort"},
                                                        {"UNIQUE", "unique"},
                                                        {" END;", " end;"}}) {
    mixed_case = replace_all(mixed_case, from, to);
  }
  const struct {
    const char* name;
    std::string batch;
    std::string afterwards;
  } cases[] = {
      {"tabs and doubled spaces",
       replace_all(replace_all(batch, "\n    ", "\n\t\t"), " NOT NULL", "  NOT\tNULL"), ""},
      {"carriage returns and runs of line breaks", replace_all(batch, ",\n", ",\r\n\n "), ""},
      {"letter case", mixed_case, ""},
      {"trailing semicolons", batch,
       "PRAGMA writable_schema=ON;"
       "UPDATE sqlite_master SET sql = sql || ';;' WHERE name IN ('facts', 'facts_no_update');"},
  };
  // All stored schema text, joined; each variant must differ from the canonical store's text, so
  // the variant really is retyped.
  const std::string stored_sql = "SELECT group_concat(sql, '|') FROM sqlite_master";
  create(path_);
  const std::string canonical = RawDb(path_).value(stored_sql);
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / ("variant-" + std::to_string(index++) + ".sqlite");
    build_store(path, c.batch, c.afterwards);
    ASSERT_NE(RawDb(path).value(stored_sql), canonical);
    auto store = open(path);
    ASSERT_TRUE(store.has_value()) << store.error().text();
  }
}

TEST_F(StoreTest, RefusesASymbolicLinkOrSpecialFileAtThePath) {
  create(path_);
  const std::string before = read_file(path_);
  // A link to a valid store, a dangling link and a FIFO, each refused as unsafe.
  std::filesystem::create_symlink(path_, dir_ / "link.sqlite");
  std::filesystem::create_symlink(dir_ / "absent.sqlite", dir_ / "dangling.sqlite");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.sqlite").c_str(), 0600), 0);
  for (const char* name : {"link.sqlite", "dangling.sqlite", "fifo.sqlite"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(open(dir_ / name).error(), DurableError::refused(RefusalReason::UnsafeStore));
  }
  // The dangling link's target was not created through the link.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent.sqlite"));
  EXPECT_EQ(read_file(path_), before);
}

TEST_F(StoreTest, RefusesAnInvalidLocalConfigurationBeforeTouchingThePath) {
  const struct {
    const char* name;
    std::string replica_id;
    Configuration configuration;
    std::string text;
  } cases[] = {
      {"undeclared replica", "r9", sample_configuration(),
       "storage: invalid local configuration: unknown replica"},
      {"no replicas", "r1", Configuration{.logical_manager_id = "lm", .replicas = {}, .grants = {}},
       "storage: invalid local configuration: logical manager identity and replicas are "
       "required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration is checked before the path is touched, so the store file must still be
    // absent afterwards.
    EXPECT_EQ(open(path_, c.replica_id, c.configuration).error().text(), c.text);
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
}

TEST_F(StoreTest, EveryUpdateOrDeleteIsRefusedBySqlite) {
  auto store = open(path_);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  Connection connection = open_connection(path_);
  // One row per immutable table, written through a plain connection, not through the store.
  ASSERT_TRUE(connection.execute_batch(
      "INSERT INTO facts VALUES ('r1:00000000000000000001', '{}', 'x');"
      "INSERT INTO receipts VALUES ('op-1', 'observe', NULL, NULL, '{}', '{}', 'x');"
      "INSERT INTO exchange_audit_events (audit_event_id, attempt_id, wire_nonce, direction, "
      "phase, request_frame_bytes, reply_frame_bytes, outcome, replayed, record_json, sha256) "
      "VALUES ('audit-1', 'attempt:1', 'n', 'inbound', 'inbound_request_observed', 0, 0, "
      "'malformed', 0, '{}', 'x');"));
  const struct {
    std::string sql;
    std::string message;
  } cases[] = {
      {"UPDATE facts SET sha256 = 'y'", "immutable fact"},
      {"DELETE FROM facts", "immutable fact"},
      {"UPDATE identity SET replica_id = 'r2'", "immutable identity"},
      {"DELETE FROM identity", "immutable identity"},
      {"UPDATE receipts SET kind = 'import'", "immutable receipt"},
      {"DELETE FROM receipts", "immutable receipt"},
      {"UPDATE exchange_audit_events SET replayed = 1", "immutable exchange audit event"},
      {"DELETE FROM exchange_audit_events", "immutable exchange audit event"},
  };
  for (const auto& c : cases) {
    // Each UPDATE or DELETE is aborted by that table's trigger, and its RAISE message comes back
    // as the storage error.
    EXPECT_EQ(connection.execute(c.sql).error(), DurableError::storage(c.message)) << c.sql;
  }
  for (const char* table : {"facts", "identity", "receipts", "exchange_audit_events"}) {
    // Every row survived all eight attempts.
    EXPECT_EQ(connection.query_integer("SELECT count(*) FROM " + std::string(table)), 1) << table;
  }
  EXPECT_EQ(connection.query_integer("SELECT count(*) FROM identity WHERE replica_id = 'r1'"), 1);
}

TEST_F(StoreTest, MovesKeepTheConnectionAndDroppingClosesIt) {
  auto opened = open(path_);
  ASSERT_TRUE(opened.has_value());
  Store store = std::move(*opened);
  // The moved-to store still has a working connection.
  EXPECT_TRUE(store.execute(Request{Request::Inspect{}}).has_value());
  // The write-ahead log exists while a connection is open and is removed by
  // the last connection to close.
  EXPECT_TRUE(std::filesystem::exists(path_.string() + "-wal"));
  { const Store dropped = std::move(store); }
  EXPECT_FALSE(std::filesystem::exists(path_.string() + "-wal"));
}

TEST_F(StoreTest, TheLogStaysWhileAnyStoreIsOpen) {
  auto holder = open(path_);
  ASSERT_TRUE(holder.has_value());
  {
    // The writer's close is not the last one, so the log survives it.
    auto writer = open(path_);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->execute(testing_support::observe("op-1", "ops", "disk", "v")));
  }
  // A reader copying the store's files must not see them vanish while a
  // daemon keeps its store open and its workers come and go.
  EXPECT_TRUE(std::filesystem::exists(path_.string() + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(path_.string() + "-shm"));
}

TEST_F(StoreTest, AMissingDirectoryIsAStorageError) {
  auto store = open(dir_ / "absent" / "store.sqlite");
  ASSERT_FALSE(store.has_value());
  // The parent directory is absent, so SQLite's own open failure comes back as a storage error.
  EXPECT_EQ(store.error(), DurableError::storage("unable to open database file"));
}

}  // namespace
}  // namespace corvane_manager_ha_lab::durable
