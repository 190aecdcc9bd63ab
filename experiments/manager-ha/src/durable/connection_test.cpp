#include "durable/connection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <thread>
#include <tuple>
#include <vector>

#include "durable/receipt.h"
#include "durable/statement.h"
#include "durable/test_support.h"
#include "durable/transaction.h"

namespace corvane_manager_ha_lab::durable {
namespace {

using testing_support::RawDb;
using testing_support::TempDir;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ReadWriteCreate lets the file be created on first use; a fatal failure in SetUp keeps the
    // test body from running.
    auto opened = Connection::open(dir_ / "db.sqlite", OpenMode::ReadWriteCreate);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    // connection_ is optional because a Connection is only obtained from open and has no default
    // state; emplace moves the opened handle in.
    connection_.emplace(std::move(*opened));
    ASSERT_TRUE(
        connection_->execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, o TEXT);"));
  }

  // The row count of t, used after transactions to see which inserts were kept.
  std::int64_t count() { return *connection_->query_integer("SELECT count(*) FROM t"); }

  TempDir dir_;
  std::optional<Connection> connection_;
};

TEST_F(ConnectionTest, NumberedParametersBindInOrderAndAbsentOptionalsAsNull) {
  // The empty optional binds as SQL NULL and reads back below as nullopt; execute returns
  // changes(), 1 for the single inserted row.
  auto changed = connection_->execute("INSERT INTO t VALUES (?1, ?2, ?3)", std::string("a"),
                                      std::int64_t{7}, std::optional<std::string>{});
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  EXPECT_EQ(*changed, 1);
  // ?2 bound before ?1 in the text: numbering, not position, decides.
  ASSERT_TRUE(connection_->execute("INSERT INTO t (n, k, o) VALUES (?2, ?1, ?3)", "b",
                                   std::int64_t{-3}, std::optional<std::string>{"x"}));

  // ORDER BY k fixes the order "a" then "b"; step yields true while a row is current and false
  // once past the last.
  auto statement = connection_->prepare("SELECT k, n, o FROM t ORDER BY k");
  ASSERT_TRUE(statement.has_value());
  ASSERT_EQ(statement->step(), true);
  EXPECT_EQ(statement->text(0), "a");
  EXPECT_EQ(statement->integer(1), 7);
  EXPECT_EQ(statement->optional_text(2).value(), std::nullopt);
  ASSERT_EQ(statement->step(), true);
  EXPECT_EQ(statement->text(0), "b");
  // optional_integer wraps a non-null value; -3 was bound to ?2 and reached n through the column
  // list.
  EXPECT_EQ(statement->optional_integer(1).value(), -3);
  EXPECT_EQ(statement->optional_text(2).value(), "x");
  EXPECT_EQ(statement->step(), false);
}

TEST_F(ConnectionTest, TypedReadsReportAnotherStorageClass) {
  ASSERT_TRUE(connection_->execute("INSERT INTO t VALUES ('k', 5, NULL)"));
  // x'00' adds a one-byte blob as column 3, a storage class that neither text nor optional_text
  // accepts.
  auto statement = connection_->prepare("SELECT k, n, o, x'00' FROM t");
  ASSERT_TRUE(statement.has_value());
  ASSERT_EQ(statement->step(), true);
  // The error names the stored class, the index and the column name, then the class that was
  // wanted.
  EXPECT_EQ(statement->text(1).error(),
            DurableError::storage("invalid column type integer at index 1 (n), expected text"));
  EXPECT_EQ(statement->integer(0).error().text(),
            "storage: invalid column type text at index 0 (k), expected integer");
  // text refuses NULL; only the optional readers accept it.
  EXPECT_EQ(statement->text(2).error().text(),
            "storage: invalid column type null at index 2 (o), expected text");
  EXPECT_FALSE(statement->optional_text(3).has_value());
  // Index 9 lies past the four result columns and fails as well.
  EXPECT_FALSE(statement->text(9).has_value());
}

TEST_F(ConnectionTest, RowsReadAsTypedColumnsAndTheLoopStopsAtTheFirstError) {
  ASSERT_TRUE(connection_->execute_batch(
      "INSERT INTO t VALUES ('a', 1, NULL), ('b', 2, 'x'), ('c', 'three', NULL), ('d', 4, NULL)"));
  auto statement = connection_->prepare("SELECT k, n, o FROM t ORDER BY k");
  ASSERT_TRUE(statement.has_value());
  ASSERT_EQ(statement->step(), true);
  using Row = std::tuple<std::string, std::int64_t, std::optional<std::string>>;
  // columns reads each listed type in order from the current row into one tuple.
  const auto first = statement->columns<std::string, std::int64_t, std::optional<std::string>>();
  EXPECT_EQ(first, (Row{"a", 1, std::nullopt}));
  // The first faulty column is the one reported.
  const auto mistyped = statement->columns<std::string, std::string, std::int64_t>();
  EXPECT_EQ(mistyped.error().text(),
            "storage: invalid column type integer at index 1 (n), expected text");

  std::vector<Row> seen;
  auto visit = [&](std::string k, std::int64_t n,
                   std::optional<std::string> o) -> std::expected<void, DurableError> {
    seen.emplace_back(std::move(k), n, std::move(o));
    return {};
  };
  // Row "c" holds text where an integer belongs: the loop ends there.
  const auto looped =
      statement->for_each_row<std::string, std::int64_t, std::optional<std::string>>(visit);
  EXPECT_EQ(looped.error().text(),
            "storage: invalid column type text at index 1 (n), expected integer");
  EXPECT_EQ(seen, (std::vector<Row>{{"b", 2, "x"}}));

  // A visitor's own error ends the loop just the same.
  ASSERT_TRUE(statement->reset());
  int visited = 0;
  // The visitor fails on the first row, so it runs once and its own error is returned unchanged.
  const auto stopped = statement->for_each_row<std::string>(
      [&](const std::string&) -> std::expected<void, DurableError> {
        ++visited;
        return std::unexpected(DurableError::corrupt("stop"));
      });
  EXPECT_EQ(stopped.error(), DurableError::corrupt("stop"));
  EXPECT_EQ(visited, 1);
}

// The column n of the row whose key is `key`, read as T.
template <class T>
[[nodiscard]] std::expected<T, DurableError> read_n(Connection& connection,
                                                    const std::string& key) {
  // On later calls prepare can hand back the idle statement left from this same text instead of
  // preparing again.
  auto statement = connection.prepare("SELECT n FROM t WHERE k = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, key); !bound) return std::unexpected(bound.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DurableError::storage("no row " + key));
  // read<T> picks its conversion from T, so the unsigned, boolean, optional and enumeration checks
  // below all pass through here.
  return statement->read<T>(0);
}

// Unsigned, boolean and enumeration values in both directions: what is
// bound and read back, and what is refused on the way in or out.
TEST_F(ConnectionTest, UnsignedBooleanAndEnumerationValuesAreCheckedBothWays) {
  // The largest signed 64-bit value held as unsigned; one more than this cannot be stored and is
  // refused when bound.
  constexpr std::uint64_t LARGEST = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(connection_->execute("INSERT INTO t VALUES ('largest', ?1, NULL)", LARGEST));
  ASSERT_TRUE(connection_->execute("INSERT INTO t VALUES ('yes', ?1, NULL)", true));
  ASSERT_TRUE(connection_->execute("INSERT INTO t VALUES ('no', ?1, NULL)", false));
  ASSERT_TRUE(connection_->execute("INSERT INTO t VALUES ('absent', ?1, NULL)",
                                   std::optional<std::uint64_t>{}));
  // Binding fails before any row is written, and the message carries the value in decimal.
  EXPECT_EQ(connection_->execute("INSERT INTO t VALUES ('too large', ?1, NULL)", LARGEST + 1)
                .error()
                .text(),
            "storage: integer 9223372036854775808 does not fit in a signed 64-bit integer");
  ASSERT_TRUE(connection_->execute_batch(
      "INSERT INTO t VALUES ('negative', -1, NULL), ('two', 2, NULL), ('text', 'one', NULL)"));
  RawDb raw(dir_ / "db.sqlite");
  // typeof shows what binding produced: the empty optional as NULL, true and false as the integers
  // 1 and 0.
  EXPECT_EQ(raw.rows("SELECT k, typeof(n), n FROM t WHERE k IN ('largest', 'yes', 'no', 'absent') "
                     "ORDER BY k"),
            (std::vector<std::string>{"absent|null|NULL", "largest|integer|9223372036854775807",
                                      "no|integer|0", "yes|integer|1"}));

  Connection& c = *connection_;
  // An unsigned read accepts a non-negative integer; a boolean read accepts only 0 and 1.
  EXPECT_EQ(read_n<std::uint64_t>(c, "largest"), LARGEST);
  EXPECT_EQ(read_n<std::optional<std::uint64_t>>(c, "absent").value(), std::nullopt);
  EXPECT_EQ(read_n<bool>(c, "yes"), true);
  EXPECT_EQ(read_n<bool>(c, "no"), false);
  EXPECT_EQ(read_n<std::optional<bool>>(c, "yes").value(), std::optional<bool>(true));
  // Turns a read into its error text, or "<read>" when it succeeded, so each expectation below
  // compares plain strings.
  const auto error = [](const auto& read) {
    return read ? std::string("<read>") : read.error().text();
  };
  // -1 is an integer but below zero; the optional form refuses it too, since it is not NULL.
  EXPECT_EQ(error(read_n<std::uint64_t>(c, "negative")),
            "storage: invalid column value -1 at index 0 (n), expected unsigned integer");
  EXPECT_EQ(error(read_n<std::optional<std::uint64_t>>(c, "negative")),
            "storage: invalid column value -1 at index 0 (n), expected unsigned integer");
  EXPECT_EQ(error(read_n<bool>(c, "two")),
            "storage: invalid column value 2 at index 0 (n), expected boolean");
  // The text 'one' fails on its storage class before any value check.
  EXPECT_EQ(error(read_n<bool>(c, "text")),
            "storage: invalid column type text at index 0 (n), expected integer");

  // An enumeration is its text, in a TEXT column.
  ASSERT_TRUE(connection_->execute("INSERT INTO t VALUES ('kind', 0, ?1), ('none', 0, ?2)",
                                   ReceiptKind::LaboratoryImport, std::optional<ReceiptKind>{}));
  EXPECT_EQ(raw.value("SELECT o FROM t WHERE k = 'kind'"), "laboratory_import");
  auto kinds = connection_->prepare("SELECT o FROM t WHERE k IN ('kind', 'none') ORDER BY k");
  ASSERT_TRUE(kinds.has_value());
  ASSERT_EQ(kinds->step(), true);
  EXPECT_EQ(kinds->read<ReceiptKind>(0), ReceiptKind::LaboratoryImport);
  ASSERT_EQ(kinds->step(), true);
  EXPECT_EQ(kinds->read<std::optional<ReceiptKind>>(0).value(), std::nullopt);
  // Matching is case-sensitive: "Observe" fits none of the names, and the error lists every
  // accepted one.
  auto unknown = connection_->prepare("SELECT 'Observe' AS kind");
  ASSERT_TRUE(unknown.has_value());
  ASSERT_EQ(unknown->step(), true);
  EXPECT_EQ(error(unknown->read<ReceiptKind>(0)),
            "storage: invalid column value \"Observe\" at index 0 (kind), expected one of "
            "`observe`, `laboratory_import`, `authenticated_import`");
}

TEST_F(ConnectionTest, SqliteErrorsKeepTheirMessage) {
  // SQLite's own message becomes the storage error, alike for prepare, execute_batch and a failed
  // execute.
  EXPECT_EQ(connection_->prepare("SELEKT 1").error(),
            DurableError::storage("near \"SELEKT\": syntax error"));
  EXPECT_EQ(connection_->execute_batch("INSERT INTO nowhere VALUES (1)").error(),
            DurableError::storage("no such table: nowhere"));
  ASSERT_TRUE(connection_->execute("INSERT INTO t VALUES ('k', 1, NULL)"));
  // The key 'k' again, which violates the PRIMARY KEY of t.
  EXPECT_EQ(connection_->execute("INSERT INTO t VALUES ('k', 2, NULL)").error(),
            DurableError::storage("UNIQUE constraint failed: t.k"));
}

TEST_F(ConnectionTest, TransactionRollsBackWhenDroppedUncommitted) {
  {
    // Immediate takes the write lock at begin, so autocommit is off while the guard lives.
    auto transaction = Transaction::begin(*connection_, TransactionMode::Immediate);
    ASSERT_TRUE(transaction.has_value());
    EXPECT_FALSE(connection_->autocommit());
    ASSERT_TRUE(connection_->execute("INSERT INTO t VALUES ('gone', 1, NULL)"));
  }
  EXPECT_TRUE(connection_->autocommit());
  EXPECT_EQ(count(), 0);

  {
    auto transaction = Transaction::begin(*connection_, TransactionMode::Deferred);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(connection_->execute("INSERT INTO t VALUES ('kept', 1, NULL)"));
    ASSERT_TRUE(transaction->commit());
  }
  EXPECT_EQ(count(), 1);

  // A guard whose transaction SQLite already ended is dropped quietly.
  {
    auto transaction = Transaction::begin(*connection_, TransactionMode::Immediate);
    ASSERT_TRUE(transaction.has_value());
    // Ending the transaction directly through SQL leaves the guard nothing to roll back when it is
    // dropped.
    ASSERT_TRUE(connection_->execute_batch("ROLLBACK"));
  }
  EXPECT_TRUE(connection_->autocommit());
}

TEST_F(ConnectionTest, ImmediateTransactionWaitsForTheWriteLockThenFails) {
  // A second connection to the same file; ReadWrite suffices since the fixture created it. Only
  // this one gets the busy handler, so only it waits.
  auto other = Connection::open(dir_ / "db.sqlite", OpenMode::ReadWrite);
  ASSERT_TRUE(other.has_value());
  const auto timeout = std::chrono::milliseconds(50);
  ASSERT_TRUE(other->set_busy_timeout(timeout));
  // held keeps the write lock on the fixture's connection through the loop below.
  auto held = Transaction::begin(*connection_, TransactionMode::Immediate);
  ASSERT_TRUE(held.has_value());
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Each wait is measured from its own start, not from the first one.
    const auto start = std::chrono::steady_clock::now();
    // wait_for_lock sets a fresh deadline when attempts is 0, so this second begin again waits the
    // full 50 ms.
    auto blocked = Transaction::begin(*other, TransactionMode::Immediate);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), DurableError::storage("database is locked"));
    // At least the timeout, since the handler returns 0 only once the deadline has passed; the
    // upper bound leaves two seconds of slack for a loaded machine.
    EXPECT_GE(waited, timeout);
    EXPECT_LT(waited, timeout + std::chrono::seconds(2));
  }
  // A lock released during the wait is taken then, long before the deadline.
  ASSERT_TRUE(other->set_busy_timeout(std::chrono::seconds(5)));
  // The holder commits after about 20 ms; the waiter polls every LOCK_POLL_INTERVAL and should get
  // the lock soon after, well inside 5 s.
  std::thread holder([&held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(held->commit());
  });
  const auto start = std::chrono::steady_clock::now();
  auto taken = Transaction::begin(*other, TransactionMode::Immediate);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the checks so the holder's commit and its expectation have finished.
  holder.join();
  EXPECT_TRUE(taken.has_value());
  EXPECT_LT(waited, std::chrono::seconds(4));
}

TEST_F(ConnectionTest, PragmasAndChangedRowCount) {
  ASSERT_TRUE(connection_->execute_batch("INSERT INTO t VALUES ('a', 1, NULL), ('b', 1, NULL)"));
  // Both rows are updated, and changes() still reports 2 after execute returned it.
  EXPECT_EQ(connection_->execute("UPDATE t SET n = 2"), 2);
  EXPECT_EQ(connection_->changes(), 2);
  ASSERT_TRUE(connection_->set_pragma("user_version", "7"));
  EXPECT_EQ(connection_->user_version(), 7);
  ASSERT_TRUE(connection_->set_pragma("journal_mode", "WAL"));
  EXPECT_EQ(connection_->pragma_text("journal_mode"), "wal");
}

TEST(ConnectionOpenTest, ModesAndLinks) {
  TempDir dir;
  const auto path = dir / "db.sqlite";
  // ReadWrite omits SQLITE_OPEN_CREATE, so a missing file makes open fail and no file is left
  // behind.
  EXPECT_FALSE(Connection::open(path, OpenMode::ReadWrite).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    RawDb raw(path);
    raw.must("CREATE TABLE t (a)");
  }
  // Opening read-only succeeds; the refusal comes only at the write, with SQLite's message.
  auto read_only = Connection::open(path, OpenMode::ReadOnly);
  ASSERT_TRUE(read_only.has_value());
  EXPECT_EQ(read_only->execute_batch("INSERT INTO t VALUES (1)").error(),
            DurableError::storage("attempt to write a readonly database"));

  // SQLITE_OPEN_NOFOLLOW is part of every mode, so a link as the final path component is refused
  // even though its target is a valid database.
  std::filesystem::create_symlink(path, dir / "link.sqlite");
  for (const OpenMode mode : {OpenMode::ReadWriteCreate, OpenMode::ReadWrite, OpenMode::ReadOnly}) {
    EXPECT_FALSE(Connection::open(dir / "link.sqlite", mode).has_value());
  }
}

TEST(ConnectionOpenTest, InMemoryDatabasesArePrivate) {
  // Each ":memory:" open is its own database: the table made in a is absent from b, whose
  // sqlite_master stays empty.
  auto a = Connection::open_in_memory();
  auto b = Connection::open_in_memory();
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(a->execute_batch("CREATE TABLE only_here (x)"));
  EXPECT_EQ(a->query_integer("SELECT count(*) FROM sqlite_master"), 1);
  EXPECT_EQ(b->query_integer("SELECT count(*) FROM sqlite_master"), 0);
}

}  // namespace
}  // namespace corvane_manager_ha_lab::durable
