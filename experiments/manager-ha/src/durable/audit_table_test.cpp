// Reading audit rows back: records rebuilt from their columns, and one row
// per column fault, written behind the reader's back with plain SQL, with
// the exact error it must give.
#include "durable/audit_table.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "durable/audit_test_support.h"
#include "durable/canonical_json.h"
#include "durable/request_test_support.h"
#include "durable/schema.h"

namespace corvane_manager_ha_lab::durable {
namespace {

using namespace testing_support;

class AuditTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(connection_.execute_batch(SCHEMA_BATCH).has_value());
    ASSERT_TRUE(topology_.has_value());
  }

  // Every row rebuilt from its columns, before any of the verification
  // that store transactions add on top (audit_verify_test.cpp).
  [[nodiscard]] std::expected<std::vector<ExchangeAuditEvidence>, DurableError> load() {
    auto rows = select_audit_rows(connection_);
    if (!rows) return std::unexpected(rows.error());
    std::vector<ExchangeAuditEvidence> out;
    for (;;) {
      auto more = rows->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return out;
      auto row = read_audit_row(*rows);
      if (!row) return std::unexpected(row.error());
      auto event = audit_record_of(*row);
      if (!event) return std::unexpected(event.error());
      out.push_back(ExchangeAuditEvidence{std::move(*event), std::move(row->sha256)});
    }
  }

  Connection connection_ = std::move(*Connection::open_in_memory());
  decltype(vectors_configuration().topology()) topology_ = vectors_configuration().topology();
};

TEST_F(AuditTableTest, AnEmptyTableHasNoRecords) {
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_TRUE(loaded->empty());
}

TEST_F(AuditTableTest, RebuildsEveryRecordFromItsColumnsInIdentityOrder) {
  // Fewest and most members present; inserted out of identity order.
  const ExchangeAuditEvent full = with(outbound_completed(), [](ExchangeAuditEvent& e) {
    e.audit_event_id = "a-full";
    e.error_category = AuditErrorCategory::Refused;
    e.reason_code = RefusalReason::OperationIdReused;
    e.local_receipt_operation_id = LOCAL_RECEIPT;
    e.local_receipt_sha256 = RECEIPT_SHA;
    e.replayed = true;
  });
  const ExchangeAuditEvent bare = preauth_closed();  // "e-preauth-closed"
  ASSERT_TRUE(connection_.execute_batch(audit_row_insert_sql(bare) + audit_row_insert_sql(full))
                  .has_value());

  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  ASSERT_EQ(loaded->size(), 2U);
  EXPECT_EQ((*loaded)[0], (ExchangeAuditEvidence{full, std::string(64, '9')}));
  EXPECT_EQ((*loaded)[1], (ExchangeAuditEvidence{bare, std::string(64, '9')}));
}

struct ColumnFault {
  const char* name;
  std::string assignments;  // the SET clause applied to the stored row
  std::string error;        // text form
};

void PrintTo(const ColumnFault& c, std::ostream* out) { *out << c.name; }

class AuditColumnFaults : public AuditTableTest,
                          public ::testing::WithParamInterface<ColumnFault> {};

TEST_P(AuditColumnFaults, AreReportedInColumnOrder) {
  ASSERT_TRUE(connection_
                  .execute_batch(audit_row_insert_sql(inbound_observed()) +
                                 "DROP TRIGGER exchange_audit_events_no_update;"
                                 "PRAGMA ignore_check_constraints = ON;"
                                 "UPDATE exchange_audit_events SET " +
                                 GetParam().assignments + ";")
                  .has_value());
  auto loaded = load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), GetParam().error);
}

const std::string ENUM = "corrupt: stored audit enum is invalid";
const std::string NEGATIVE = "corrupt: stored audit byte count is negative";

INSTANTIATE_TEST_SUITE_P(
    Cases, AuditColumnFaults,
    ::testing::Values(
        ColumnFault{"DirectionCapitalized", "direction = 'Inbound'", ENUM},
        ColumnFault{"PhaseMixedCase", "phase = 'InboundRequestObserved'", ENUM},
        ColumnFault{"OutcomeUnknown", "outcome = 'succeeded'", ENUM},
        ColumnFault{"CategoryUnknown", "error_category = 'refusal'", ENUM},
        ColumnFault{"ReasonUnknown", "reason_code = 'InvalidRequest'", ENUM},
        ColumnFault{"RequestBytesNegative", "request_frame_bytes = -1", NEGATIVE},
        ColumnFault{"ReplySizeNegative", "reply_announced_body_bytes = -5", NEGATIVE},
        ColumnFault{"ReplayFlagTwo", "replayed = 2",
                    "corrupt: stored audit replay flag is invalid"},
        ColumnFault{"ByteCountAsText", "request_frame_bytes = 'x'",
                    "storage: invalid column type text at index 8 (request_frame_bytes), expected "
                    "integer"},
        ColumnFault{"ClaimAsBlob", "peer_claim = X'00'",
                    "storage: invalid column type blob at index 6 (peer_claim), expected text"},
        ColumnFault{"RecordJsonAsBlob", "record_json = X'7B7D'",
                    "storage: invalid column type blob at index 22 (record_json), expected text"},
        // Every column is read before any is converted; conversions go in
        // field order.
        ColumnFault{"EnumAndLateTypeFault", "direction = 'Inbound', replayed = 'x'",
                    "storage: invalid column type text at index 21 (replayed), expected integer"},
        ColumnFault{"EnumBeforeCount", "direction = 'Inbound', request_frame_bytes = -1", ENUM},
        ColumnFault{"CountBeforeReason", "reason_code = 'x', request_frame_bytes = -1", NEGATIVE}),
    [](const ::testing::TestParamInfo<ColumnFault>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane_manager_ha_lab::durable
