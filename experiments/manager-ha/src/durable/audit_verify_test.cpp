// The stored audit trail under attack: a store holding a whole trail
// (outbound and inbound attempts, authenticated imports with their
// receipts) is edited behind its back with the sqlite3 shell, one way per
// case; every store operation must then refuse it with the exact text and
// leave the store's files as they were. And the attempts listed as
// incomplete, in their order, with their JSON.
#include "durable/audit_verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "durable/audit_test_support.h"
#include "durable/request_test_support.h"
#include "durable/verify.h"

namespace corvane_manager_ha_lab::durable {
namespace {

using namespace testing_support;
using Event = ExchangeAuditEvent;

// Attempt identities for the imports SetUp records, kept distinct from the two outbound sample
// attempts.
const std::string IMPORTS = attempt_of('b');        // ATTEMPT_B: r2's "op-9", replied
const std::string FROM_R3 = attempt_of('c');        // r3's "op-7"
const std::string SECOND_IMPORT = attempt_of('d');  // r2's "op-8"

// Reduces any expected result to its error, so operations with different success types fit in one
// vector.
template <class T>
std::optional<DurableError> error_of(const std::expected<T, DurableError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Runs `sql` through with_updates_allowed for exchange_audit_events, so the UPDATE statements
// built by set() can reach rows the table otherwise refuses to change.
std::string on_audits(const std::string& sql) {
  return with_updates_allowed("exchange_audit_events", "immutable exchange audit event", sql);
}

// The statements that put `event` in the place of the stored record of the
// same identity, written exactly as recording would write it.
std::string replacing(const Event& event) {
  // The delete guard is dropped only for the DELETE and recreated with the same message. The new
  // row is then written with its own canonical JSON and digest, so only the rule each case targets
  // can fail.
  return "DROP TRIGGER exchange_audit_events_no_delete;\n"
         "DELETE FROM exchange_audit_events WHERE audit_event_id = '" +
         event.audit_event_id +
         "';\n"
         "CREATE TRIGGER exchange_audit_events_no_delete BEFORE DELETE ON exchange_audit_events "
         "BEGIN SELECT RAISE(ABORT, 'immutable exchange audit event'); END;\n" +
         recorded_audit_row_sql(event);
}

// What the tamper cases point stored records at.
struct Trail {
  // Filled from the verified trail, so each record is exactly what the store holds, including
  // receipt fields completed by the import.
  std::map<std::string, Event> records;  // by audit_event_id
  // Its kind is not authenticated_import, which the link case relies on.
  ReceiptEvidence observe_receipt;       // "op-1"
  // A receipt whose source is r3, used to point the op-9 import record at another peer's receipt.
  ExchangeAuditEvidence from_r3;         // the import record of r3's "op-7"
  // A receipt from r2 under wire operation "op-8", used to point the op-9 import record at another
  // wire operation.
  ExchangeAuditEvidence second_import;   // the import record of r2's "op-8"

  // at() throws on an unknown id, so a misspelt record name fails the case instead of reading an
  // empty record.
  const Event& operator[](const std::string& id) const { return records.at(id); }
};

struct AuditTamper {
  const char* name;
  // Builds the shell statements for the trail recorded in SetUp.
  std::function<std::string(const Trail&)> sql;
  // Compared against DurableError::text(), so it includes the kind prefix.
  std::string error;  // text form; empty when the store must still be accepted
};

// Makes gtest print a case by its name instead of its bytes.
void PrintTo(const AuditTamper& c, std::ostream* out) { *out << c.name; }

// r1 holding an observe receipt, an outbound attempt to r2 (prepared and
// completed), r2's import "op-9" observed, committed and its reply
// prepared, and two more imports, r3's "op-7" and r2's "op-8".
class AuditTamperTest : public ::testing::TestWithParam<AuditTamper> {
 protected:
  // Records, in order: one observe receipt, two outbound records, the op-9 observation and import,
  // its prepared reply, then two more imports of two records each, nine audits in all.
  void SetUp() override {
    auto observed = store_.execute_with_receipt(observe("op-1", "ops-x", "disk", "ok"));
    ASSERT_TRUE(observed.has_value()) << observed.error().text();
    trail_.observe_receipt = *observed->receipt;
    // The outbound attempt is prepared and then completed, so it is terminal.
    for (const Event& event : {outbound_prepared(), outbound_completed()}) record(event);
    const ExchangeAuditEvidence imported =
        record_import(store_, IMPORTS, empty_snapshot("r2"), "op-9");
    // The reply is built from the stored import record, so it carries the receipt reference the
    // import filled in.
    record(import_reply_prepared(imported.event));
    trail_.from_r3 = record_import(store_, FROM_R3, empty_snapshot("r3"), "op-7");
    trail_.second_import = record_import(store_, SECOND_IMPORT, empty_snapshot("r2"), "op-8");

    // A separate connection reads the trail back through full verification, so the cases start
    // from records known to pass.
    Connection connection = open_connection(path_);
    auto verified = verify_all(connection, store_.topology(), "r1");
    ASSERT_TRUE(verified.has_value()) << verified.error().text();
    for (const ExchangeAuditEvidence& evidence : verified->audits) {
      trail_.records.emplace(evidence.event.audit_event_id, evidence.event);
    }
    // Two outbound, three for op-9 and two each for op-7 and op-8 make nine; any other count means
    // SetUp recorded something else.
    ASSERT_EQ(trail_.records.size(), 9U);
  }

  void record(const Event& event) {
    auto recorded = store_.record_exchange_audit(event);
    ASSERT_TRUE(recorded.has_value()) << event.audit_event_id << ": " << recorded.error().text();
  }

  TempDir dir_;
  // dir_, path_ and store_ are initialised in declaration order, so the directory exists before
  // the store is opened in it.
  const std::filesystem::path path_ = dir_ / "r1.sqlite";
  Store store_ = open_store(path_, "r1");
  Trail trail_;
};

TEST_P(AuditTamperTest, EveryStoreOperationRefusesTheStoreAndWritesNothing) {
  const AuditTamper& c = GetParam();
  const std::string sql = c.sql(trail_);
  // The tamper goes through the sqlite3 shell, outside the store, with a zero exit status
  // required.
  ASSERT_EQ(sqlite3_shell(path_, sql), 0) << sql;
  // Captured after the tamper, so the comparison below sees only what the four operations write.
  const std::string before = store_file_bytes(path_);

  // A fresh attempt identity keeps this record from clashing with the stored outbound attempt.
  const Event next = with(outbound_prepared(), [](Event& e) {
    e.audit_event_id = "e-next";
    e.attempt_id = attempt_of('e');
  });
  // Four different writes are tried: a plain execute, an outbound audit, an inbound observation,
  // and an authenticated import under a new attempt. Each must reach the stored-trail
  // verification.
  const std::vector<std::optional<DurableError>> outcomes = {
      error_of(store_.execute(observe("op-2", "ops-x", "disk", "full"))),
      error_of(store_.record_exchange_audit(next)),
      error_of(
          store_.record_exchange_audit(import_request_observed(attempt_of('f'), "r2", "op-6"))),
      error_of(store_.execute_authenticated_import("op-6", empty_snapshot("r2"),
                                                   import_decision(attempt_of('f'), "r2", "op-6"))),
  };
  for (const auto& error : outcomes) {
    // For the untouched store every operation must succeed.
    if (c.error.empty()) {
      EXPECT_FALSE(error.has_value()) << error->text();
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->text(), c.error);
    }
  }
  // Bytes are compared only when refusal is expected, since accepted operations do write.
  if (!c.error.empty()) {
    EXPECT_EQ(store_file_bytes(path_), before);
  }
  // Even a refused operation must not leave a transaction open.
  EXPECT_TRUE(no_transaction_open(path_));
}

const std::string MISMATCH = "corrupt: stored audit record or hash mismatch";
// Every link failure carries both prefixes: the corruption context and the InvalidAudit kind of
// the rule underneath.
const std::string LINK = "corrupt: stored audit receipt link is invalid: invalid_audit: ";

// Edits columns of one row in place, leaving record_json and sha256 as they were.
std::string set(const std::string& id, const std::string& assignments) {
  return on_audits("UPDATE exchange_audit_events SET " + assignments + " WHERE audit_event_id = '" +
                   id + "';");
}

// The stored import record of r2's "op-9" pointing at another receipt.
std::function<std::string(const Trail&)> import_linked_to(
    std::function<std::pair<std::string, std::string>(const Trail&)> receipt) {
  // Rewrites the op-9 import record consistently with another receipt reference, so the JSON and
  // digest checks pass and only the receipt link can fail.
  return [receipt](const Trail& trail) {
    const auto [operation_id, sha256] = receipt(trail);
    return replacing(with(trail["e-imported-op-9"], [&](Event& e) {
      e.local_receipt_operation_id = operation_id;
      e.local_receipt_sha256 = sha256;
    }));
  };
}

// The receipt reference a stored import record was completed with.
std::pair<std::string, std::string> receipt_of(const ExchangeAuditEvidence& import) {
  return {*import.event.local_receipt_operation_id, *import.event.local_receipt_sha256};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuditTamperTest,
    ::testing::Values(
        AuditTamper{"Untouched", [](const Trail&) { return "SELECT 1;"; }, ""},
        AuditTamper{"DirectionCapitalized",
                    [](const Trail&) { return set("e-observed-op-9", "direction = 'Inbound'"); },
                    "corrupt: stored audit enum is invalid"},
        AuditTamper{"OutcomeUnknown",
                    [](const Trail&) { return set("e-completed", "outcome = 'succeeded'"); },
                    "corrupt: stored audit enum is invalid"},
        AuditTamper{"ByteCountNegative",
                    [](const Trail&) { return set("e-completed", "reply_frame_bytes = -54"); },
                    "corrupt: stored audit byte count is negative"},
        AuditTamper{"ReplayFlagTwo",
                    [](const Trail&) {
                      return "PRAGMA ignore_check_constraints = ON;\n" +
                             set("e-observed-op-9", "replayed = 2");
                    },
                    "corrupt: stored audit replay flag is invalid"},
        AuditTamper{
            "ByteCountAsText",
            [](const Trail&) { return set("e-observed-op-9", "request_frame_bytes = 'many'"); },
            "storage: invalid column type text at index 8 (request_frame_bytes), "
            "expected integer"},
        AuditTamper{"RecordBreaksASingleRecordRule",
                    [](const Trail&) { return set("e-observed-op-9", "outcome = 'incomplete'"); },
                    "corrupt: stored audit is invalid: invalid_audit: prepared phases require "
                    "incomplete outcome and incomplete is reserved for prepared phases"},
        AuditTamper{"CompletionNamesAnotherRemoteReceipt",
                    [](const Trail&) {
                      // The operation is changed but not its digest, so the single-record rules
                      // still pass and the identity mapping check fails.
                      return set("e-completed", "remote_receipt_operation_id = 'network:other'");
                    },
                    "corrupt: stored audit identity is invalid: invalid_audit: remote receipt "
                    "identity does not match the authenticated import mapping"},
        AuditTamper{"PeerUndeclared",
                    [](const Trail&) {
                      // The claim is changed with the peer so the two stay equal. r9 is not in the
                      // topology.
                      return set("e-observed-op-9",
                                 "authenticated_peer_id = 'r9', peer_claim = 'r9'");
                    },
                    "corrupt: stored audit authenticates an unknown peer"},
        AuditTamper{"PeerIsTheLocalReplica",
                    [](const Trail&) {
                      // r1 is the store's own replica, which the loader forbids as a peer.
                      return set("e-observed-op-9",
                                 "authenticated_peer_id = 'r1', peer_claim = 'r1'");
                    },
                    "corrupt: stored audit authenticates the local replica as its peer"},
        AuditTamper{"RecordJsonWithASpace",
                    [](const Trail&) {
                      // Only the JSON text changes, by one space after a comma, so the columns
                      // still rebuild the canonical form and the stored JSON no longer equals it.
                      return set("e-observed-op-9",
                                 "record_json = replace(record_json, ',\"attempt_id\"', ', "
                                 "\"attempt_id\"')");
                    },
                    MISMATCH},
        AuditTamper{"DigestOfAnotherRecord",
                    [](const Trail&) {
                      // The copied digest is valid for another row, but not for this row's JSON.
                      return set("e-observed-op-9",
                                 "sha256 = (SELECT sha256 FROM exchange_audit_events WHERE "
                                 "audit_event_id = 'e-completed')");
                    },
                    MISMATCH},
        AuditTamper{"ColumnEditedBehindItsJson",
                    [](const Trail&) {
                      // The column changes while the JSON keeps the old request digest, so the
                      // rebuilt image differs.
                      return set("e-observed-op-9",
                                 "request_sha256 = '" + std::string(64, '5') + "'");
                    },
                    MISMATCH},
        AuditTamper{
            "ImportLinkedToAnObserveReceipt", import_linked_to([](const Trail& trail) {
              // The observe receipt exists with this digest, so the lookup succeeds and the kind
              // check fails.
              return std::pair{trail.observe_receipt.operation_id, trail.observe_receipt.sha256};
            }),
            LINK + "local audit receipt must be an authenticated import"},
        AuditTamper{"ImportLinkedToAnotherDigest", import_linked_to([](const Trail& trail) {
                      // The operation is right but the digest is not, so no row matches both.
                      return std::pair{*trail["e-imported-op-9"].local_receipt_operation_id,
                                       std::string(64, '3')};
                    }),
                    LINK + "local receipt reference is missing or has a mismatched digest"},
        AuditTamper{"ImportLinkedToAReceiptFromAnotherPeer",
                    import_linked_to([](const Trail& trail) { return receipt_of(trail.from_r3); }),
                    LINK + "local audit receipt source does not match the authenticated peer"},
        AuditTamper{"ImportLinkedToAnotherWireOperation", import_linked_to([](const Trail& trail) {
                      // This receipt also comes from r2, so the source check passes and the wire
                      // operation check fails.
                      return receipt_of(trail.second_import);
                    }),
                    LINK + "local import receipt wire operation does not match audit"},
        AuditTamper{"ObservationLinkedToAReceipt",
                    [](const Trail& trail) {
                      // The observation of op-7 is pointed at op-7's own import receipt, so source
                      // and operation would match and only the phase check fails.
                      const auto [operation_id, sha256] = receipt_of(trail.from_r3);
                      return replacing(with(trail["e-observed-op-7"], [&](Event& e) {
                        e.local_receipt_operation_id = operation_id;
                        e.local_receipt_sha256 = sha256;
                      }));
                    },
                    LINK + "this audit phase cannot reference a local receipt"},
        AuditTamper{"AttemptLosesItsObservation",
                    [](const Trail&) {
                      // Each remaining row still passes on its own, so the failure comes from the
                      // attempt rules.
                      return "DROP TRIGGER exchange_audit_events_no_delete;\n"
                             "DELETE FROM exchange_audit_events WHERE audit_event_id = "
                             "'e-observed-op-8';\n"
                             "CREATE TRIGGER exchange_audit_events_no_delete BEFORE DELETE ON "
                             "exchange_audit_events BEGIN SELECT RAISE(ABORT, 'immutable "
                             "exchange audit event'); END;";
                    },
                    "corrupt: inbound exchange lacks its request observation"},
        AuditTamper{"AttemptGainsARefusal",
                    [](const Trail& trail) {
                      // A new row inserted into the op-9 attempt, written consistently and with no
                      // receipt reference, so only the attempt rules can reject it.
                      return recorded_audit_row_sql(with(trail["e-imported-op-9"], [](Event& e) {
                        e.audit_event_id = "e-refused";
                        e.phase = AuditPhase::InboundRefusalRecorded;
                        e.outcome = AuditOutcome::AuthenticatedRefusal;
                        e.error_category = AuditErrorCategory::Refused;
                        e.reason_code = RefusalReason::PolicyViolation;
                        e.local_receipt_operation_id.reset();
                        e.local_receipt_sha256.reset();
                      }));
                    },
                    "corrupt: inbound exchange contains both accepted and refused decisions"}),
    [](const ::testing::TestParamInfo<AuditTamper>& info) { return std::string(info.param.name); });

// --- Incomplete attempts. ---

std::vector<ExchangeAuditEvidence> evidence_of(const std::vector<Event>& records) {
  // incomplete_attempts does not check digests, so a placeholder digest is enough.
  std::vector<ExchangeAuditEvidence> out;
  for (const Event& record : records) out.push_back(ExchangeAuditEvidence{record, "x"});
  return out;
}

// Lists each incomplete attempt as its JSON text, in the returned order.
std::vector<std::string> listed(const std::vector<Event>& records) {
  auto incomplete = incomplete_attempts(evidence_of(records));
  EXPECT_TRUE(incomplete.has_value()) << incomplete.error().text();
  std::vector<std::string> out;
  if (incomplete) {
    for (const IncompleteAttempt& attempt : *incomplete) out.push_back(json::to_json(attempt));
  }
  return out;
}

TEST(IncompleteAttempts, EachAttemptIsDescribedByItsMostAdvancedRecord) {
  const std::string outbound_prepared_json =
      R"({"direction":"outbound","attempt_id":")" + ATTEMPT_A +
      R"(","wire_nonce":"nonce-1","wire_operation_id":"op-1","last_phase":"outbound_request_prepared"})";
  const std::string reply_prepared_json =
      R"({"direction":"inbound","attempt_id":")" + ATTEMPT_B +
      R"(","wire_nonce":"nonce-9","wire_operation_id":"op-9","last_phase":"inbound_reply_prepared"})";

  // No records give no incomplete attempts and no error.
  EXPECT_TRUE(listed({}).empty());
  EXPECT_EQ(listed({outbound_prepared()}), std::vector{outbound_prepared_json});
  // A completed outbound exchange is terminal, so the attempt is not listed.
  EXPECT_TRUE(listed({outbound_prepared(), outbound_completed()}).empty());
  // Stored before the observation by identity; the prepared reply still wins.
  EXPECT_EQ(listed({inbound_reply_prepared(), inbound_imported(), inbound_observed()}),
            std::vector{reply_prepared_json});
  // A written reply is terminal, so the inbound attempt drops out.
  EXPECT_TRUE(listed({inbound_observed(), inbound_imported(), inbound_reply_prepared(),
                      inbound_reply_written()})
                  .empty());
  const Event preauth = preauth_observed();
  // A pre-authentication observation has no operation, so wire_operation_id is written as null.
  EXPECT_EQ(listed({preauth}),
            std::vector<std::string>{R"({"direction":"inbound","attempt_id":")" + ATTEMPT_B +
                                     R"(","wire_nonce":")" + PREAUTH_NONCE +
                                     R"(","wire_operation_id":null,)"
                                     R"("last_phase":"inbound_request_observed"})"});
}

TEST(IncompleteAttempts, InboundFirstThenAttemptIdentityOrder) {
  // Suffixing the digit keeps event identities distinct after moving records into new attempts.
  const auto moved = [](Event e, char digit) {
    e.attempt_id = attempt_of(digit);
    e.audit_event_id += std::string(1, digit);
    return e;
  };
  // Event identities in the reverse of the listing order.
  const std::vector<Event> records = {
      moved(outbound_prepared(), '1'), moved(outbound_prepared(), '0'),
      moved(inbound_observed(), '9'), moved(inbound_observed(), '8')};
  // The records are given in the reverse of the expected listing order.
  auto incomplete = incomplete_attempts(evidence_of(records));
  ASSERT_TRUE(incomplete.has_value());
  std::vector<std::pair<AuditDirection, std::string>> order;
  for (const IncompleteAttempt& a : *incomplete) order.emplace_back(a.direction, a.attempt_id);
  // The listing order comes from the attempt keys, not from the input or the event identities.
  EXPECT_EQ(order, (std::vector<std::pair<AuditDirection, std::string>>{
                       {AuditDirection::Inbound, attempt_of('8')},
                       {AuditDirection::Inbound, attempt_of('9')},
                       {AuditDirection::Outbound, attempt_of('0')},
                       {AuditDirection::Outbound, attempt_of('1')}}));
}

TEST(IncompleteAttempts, BrokenAttemptsAreCorruption) {
  // An import without its observation fails the attempt check that runs before listing.
  EXPECT_EQ(incomplete_attempts(evidence_of({inbound_imported()})).error(),
            DurableError::corrupt("inbound exchange lacks its request observation"));
}

TEST(AuditVectors, TheIndependentDigestHelperAgreesWithTheVectors) {
  // Checks that the hand-written digest helper agrees with the shared vectors, so rows it writes
  // carry the digest that recording would write.
  EXPECT_EQ(independent_audit_digest(vector_text("audit", "record_json")),
            vector_text("audit", "audit_sha256"));
}

}  // namespace
}  // namespace corvane_manager_ha_lab::durable
