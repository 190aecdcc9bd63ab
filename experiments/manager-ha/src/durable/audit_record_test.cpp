// The audit record's enumeration texts, its canonical JSON and strict
// reader, its digest and event identity, checked against values computed
// outside this code (the vectors file, sha256sum), and the table that holds
// it.
#include "durable/audit_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "durable/canonical_json.h"
#include "durable/connection.h"
#include "durable/request_test_support.h"
#include "durable/schema.h"

namespace corvane_manager_ha_lab::durable {
namespace {

using testing_support::independent_sha256;
using testing_support::vector_member;
using testing_support::vector_text;

// A record with every optional member absent.
ExchangeAuditEvent bare_record() {
  // Only the required strings, direction, phase and outcome are set; every optional stays absent,
  // both frame byte counts stay 0 and replayed stays false, which is exactly what BARE_RECORD_JSON
  // spells out.
  ExchangeAuditEvent e;
  e.audit_event_id = "e-1";
  e.attempt_id = "attempt:" + std::string(64, 'a');
  e.wire_nonce = "nonce-1";
  e.direction = AuditDirection::Inbound;
  e.phase = AuditPhase::InboundConnectionClosed;
  e.outcome = AuditOutcome::Unavailable;
  return e;
}

// Its canonical JSON, written out by hand.
const std::string BARE_RECORD_JSON =
    R"({"audit_event_id":"e-1","attempt_id":"attempt:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("wire_nonce":"nonce-1","direction":"inbound","phase":"inbound_connection_closed",)"
    R"("authenticated_peer_id":null,"peer_claim":null,"operation_id":null,"request_frame_bytes":0,)"
    R"("request_announced_body_bytes":null,"request_sha256":null,"reply_frame_bytes":0,)"
    R"("reply_announced_body_bytes":null,"reply_sha256":null,"outcome":"unavailable",)"
    R"("error_category":null,"reason_code":null,"local_receipt_operation_id":null,)"
    R"("local_receipt_sha256":null,"remote_receipt_operation_id":null,"remote_receipt_sha256":null,)"
    R"("replayed":false})";

// BARE_RECORD_JSON with the member `name` and its value removed, or with
// `extra` inserted before the closing brace.
std::string without_member(const std::string& name) {
  std::string text = BARE_RECORD_JSON;
  // The search includes the opening quote and the colon, so a name that ends another member's name
  // (peer_claim is not inside authenticated_peer_id, but sha256 would end request_sha256) only
  // matches the member itself.
  const std::size_t start = text.find("\"" + name + "\":");
  // The value ends at the first comma or closing brace after the colon; this works only because no
  // value in the bare record contains either character.
  std::size_t end = text.find_first_of(",}", text.find(':', start));
  // Taking the trailing comma along keeps the separators right for every member but the last.
  if (text[end] == ',') ++end;
  text.erase(start, end - start);
  // Removing the last member, replayed, leaves the text ending in ",}", so the comma just before
  // the brace is dropped.
  if (text[text.size() - 2] == ',') text.erase(text.size() - 2, 1);
  return text;
}

std::string with_extra(const std::string& extra) {
  std::string text = BARE_RECORD_JSON;
  // The extra member goes just before the final brace, e.g. ...,"replayed":false,"extra":1}, so it
  // always comes after every real member.
  text.insert(text.size() - 1, "," + extra);
  return text;
}

// Each phase has two spellings: the snake-case text written in JSON and read back, and the
// mixed-case name that feeds event identities.
TEST(AuditEnums, TextsAndPhaseNames) {
  const struct {
    AuditPhase phase;
    std::string text;
    std::string name;
  } phases[] = {
      {AuditPhase::OutboundRequestPrepared, "outbound_request_prepared", "OutboundRequestPrepared"},
      {AuditPhase::OutboundExchangeCompleted, "outbound_exchange_completed",
       "OutboundExchangeCompleted"},
      {AuditPhase::InboundRequestObserved, "inbound_request_observed", "InboundRequestObserved"},
      {AuditPhase::InboundImportCommitted, "inbound_import_committed", "InboundImportCommitted"},
      {AuditPhase::InboundRefusalRecorded, "inbound_refusal_recorded", "InboundRefusalRecorded"},
      {AuditPhase::InboundReplyPrepared, "inbound_reply_prepared", "InboundReplyPrepared"},
      {AuditPhase::InboundReplyWriteObserved, "inbound_reply_write_observed",
       "InboundReplyWriteObserved"},
      {AuditPhase::InboundDiagnosticReplyWritten, "inbound_diagnostic_reply_written",
       "InboundDiagnosticReplyWritten"},
      {AuditPhase::InboundConnectionClosed, "inbound_connection_closed", "InboundConnectionClosed"},
  };
  for (const auto& p : phases) {
    EXPECT_EQ(json::enum_text(p.phase), p.text);
    EXPECT_EQ(json::enum_name(p.phase), p.name);
    EXPECT_EQ(json::from_json<AuditPhase>("\"" + p.text + "\""), p.phase);
  }

  EXPECT_EQ(json::enum_text(AuditDirection::Inbound), "inbound");
  EXPECT_EQ(json::enum_text(AuditDirection::Outbound), "outbound");
  const std::vector<std::string> outcomes = {"accepted",
                                             "authenticated_refusal",
                                             "unauthenticated_diagnostic",
                                             "unavailable",
                                             "malformed",
                                             "incomplete"};
  // Casting the index relies on the outcomes being declared in this order, 0 for accepted through
  // 5 for incomplete.
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(json::enum_text(static_cast<AuditOutcome>(i)), outcomes[i]);
  }
  EXPECT_EQ(json::enum_text(AuditErrorCategory::Unavailable), "unavailable");
  EXPECT_EQ(json::enum_text(AuditErrorCategory::Refused), "refused");
  EXPECT_EQ(json::enum_text(AuditErrorCategory::Malformed), "malformed");
  EXPECT_EQ(json::enum_text(RefusalReason::TransportUnavailable), "transport_unavailable");
}

// Reading matches case and whitespace exactly and refuses a number, so even the ordinal 0 of
// Inbound does not read.
TEST(AuditEnums, OnlyTheExactTextReads) {
  for (const std::string text : {"\"Inbound\"", "\"INBOUND\"", "\" inbound\"", "0"}) {
    EXPECT_FALSE(json::from_json<AuditDirection>(text).has_value()) << text;
  }
}

TEST(AuditRecordJson, AbsentOptionalsAreWrittenAsNullInFieldOrder) {
  // Writing puts every absent optional as null in field order; reading the same text must give
  // back an equal record, so the two directions agree.
  EXPECT_EQ(json(bare_record()), BARE_RECORD_JSON);
  EXPECT_EQ(from_json<ExchangeAuditEvent>(BARE_RECORD_JSON), bare_record());
}

// The record must read from the vector, must write back byte for byte to the same text, and its
// evidence form must match the vector's evidence JSON in both directions.
TEST(AuditRecordJson, MatchesTheVectorBothWays) {
  const std::string record_json = vector_text("audit", "record_json");
  auto record = from_json<ExchangeAuditEvent>(record_json);
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_EQ(record->phase, AuditPhase::OutboundRequestPrepared);
  EXPECT_EQ(record->request_announced_body_bytes, 1124U);
  EXPECT_EQ(json(*record), record_json);

  const ExchangeAuditEvidence evidence{*record, vector_text("audit", "audit_sha256")};
  EXPECT_EQ(json(evidence), vector_text("audit", "evidence_json"));
  EXPECT_EQ(from_json<ExchangeAuditEvidence>(vector_text("audit", "evidence_json")), evidence);
}

// Unknown members are refused, including the row's own record_json and sha256 columns and a member
// differing only in case; a duplicate is refused; a missing required member is refused, while a
// missing optional reads as absent and yields bare_record().
TEST(AuditRecordJson, ReadingIsStrict) {
  const struct {
    std::string text;
    std::string error;  // empty when the text must read as bare_record()
  } cases[] = {
      {with_extra(R"("extra":1)"), "unknown member \"extra\""},
      {with_extra(R"("sha256":null)"), "unknown member \"sha256\""},
      {with_extra(R"("record_json":"x")"), "unknown member \"record_json\""},
      {with_extra(R"("":null)"), "unknown member \"\""},
      {with_extra(R"("Replayed":false)"), "unknown member \"Replayed\""},
      {with_extra(R"("peer_claim":null)"), "duplicate member \"peer_claim\""},
      {without_member("replayed"), "missing member `replayed`"},
      {without_member("audit_event_id"), "missing member `audit_event_id`"},
      {without_member("direction"), "missing member `direction`"},
      {without_member("request_frame_bytes"), "missing member `request_frame_bytes`"},
      {without_member("outcome"), "missing member `outcome`"},
      {without_member("peer_claim"), ""},
      {without_member("remote_receipt_sha256"), ""},
      {without_member("error_category"), ""},
  };
  for (const auto& c : cases) {
    auto record = from_json<ExchangeAuditEvent>(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(record, bare_record()) << c.text;
    } else {
      ASSERT_FALSE(record.has_value()) << c.text;
      // The message is matched as a substring, so it may carry more context around the expected
      // words.
      EXPECT_NE(record.error().text().find(c.error), std::string::npos)
          << c.text << " gave " << record.error().text();
    }
  }
}

TEST(AuditDigest, IsTheDigestOfTheTaggedArrayWithTheRecordAsAString) {
  // printf '%s' '["corvane-manager-ha-exchange-audit/1","{\"audit_event_id\":...}"]' |
  // sha256sum, the second element being BARE_RECORD_JSON escaped as a string.
  EXPECT_EQ(audit_digest(BARE_RECORD_JSON),
            "3a5d4fa354102f51554ab26ed7e84ca5c8bedc023c1be4d0c10ec9b5bd5f1a01");
  // The domain tag and the string embedding make the audit digest differ from a plain digest of
  // the same JSON.
  EXPECT_NE(audit_digest(BARE_RECORD_JSON), independent_sha256(BARE_RECORD_JSON));

  // The vector's record JSON must produce the vector's audit digest, tying this code to values
  // computed outside it.
  EXPECT_EQ(audit_digest(vector_text("audit", "record_json")),
            vector_text("audit", "audit_sha256"));
}

TEST(AuditEventId, IsTheDigestOfAttemptAndPhaseName) {
  const std::string attempt = "attempt:" + std::string(64, 'a');
  // printf '%s' 'attempt:aaa…a:OutboundExchangeCompleted' | sha256sum
  EXPECT_EQ(audit_event_id(attempt, AuditPhase::OutboundExchangeCompleted),
            "audit-b464ab425f857eaae82c02ebb9190b1862e4d197c54ccb4f4446c4f217a70a08");

  // The vectors give one attempt identity and, for three phases, the identity each phase's record
  // must get in that attempt.
  const json::Value all = testing_support::vectors();
  const std::string vector_attempt =
      vector_member(vector_member(all, "attempt_id"), "attempt_id").text;
  const json::Value& ids = vector_member(vector_member(all, "audit"), "event_id_of_phase");
  ASSERT_EQ(ids.members.size(), 3U);
  for (const json::Member& m : ids.members) {
    // Each member's name must read as a phase; a name that does not stops the check with that name
    // in the message.
    auto phase = json::enum_from_text<AuditPhase>(m.name);
    ASSERT_TRUE(phase.has_value()) << m.name;
    EXPECT_EQ(audit_event_id(vector_attempt, *phase), m.value.text) << m.name;
  }
}

// The statement text of the table, built from its 25 definitions.
std::string expected_table_statement() {
  // 22 columns mirror the record members, then the stored JSON and its digest, then the constraint
  // that allows one row per direction, attempt and phase.
  const std::vector<std::string> definitions = {
      "audit_event_id TEXT PRIMARY KEY",
      "attempt_id TEXT NOT NULL",
      "wire_nonce TEXT NOT NULL",
      "direction TEXT NOT NULL",
      "phase TEXT NOT NULL",
      "authenticated_peer_id TEXT",
      "peer_claim TEXT",
      "operation_id TEXT",
      "request_frame_bytes INTEGER NOT NULL",
      "request_announced_body_bytes INTEGER",
      "request_sha256 TEXT",
      "reply_frame_bytes INTEGER NOT NULL",
      "reply_announced_body_bytes INTEGER",
      "reply_sha256 TEXT",
      "outcome TEXT NOT NULL",
      "error_category TEXT",
      "reason_code TEXT",
      "local_receipt_operation_id TEXT",
      "local_receipt_sha256 TEXT",
      "remote_receipt_operation_id TEXT",
      "remote_receipt_sha256 TEXT",
      "replayed INTEGER NOT NULL CHECK(replayed IN (0, 1))",
      "record_json TEXT NOT NULL",
      "sha256 TEXT NOT NULL",
      "UNIQUE(direction, attempt_id, phase)",
  };
  // Each definition goes on its own line indented four spaces, with commas between them and the
  // closing parenthesis on a line of its own; the schema text must match this byte for byte.
  std::string statement = "CREATE TABLE exchange_audit_events (";
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    statement += "\n    " + definitions[i] + (i + 1 < definitions.size() ? "," : "");
  }
  return statement + "\n)";
}

TEST(AuditTable, IsTheFourthStatementOfTheSchema) {
  std::vector<std::string> statements;
  const std::string batch(SCHEMA_BATCH);
  // Statements are split at each semicolon followed by a newline; text after the last such
  // separator is not collected, which does not matter for the fourth statement.
  for (std::size_t start = 0, end; (end = batch.find(";\n", start)) != std::string::npos;
       start = end + 2) {
    statements.push_back(batch.substr(start, end - start));
  }
  // Index 3 is the fourth statement of the batch.
  ASSERT_GE(statements.size(), 4U);
  EXPECT_EQ(statements[3], expected_table_statement());
}

TEST(AuditTable, ColumnsAreTheRecordMembersThenJsonAndDigest) {
  // The schema batch runs against an empty in-memory database so the column list comes from the
  // table actually created.
  auto connection = Connection::open_in_memory();
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(connection->execute_batch(SCHEMA_BATCH).has_value());
  auto columns = connection->prepare("SELECT name FROM pragma_table_info('exchange_audit_events')");
  ASSERT_TRUE(columns.has_value());
  std::vector<std::string> names;
  while (columns->step().value_or(false)) names.push_back(columns->text(0).value_or("?"));

  std::vector<std::string> expected;
  // The fold collects the field names in tuple order, the same order the record JSON uses.
  std::apply([&](const auto&... f) { (expected.emplace_back(f.name), ...); },
             json::Record<ExchangeAuditEvent>::fields);
  // Guards the count, so adding a record member without a matching column fails here as well as in
  // the schema check.
  ASSERT_EQ(expected.size(), 22U);
  expected.emplace_back("record_json");
  expected.emplace_back("sha256");
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace corvane_manager_ha_lab::durable
