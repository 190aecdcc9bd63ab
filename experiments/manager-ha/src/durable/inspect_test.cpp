// The read-only inspection: the document of a fresh store and of the
// vectors' store, digests recomputed from the document's own arrays,
// unaudited imports and incomplete attempts, the refusals, and a store that
// is only ever read through a private copy that never outlives the call.
#include "durable/inspect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "durable/audit_test_support.h"
#include "durable/inspect_test_support.h"
#include "durable/request_test_support.h"

namespace corvane_manager_ha_lab::durable {
namespace {

using namespace testing_support;
using Event = ExchangeAuditEvent;

// Members initialize in declaration order, so dir_ must precede path_, and path_ must precede
// store_. store_ opens r1 at construction and keeps it open for the whole test, so every
// inspection runs beside a live connection.
class InspectTest : public ::testing::Test {
 protected:
  // Whatever a test did, no snapshot directory is left.
  void TearDown() override { EXPECT_TRUE(tmpdir_.snapshot_directories().empty()); }

  // Defaults to replica r1 under the vectors configuration; refusal cases pass another id to reach
  // the identity and configuration checks.
  [[nodiscard]] std::expected<CanonicalStoreInspection, DurableError> inspect(
      const std::string& replica_id = "r1",
      const Configuration& configuration = vectors_configuration()) {
    return inspect_read_only(path_, configuration, replica_id);
  }

  // The inspection's JSON, after checking it against its own arrays.
  std::string document() {
    auto inspection = inspect();
    EXPECT_TRUE(inspection.has_value()) << inspection.error().text();
    // Returns an empty string rather than dereferencing the error, so the caller's comparison
    // fails after the message is already reported.
    if (!inspection) return {};
    const std::string text = json::to_json(*inspection);
    // The digests are recomputed under logical manager id lm from the vectors' topology JSON,
    // apart from the code that wrote them.
    expect_self_consistent(text, "lm", vector_text("topology", "topology_json"));
    return text;
  }

  PrivateTmpdir tmpdir_;
  TempDir dir_;
  const std::filesystem::path path_ = dir_ / "r1.sqlite";
  Store store_ = open_store(path_, "r1");
};

// An empty store still has defined digests: each equals the vectors' empty-set value, while every
// count is zero.
TEST_F(InspectTest, AFreshStore) {
  const std::string history_empty =
      vector_text("inspection_digests", "logical_history_sha256_empty");
  const std::string receipts_empty = vector_text("inspection_digests", "receipt_set_sha256_empty");
  const std::string audits_empty = vector_text("inspection_digests", "audit_set_sha256_empty");
  EXPECT_EQ(document(),
            R"({"schema_version":3,"logical_manager_id":"lm","replica_id":"r1","history_count":0,)"
            R"("ordered_facts":[],"logical_history_sha256":")" +
                history_empty +
                R"(","current":[],"conflicts":[],"blocked_exclusive_resources":[],)"
                R"("receipt_count":0,"ordered_receipts":[],"receipt_set_sha256":")" +
                receipts_empty +
                R"(","audit_event_count":0,"ordered_audit_events":[],"audit_set_sha256":")" +
                audits_empty +
                R"(","incomplete_attempts":[],"unaudited_import_receipt_ids":[],)"
                R"("sqlite_integrity_result":"ok"})");
}

TEST_F(InspectTest, TheVectorsStore) {
  ASSERT_TRUE(store_.execute(observe("op-1", "ops-x", "disk", "ok")));
  auto observed = inspect();
  ASSERT_TRUE(observed.has_value()) << observed.error().text();
  // This is checked after op-1 alone, because the vectors' receipt digest covers only that
  // receipt; the next execute changes it.
  EXPECT_EQ(observed->receipt_set_sha256, vector_text("inspection_digests", "receipt_set_sha256"));

  // The quotes and the newline make the second value need JSON escaping, which fact 1 of the
  // vectors must match.
  ASSERT_TRUE(store_.execute(observe("op-2", "ops-x", "disk", "full \"90%\"\n")));
  auto record = json::from_json<Event>(vector_text("audit", "record_json"));
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(store_.record_exchange_audit(*record));

  auto inspection = inspect();
  ASSERT_TRUE(inspection.has_value()) << inspection.error().text();
  EXPECT_EQ(inspection->history_count, 2U);
  EXPECT_EQ(json::to_json(inspection->ordered_facts),
            "[" + vector_fact_json(0) + "," + vector_fact_json(1) + "]");
  // Both observations name ops-x and disk, so only the later one stays current while the history
  // keeps both.
  EXPECT_EQ(json::to_json(inspection->current), "[" + vector_fact_json(1) + "]");
  EXPECT_EQ(inspection->logical_history_sha256,
            vector_text("inspection_digests", "logical_history_sha256"));
  EXPECT_EQ(json::to_json(inspection->ordered_audit_events),
            "[" + vector_text("audit", "evidence_json") + "]");
  EXPECT_EQ(inspection->audit_set_sha256, vector_text("inspection_digests", "audit_set_sha256"));
  // The attempt has only its prepared request.
  EXPECT_EQ(json::to_json(inspection->incomplete_attempts),
            R"([{"direction":"outbound","attempt_id":")" + record->attempt_id +
                R"(","wire_nonce":"nonce-1","wire_operation_id":"op-1",)"
                R"("last_phase":"outbound_request_prepared"}])");
  static_cast<void>(document());
}

// Two reads of an unchanged store give identical bytes. One more observation changes the history
// and receipt members but leaves the audit members alone, since no audit event was recorded.
TEST_F(InspectTest, RepeatsByteForByteUntilTheStoreChanges) {
  ASSERT_TRUE(store_.execute(observe("op-1", "ops-x", "disk", "ok")));
  const std::string first = document();
  EXPECT_EQ(document(), first);

  ASSERT_TRUE(store_.execute(observe("op-2", "ops-x", "disk", "full")));
  const std::string second = document();
  for (const char* member : {"history_count", "ordered_facts", "logical_history_sha256",
                             "ordered_receipts", "receipt_set_sha256"}) {
    EXPECT_NE(raw_member(second, member), raw_member(first, member)) << member;
  }
  for (const char* member : {"ordered_audit_events", "audit_set_sha256"}) {
    EXPECT_EQ(raw_member(second, member), raw_member(first, member)) << member;
  }
}

TEST_F(InspectTest, ImportReceiptsWithoutAnImportRecordAreUnaudited) {
  ASSERT_TRUE(store_.execute(observe("op-1", "ops-x", "disk", "ok")));
  // A receipt from a bare import request has no matching import audit record, so it is the one
  // listed as unaudited.
  ASSERT_TRUE(store_.execute(import("lab-import", empty_snapshot("r2"))));
  // record_import writes a second import receipt together with its audit record, which keeps it
  // off the unaudited list.
  const ExchangeAuditEvidence imported =
      record_import(store_, attempt_of('b'), empty_snapshot("r2"), "op-9");
  ASSERT_TRUE(store_.record_exchange_audit(import_reply_prepared(imported.event)));

  auto inspection = inspect();
  ASSERT_TRUE(inspection.has_value()) << inspection.error().text();
  // The three receipts are op-1's observation, the bare import and the audited import.
  EXPECT_EQ(inspection->receipt_count, 3U);
  EXPECT_EQ(inspection->unaudited_import_receipt_ids, std::vector<std::string>{"lab-import"});
  ASSERT_EQ(inspection->incomplete_attempts.size(), 1U);
  // The reply is recorded as prepared but not written, so the inbound attempt is reported as
  // incomplete at that phase.
  EXPECT_EQ(inspection->incomplete_attempts[0],
            (IncompleteAttempt{.direction = AuditDirection::Inbound,
                               .attempt_id = attempt_of('b'),
                               .wire_nonce = "nonce-op-9",
                               .wire_operation_id = "op-9",
                               .last_phase = AuditPhase::InboundReplyPrepared}));

  ASSERT_TRUE(store_.record_exchange_audit(import_reply_written(imported.event)));
  inspection = inspect();
  ASSERT_TRUE(inspection.has_value()) << inspection.error().text();
  EXPECT_TRUE(inspection->incomplete_attempts.empty());
  static_cast<void>(document());
}

TEST_F(InspectTest, TransactionsStillInTheWriteAheadLogAreIncluded) {
  // The open store keeps its log; nothing has been checkpointed into the
  // database file yet.
  ASSERT_TRUE(store_.execute(observe("op-1", "ops-x", "disk", "ok")));
  // A non-empty -wal file shows the commit exists only in the log, so the counts below prove the
  // inspection reads through it.
  ASSERT_GT(std::filesystem::file_size(path_.string() + "-wal"), 0U);
  auto inspection = inspect();
  ASSERT_TRUE(inspection.has_value()) << inspection.error().text();
  EXPECT_EQ(inspection->history_count, 1U);
  EXPECT_EQ(inspection->receipt_count, 1U);
}

TEST_F(InspectTest, TheStoreIsOnlyRead) {
  ASSERT_TRUE(store_.execute(observe("op-1", "ops-x", "disk", "ok")));
  const auto files = [&] {
    // The separators stop bytes that shift from one file to the next from yielding the same
    // concatenation.
    return read_file(path_) + "|" + read_file(path_.string() + "-wal") + "|" +
           read_file(path_.string() + "-shm");
  };
  const std::string before = files();
  static_cast<void>(document());
  EXPECT_EQ(files(), before);
}

// prepare alters the store at the path before the test inspects as replica_id; error is the
// expected error text.
struct Refusal {
  const char* name;
  std::function<void(const std::filesystem::path&)> prepare;
  std::string replica_id;
  std::string error;  // text form
};

// Lets gtest print a case by its name alone, since the std::function member has nothing readable
// to print.
void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

// Reusing InspectTest's TearDown checks that each refusal also leaves no snapshot directory
// behind.
class InspectRefusals : public InspectTest, public ::testing::WithParamInterface<Refusal> {};

// Each case starts from a store with one fact row, so the facts check has a row to fail on.
TEST_P(InspectRefusals, AreReportedAndLeaveNothingBehind) {
  ASSERT_TRUE(store_.execute(observe("op-1", "ops-x", "disk", "ok")));
  GetParam().prepare(path_);
  auto inspection = inspect(GetParam().replica_id);
  ASSERT_FALSE(inspection.has_value());
  EXPECT_EQ(inspection.error().text(), GetParam().error);
}

void untouched(const std::filesystem::path&) {}

// The fact history no longer matches its digests: anything that reads the
// facts fails.
void corrupt_facts(const std::filesystem::path& path) {
  // Every row's sha256 is overwritten, so no stored fact's digest matches any more. sqlite3_shell
  // returning 0 is taken as success.
  ASSERT_EQ(sqlite3_shell(path, with_updates_allowed(
                                    "facts", "immutable fact",
                                    "UPDATE facts SET sha256 = '" + std::string(64, '0') + "';")),
            0);
}

// One key of the facts table's index changed inside the database file, so
// the index and the table disagree while every row reads back.
void break_an_index_entry(const std::filesystem::path& path) {
  int page = 0;
  {
    RawDb db(path);
    // The truncating checkpoint copies every page into the database file first, so no newer copy
    // of the page in the log can mask the edit below.
    db.must("PRAGMA wal_checkpoint(TRUNCATE);");
    // The index's root page number is read before db closes at the end of this block, ahead of the
    // raw file edit.
    page = std::stoi(
        db.value("SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_facts_1'"));
  }
  std::string bytes = read_file(path);
  const std::size_t page_size = 4096;
  // This assumes 4096-byte, 1-based pages: root page 3, say, starts at byte (3 - 1) * 4096 = 8192.
  const std::size_t begin = (static_cast<std::size_t>(page) - 1) * page_size;
  const std::size_t at = bytes.find("r1:00000000000000000001", begin);
  // The key must lie inside the root page itself; a match further on would belong to another page.
  ASSERT_LT(at, begin + page_size);
  // The key is 23 characters long, so offset 22 is its final digit: the index entry ends in 9
  // while the table row still ends in 1.
  bytes[at + 22] = '9';
  write_file(path, bytes);
}

// AnotherReplica also corrupts the facts yet expects identity_mismatch, so the identity refusal
// comes before any fact is read.
INSTANTIATE_TEST_SUITE_P(
    Cases, InspectRefusals,
    ::testing::Values(Refusal{"AnotherReplica", corrupt_facts, "r2", "refused: identity_mismatch"},
                      Refusal{"UndeclaredReplica", untouched, "r9",
                              "storage: invalid local configuration: unknown replica"},
                      Refusal{"MissingStore",
                              [](const std::filesystem::path& path) {
                                std::filesystem::rename(path, path.string() + ".gone");
                              },
                              "r1", "refused: missing_store"},
                      Refusal{"SymbolicLink",
                              [](const std::filesystem::path& path) {
                                std::filesystem::rename(path, path.string() + ".real");
                                // The path becomes a symbolic link to the intact store, and it is
                                // refused even though the target is valid.
                                std::filesystem::create_symlink(path.string() + ".real", path);
                              },
                              "r1", "refused: unsafe_store"},
                      Refusal{"OtherSchemaVersion",
                              [](const std::filesystem::path& path) {
                                // The temporary RawDb closes at the end of the statement, leaving
                                // a user_version other than the store's own.
                                RawDb(path).must("PRAGMA user_version=7;");
                              },
                              "r1", "refused: unsupported_schema"},
                      Refusal{"CorruptFacts", corrupt_facts, "r1",
                              "corrupt: stored fact hash mismatch"},
                      Refusal{"IndexDisagreesWithItsTable", break_an_index_entry, "r1",
                              "corrupt: SQLite integrity check failed"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane_manager_ha_lab::durable
