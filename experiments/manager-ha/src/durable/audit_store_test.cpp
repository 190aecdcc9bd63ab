// Recording audit events through the store: idempotent records, refusals
// that leave the store as it was, and authenticated imports committed
// together with their audit record or not at all.
#include "durable/audit_store.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "durable/audit_test_support.h"
#include "durable/request_test_support.h"

namespace corvane_manager_ha_lab::durable {
namespace {

using namespace testing_support;
using Event = ExchangeAuditEvent;

const std::string IMPORT_ATTEMPT = attempt_of('b');
const DurableError REUSED =
    DurableError::invalid_audit("audit event ID reused with different bytes");
const DurableError INCONSISTENT =
    DurableError::invalid_audit("accepted inbound import fields are inconsistent");

// r1's store, and a snapshot of r2 holding one fact r1 lacks.
class AuditStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Store r2 = open_store(dir_ / "r2.sqlite", "r2");
    ASSERT_TRUE(r2.execute(observe("r2-op", "ops/db", "table", "ok")));
    snapshot_ = export_of(r2);
  }

  std::int64_t rows(const std::string& table) { return row_count(path_, table); }

  Event observed() { return import_request_observed(IMPORT_ATTEMPT, "r2", "op-9"); }
  Event decision() { return import_decision(IMPORT_ATTEMPT, "r2", "op-9"); }

  [[nodiscard]] std::expected<std::pair<Executed, ExchangeAuditEvidence>, DurableError> import(
      const Event& event) {
    return store_.execute_authenticated_import("op-9", snapshot_, event);
  }

  TempDir dir_;
  const std::filesystem::path path_ = dir_ / "r1.sqlite";
  Store store_ = open_store(path_, "r1");
  Snapshot snapshot_;
};

TEST_F(AuditStoreTest, TheSameRecordTwiceIsStoredOnceWithTheSameEvidence) {
  auto first = store_.record_exchange_audit(outbound_prepared());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = store_.record_exchange_audit(outbound_prepared());
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(first->event, outbound_prepared());
  EXPECT_EQ(rows("exchange_audit_events"), 1);

  // The row holds the record's canonical JSON and its digest.
  RawDb db(path_);
  const std::string record_json = json::to_json(outbound_prepared());
  EXPECT_EQ(db.value("SELECT record_json || '|' || sha256 FROM exchange_audit_events"),
            record_json + "|" + independent_audit_digest(record_json));
  EXPECT_EQ(first->sha256, independent_audit_digest(record_json));
}

TEST_F(AuditStoreTest, OtherBytesUnderAUsedIdentityAreRefused) {
  ASSERT_TRUE(store_.record_exchange_audit(outbound_prepared()));
  const std::string before = store_file_bytes(path_);
  for (const Event& other :
       {with(outbound_prepared(), [](Event& e) { e.request_announced_body_bytes = 101; }),
        with(outbound_prepared(), [](Event& e) { e.peer_claim.reset(); })}) {
    EXPECT_EQ(store_.record_exchange_audit(other).error(), REUSED);
  }
  EXPECT_EQ(store_file_bytes(path_), before);
}

TEST_F(AuditStoreTest, TheCommittedImportPhaseIsRefusedBeforeAnySql) {
  // A store whose schema no longer matches: any transaction would say so.
  ASSERT_EQ(sqlite3_shell(path_, "DROP TRIGGER facts_no_update;"), 0);
  const Event committed = with(decision(), [](Event& e) {
    e.local_receipt_operation_id = LOCAL_RECEIPT;
    e.local_receipt_sha256 = RECEIPT_SHA;
  });
  EXPECT_EQ(store_.record_exchange_audit(committed).error(),
            DurableError::invalid_audit(
                "inbound import audit must use the atomic authenticated-import API"));
  EXPECT_EQ(store_.record_exchange_audit(outbound_prepared()).error(),
            DurableError::corrupt("manager store schema shape mismatch"));
}

struct RefusedRecord {
  const char* name;
  Event event;
  std::string error;  // text form
};

void PrintTo(const RefusedRecord& c, std::ostream* out) { *out << c.name; }

class RefusedRecords : public AuditStoreTest,
                       public ::testing::WithParamInterface<RefusedRecord> {};

TEST_P(RefusedRecords, LeaveTheStoreAsItWas) {
  ASSERT_TRUE(store_.record_exchange_audit(inbound_observed()));
  const std::string before = store_file_bytes(path_);
  auto recorded = store_.record_exchange_audit(GetParam().event);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().text(), GetParam().error);
  EXPECT_EQ(store_file_bytes(path_), before);
  EXPECT_TRUE(no_transaction_open(path_));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRecords,
    ::testing::Values(
        RefusedRecord{
            "BreaksASingleRecordRule",
            with(outbound_prepared(), [](Event& e) { e.outcome = AuditOutcome::Accepted; }),
            "invalid_audit: prepared phases require incomplete outcome and incomplete "
            "is reserved for prepared phases"},
        RefusedRecord{"NamesAnotherRemoteReceipt",
                      with(outbound_completed(),
                           [](Event& e) { e.remote_receipt_operation_id = "network:other"; }),
                      "invalid_audit: remote receipt identity does not match the authenticated "
                      "import mapping"},
        RefusedRecord{"PeerUndeclared",
                      with(outbound_prepared(),
                           [](Event& e) {
                             e.authenticated_peer_id = "r9";
                             e.peer_claim = "r9";
                           }),
                      "invalid_audit: authenticated peer is not configured"},
        RefusedRecord{"PeerIsTheLocalReplica",
                      with(outbound_prepared(),
                           [](Event& e) {
                             e.authenticated_peer_id = "r1";
                             e.peer_claim = "r1";
                           }),
                      "invalid_audit: authenticated peer must be a distinct configured replica"},
        RefusedRecord{"CompletionWithoutItsPreparedRequest", outbound_completed(),
                      "invalid_audit: outbound exchange lacks its prepared predecessor"},
        RefusedRecord{"SecondRecordOfAPhase",
                      with(inbound_observed(), [](Event& e) { e.audit_event_id = "e-again"; }),
                      "invalid_audit: exchange attempt already contains this phase"},
        RefusedRecord{
            "ReplyWithoutADecision",
            with(inbound_reply_prepared(), [](Event& e) { e.audit_event_id = "e-reply"; }),
            "invalid_audit: inbound reply preparation lacks a durable decision"},
        RefusedRecord{"ObservationLinkedToAMissingReceipt",
                      with(inbound_observed(),
                           [](Event& e) {
                             e.audit_event_id = "e-observed-elsewhere";
                             e.attempt_id = attempt_of('e');
                             e.local_receipt_operation_id = LOCAL_RECEIPT;
                             e.local_receipt_sha256 = RECEIPT_SHA;
                           }),
                      "invalid_audit: local receipt reference is missing or has a mismatched "
                      "digest"}),
    [](const ::testing::TestParamInfo<RefusedRecord>& info) {
      return std::string(info.param.name);
    });

// --- Authenticated imports. ---

TEST_F(AuditStoreTest, AnImportIsCommittedWithItsCompletedRecord) {
  ASSERT_TRUE(store_.record_exchange_audit(observed()));
  auto imported = import(decision());
  ASSERT_TRUE(imported.has_value()) << imported.error().text();
  const auto& [executed, evidence] = *imported;

  ASSERT_TRUE(executed.receipt.has_value());
  EXPECT_FALSE(executed.replayed);
  EXPECT_EQ(executed.receipt->kind, ReceiptKind::AuthenticatedImport);
  EXPECT_EQ(executed.receipt->source_replica_id, "r2");
  EXPECT_EQ(executed.receipt->wire_operation_id, "op-9");
  EXPECT_EQ(evidence.event, with(decision(), [&](Event& e) {
              e.local_receipt_operation_id = executed.receipt->operation_id;
              e.local_receipt_sha256 = executed.receipt->sha256;
            }));
  EXPECT_EQ(rows("facts"), 1);
  EXPECT_EQ(rows("receipts"), 1);
  EXPECT_EQ(rows("exchange_audit_events"), 2);

  // The reply can now be prepared against the import's receipt.
  EXPECT_TRUE(store_.record_exchange_audit(import_reply_prepared(evidence.event)).has_value());
}

TEST_F(AuditStoreTest, TheSameImportAgainReplaysAndReturnsTheFirstRecord) {
  ASSERT_TRUE(store_.record_exchange_audit(observed()));
  auto first = import(decision());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  const std::string facts_before = RawDb(path_).value("SELECT group_concat(event_id) FROM facts");

  auto again = import(decision());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_TRUE(again->first.replayed);
  EXPECT_EQ(again->first.receipt, first->first.receipt);
  EXPECT_EQ(again->first.response, first->first.response);
  EXPECT_EQ(again->second, first->second);
  EXPECT_FALSE(again->second.event.replayed);
  EXPECT_EQ(RawDb(path_).value("SELECT group_concat(event_id) FROM facts"), facts_before);
  EXPECT_EQ(rows("receipts"), 1);
  EXPECT_EQ(rows("exchange_audit_events"), 2);
}

TEST_F(AuditStoreTest, ImportEventsThatDoNotDescribeTheImportAreRefusedBeforeAnyTransaction) {
  ASSERT_TRUE(store_.record_exchange_audit(observed()));
  // Any transaction on this store would report the schema instead.
  ASSERT_EQ(sqlite3_shell(path_, "DROP TRIGGER facts_no_update;"), 0);
  const struct {
    const char* name;
    Event event;
  } cases[] = {
      {"another peer", with(decision(), [](Event& e) { e.authenticated_peer_id = "r3"; })},
      {"an error category",
       with(decision(), [](Event& e) { e.error_category = AuditErrorCategory::Refused; })},
      {"a reason",
       with(decision(), [](Event& e) { e.reason_code = RefusalReason::PolicyViolation; })},
      {"another wire operation", with(decision(), [](Event& e) { e.operation_id = "op-8"; })},
      {"no wire operation", with(decision(), [](Event& e) { e.operation_id.reset(); })},
      {"a receipt already",
       with(decision(), [](Event& e) { e.local_receipt_sha256 = RECEIPT_SHA; })},
      {"a refusal",
       with(decision(), [](Event& e) { e.phase = AuditPhase::InboundRefusalRecorded; })},
      {"unavailable", with(decision(), [](Event& e) { make_unavailable(e); })},
      {"outbound", with(decision(), [](Event& e) { e.direction = AuditDirection::Outbound; })},
  };
  for (const auto& c : cases) EXPECT_EQ(import(c.event).error(), INCONSISTENT) << c.name;

  const Event spaced = with(decision(), [](Event& e) { e.operation_id = "op 9"; });
  EXPECT_EQ(store_.execute_authenticated_import("op 9", snapshot_, spaced).error(),
            DurableError::invalid_audit("refused: invalid_request"));
}

TEST_F(AuditStoreTest, AnImportWhoseRecordWouldBreakItsAttemptIngestsNothing) {
  // Without its observation, and after a refusal of the same request.
  EXPECT_EQ(import(decision()).error(),
            DurableError::invalid_audit("inbound exchange lacks its request observation"));
  ASSERT_TRUE(store_.record_exchange_audit(observed()));
  ASSERT_TRUE(store_.record_exchange_audit(with(decision(), [](Event& e) {
    e.audit_event_id = "e-refused";
    e.phase = AuditPhase::InboundRefusalRecorded;
    e.outcome = AuditOutcome::AuthenticatedRefusal;
    e.error_category = AuditErrorCategory::Refused;
    e.reason_code = RefusalReason::PolicyViolation;
  })));
  const std::string before = store_file_bytes(path_);
  EXPECT_EQ(
      import(decision()).error(),
      DurableError::invalid_audit("inbound exchange contains both accepted and refused decisions"));
  EXPECT_EQ(store_file_bytes(path_), before);
  EXPECT_EQ(rows("facts"), 0);
  EXPECT_EQ(rows("receipts"), 0);
}

TEST_F(AuditStoreTest, AnotherSnapshotUnderAnImportedWireOperationIsRefused) {
  ASSERT_TRUE(store_.record_exchange_audit(observed()));
  ASSERT_TRUE(import(decision()));
  Snapshot other = snapshot_;
  other.facts.clear();
  const std::string before = store_file_bytes(path_);
  EXPECT_EQ(store_.execute_authenticated_import("op-9", other, decision()).error(),
            DurableError::refused(RefusalReason::OperationIdReused));
  EXPECT_EQ(store_file_bytes(path_), before);
}

// An insert that SQLite refuses, or silently skips, after everything else
// went through: nothing of the operation remains.
TEST_F(AuditStoreTest, AFailingInsertRollsBackTheWholeOperation) {
  ASSERT_TRUE(store_.record_exchange_audit(observed()));
  const struct {
    const char* action;
    std::string error;
  } cases[] = {
      {"RAISE(ABORT, 'audit insert refused')", "storage: audit insert refused"},
      {"RAISE(IGNORE)", "storage: audit insert did not affect exactly one row"},
  };
  for (const auto& c : cases) {
    // A temporary trigger lives on the hostile store's connection only,
    // outside the schema the store verifies.
    auto hostile = Store::open(
        path_, vectors_configuration(), "r1",
        StoreOptions{.setup_sql = std::string("CREATE TEMP TRIGGER hostile BEFORE INSERT ON "
                                              "exchange_audit_events BEGIN SELECT ") +
                                  c.action + "; END;"});
    ASSERT_TRUE(hostile.has_value()) << hostile.error().text();
    const std::string before = store_file_bytes(path_);
    EXPECT_EQ(hostile->execute_authenticated_import("op-9", snapshot_, decision()).error().text(),
              c.error);
    EXPECT_EQ(hostile->record_exchange_audit(outbound_prepared()).error().text(), c.error);
    EXPECT_EQ(store_file_bytes(path_), before);
    EXPECT_EQ(rows("facts"), 0);
    EXPECT_EQ(rows("receipts"), 0);
    EXPECT_TRUE(no_transaction_open(path_));
  }
  EXPECT_TRUE(import(decision()).has_value());
}

}  // namespace
}  // namespace corvane_manager_ha_lab::durable
