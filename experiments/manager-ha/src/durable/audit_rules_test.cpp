// The single-record audit rules, one table per rule family: each case is a
// valid sample record changed in one field, with the exact text it must fail
// with, or none when the changed record is a valid neighbour.
#include "durable/audit_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "durable/audit_test_support.h"
#include "durable/test_support.h"

namespace corvane_manager_ha_lab::durable {
namespace {

using namespace testing_support;
using Event = ExchangeAuditEvent;
using enum AuditOutcome;
using enum AuditPhase;

// Reproduces the text form of an InvalidAudit error, which every failure returned by
// validate_audit takes.
std::string invalid(const std::string& message) { return "invalid_audit: " + message; }

// Every token or digest syntax failure reads this way, because validate_audit rewraps the refused
// error and keeps its text.
const std::string REFUSED = invalid("refused: invalid_request");
// One past the largest signed 64-bit integer, the smallest count byte_counts_fit_sqlite rejects.
constexpr std::uint64_t BEYOND_SQLITE = std::uint64_t{1} << 63;

struct RuleCase {
  // Also the generated test name through case_name, so each must be unique and a name gtest
  // accepts.
  const char* name;
  Event event;
  std::string error;  // text form; empty when the record must pass
};

// Lets gtest print a parameter as its name instead of dumping the whole Event.
void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

// Names each instantiated case after its RuleCase name.
std::string case_name(const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; }

// An empty expectation demands success; otherwise the call must fail with exactly that text.
void expect_outcome(const std::expected<void, DurableError>& result, const std::string& error) {
  if (error.empty()) {
    // gtest evaluates the streamed message only when the expectation fails, so error() is read
    // only on a failed result.
    EXPECT_TRUE(result.has_value()) << result.error().text();
    return;
  }
  // ASSERT returns from this helper on an unexpected success, before error() could be read on a
  // value.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), error);
}

// Each table case changes one field of one of these samples, so every sample must pass unchanged
// first.
TEST(AuditSamples, EverySampleRecordPasses) {
  for (const Event& event : all_sample_records()) {
    auto result = validate_audit(event);
    // The record's audit_event_id tells which sample failed, and the error text which rule.
    EXPECT_TRUE(result.has_value()) << event.audit_event_id << ": " << result.error().text();
  }
}

// --- Field syntax: identities, nonces, optional fields, byte ranges. ---

class AuditFieldRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(AuditFieldRules, ValidateAudit) {
  // Runs the whole rule list, so each case also shows that no earlier rule fires before the one it
  // targets.
  expect_outcome(validate_audit(GetParam().event), GetParam().error);
}

// Field syntax cases; each expected text is that of the first entry in RECORD_RULES the change
// breaks.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuditFieldRules,
    ::testing::Values(
        RuleCase{"EventIdWithSpace",
                 with(inbound_observed(), [](Event& e) { e.audit_event_id = "audit x"; }), REFUSED},
        RuleCase{"EventIdEmpty", with(inbound_observed(), [](Event& e) { e.audit_event_id = ""; }),
                 REFUSED},
        RuleCase{"AttemptIdOfAnotherForm",
                 with(inbound_observed(),
                      [](Event& e) { e.attempt_id = "session:" + std::string(64, 'a'); }),
                 invalid("attempt ID must use the locally generated attempt:<sha256> format")},
        RuleCase{"AttemptIdShortDigest",
                 with(inbound_observed(),
                      [](Event& e) { e.attempt_id = "attempt:" + std::string(63, 'a'); }),
                 invalid("attempt ID digest is invalid")},
        RuleCase{"AttemptIdUppercaseDigest",
                 with(inbound_observed(),
                      [](Event& e) { e.attempt_id = "attempt:" + std::string(64, 'A'); }),
                 invalid("attempt ID digest is invalid")},
        RuleCase{"PreauthNonceUppercase",
                 with(preauth_observed(),
                      [](Event& e) { e.wire_nonce = "preauth:" + std::string(64, 'C'); }),
                 invalid("pre-authentication wire nonce must use preauth:<sha256> format")},
        // "preauth:" alone is a token, but the prefix decides.
        RuleCase{"PreauthNonceAlone",
                 with(preauth_observed(), [](Event& e) { e.wire_nonce = "preauth:"; }),
                 invalid("pre-authentication wire nonce must use preauth:<sha256> format")},
        RuleCase{"PreauthNonceOnReplyPreparation",
                 with(inbound_reply_prepared(), [](Event& e) { e.wire_nonce = PREAUTH_NONCE; }),
                 invalid("pre-authentication wire nonce is limited to inbound observation and "
                         "diagnostic terminals")},
        RuleCase{"PreauthNonceOutbound",
                 with(preauth_observed(), [](Event& e) { e.direction = AuditDirection::Outbound; }),
                 invalid("pre-authentication wire nonce is limited to inbound observation and "
                         "diagnostic terminals")},
        RuleCase{"PreauthNonceWithPeerClaim",
                 with(preauth_observed(), [](Event& e) { e.peer_claim = "r3"; }),
                 invalid("pre-authentication wire nonce cannot carry peer, operation, or receipt "
                         "authority")},
        RuleCase{"PreauthNonceWithOperation",
                 with(preauth_closed(), [](Event& e) { e.operation_id = "op-9"; }),
                 invalid("pre-authentication wire nonce cannot carry peer, operation, or receipt "
                         "authority")},
        RuleCase{
            "PreauthNonceWithRemoteReceipt",
            with(preauth_diagnostic(), [](Event& e) { e.remote_receipt_operation_id = "r-1"; }),
            invalid("pre-authentication wire nonce cannot carry peer, operation, or receipt "
                    "authority")},
        RuleCase{"PreauthNonceReplayed",
                 with(preauth_observed(), [](Event& e) { e.replayed = true; }),
                 invalid("pre-authentication wire nonce cannot carry peer, operation, or receipt "
                         "authority")},
        RuleCase{"NonceWithSpace",
                 with(inbound_observed(), [](Event& e) { e.wire_nonce = "nonce 9"; }), REFUSED},
        RuleCase{"Nonce129Bytes",
                 with(inbound_observed(), [](Event& e) { e.wire_nonce = std::string(129, 'n'); }),
                 REFUSED},
        RuleCase{"Nonce128Bytes",
                 with(inbound_observed(), [](Event& e) { e.wire_nonce = std::string(128, 'n'); }),
                 ""},
        RuleCase{"AuthenticatedPeerNotAToken",
                 with(inbound_observed(),
                      [](Event& e) {
                        // With the claim gone only the peer ID is malformed, and
                        // wire_nonce_fits_authority checks it as an optional token ahead of the
                        // other field syntax.
                        e.authenticated_peer_id = "r/2";
                        e.peer_claim.reset();
                      }),
                 REFUSED},
        RuleCase{"PeerClaimNotAToken",
                 with(inbound_observed(), [](Event& e) { e.peer_claim = "r 2"; }), REFUSED},
        RuleCase{"OperationIdEmpty",
                 with(inbound_observed(), [](Event& e) { e.operation_id = ""; }), REFUSED},
        RuleCase{
            "RequestDigestUppercase",
            with(inbound_observed(), [](Event& e) { e.request_sha256 = std::string(64, 'A'); }),
            REFUSED},
        RuleCase{
            "ReplyDigestShort",
            with(outbound_completed(), [](Event& e) { e.reply_sha256 = std::string(63, '2'); }),
            REFUSED},
        RuleCase{
            "LocalReceiptNotAToken",
            with(inbound_imported(), [](Event& e) { e.local_receipt_operation_id = "network/x"; }),
            REFUSED},
        RuleCase{"LocalReceiptDigestNotHex",
                 with(inbound_imported(),
                      [](Event& e) { e.local_receipt_sha256 = std::string(64, 'g'); }),
                 REFUSED},
        RuleCase{"RemoteReceiptNotAToken",
                 with(outbound_completed(),
                      [](Event& e) { e.remote_receipt_operation_id = std::string(129, 'r'); }),
                 REFUSED},
        RuleCase{"RemoteReceiptDigestLong",
                 with(outbound_completed(),
                      [](Event& e) { e.remote_receipt_sha256 = std::string(65, '4'); }),
                 REFUSED},
        RuleCase{
            "RequestFrameBeyondSqlite",
            with(outbound_completed(), [](Event& e) { e.request_frame_bytes = BEYOND_SQLITE; }),
            invalid("byte count exceeds SQLite range")},
        RuleCase{"RequestAnnouncedBeyondSqlite",
                 with(outbound_completed(),
                      [](Event& e) { e.request_announced_body_bytes = BEYOND_SQLITE; }),
                 invalid("byte count exceeds SQLite range")},
        RuleCase{"ReplyFrameBeyondSqlite",
                 with(outbound_completed(), [](Event& e) { e.reply_frame_bytes = BEYOND_SQLITE; }),
                 invalid("byte count exceeds SQLite range")},
        RuleCase{"ReplyAnnouncedBeyondSqlite",
                 with(outbound_completed(),
                      [](Event& e) { e.reply_announced_body_bytes = BEYOND_SQLITE; }),
                 invalid("byte count exceeds SQLite range")},
        // The largest SQLite integer passes the range and fails the frame bound.
        RuleCase{"RequestAnnouncedAtSqliteLimit",
                 with(outbound_completed(),
                      [](Event& e) {
                        // Exactly the largest signed 64-bit value, so byte_counts_fit_sqlite
                        // passes; the outbound completion's request side then exceeds
                        // MAX_ANNOUNCED_BODY_BYTES, which validate_transfer tests before any
                        // addition of 4.
                        e.request_announced_body_bytes = std::numeric_limits<std::int64_t>::max();
                      }),
                 invalid("outbound request frame byte accounting is invalid")}),
    case_name);

// --- Outcome, error fields, receipts and peers. ---

class AuditOutcomeRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(AuditOutcomeRules, ValidateAudit) {
  // Same driver as the field rules, here for agreement between outcome, error fields, receipts and
  // peers.
  expect_outcome(validate_audit(GetParam().event), GetParam().error);
}

// Message of the first FIXED_FIELDS_MESSAGES row, shared by the unauthenticated diagnostic and
// malformed outcomes.
const std::string MALFORMED_FIELDS = invalid(
    "malformed or unauthenticated diagnostic evidence requires a malformed category and "
    "invalid_request reason");
// Message of the Unavailable row.
const std::string UNAVAILABLE_FIELDS = invalid(
    "unavailable evidence requires an unavailable category and transport_unavailable reason");
// peer_refusal_fields gives this whenever the authenticated peer, the refused category or the
// reason is absent or wrong.
const std::string REFUSAL_INCOMPLETE = invalid("authenticated refusal evidence is incomplete");

// Outcome cases: where a new outcome would trip the error-field rules first, its category and
// reason are changed with it.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuditOutcomeRules,
    ::testing::Values(
        RuleCase{
            "IncompleteObservation",
            with(inbound_observed(), [](Event& e) { e.outcome = Incomplete; }),
            invalid("prepared phases require incomplete outcome and incomplete is reserved for "
                    "prepared phases")},
        RuleCase{
            "AcceptedPreparation",
            with(outbound_prepared(), [](Event& e) { e.outcome = Accepted; }),
            invalid("prepared phases require incomplete outcome and incomplete is reserved for "
                    "prepared phases")},
        RuleCase{"LocalReceiptWithoutDigest",
                 with(inbound_imported(), [](Event& e) { e.local_receipt_sha256.reset(); }),
                 invalid("receipt identity and digest must be supplied together")},
        RuleCase{
            "RemoteDigestWithoutReceipt",
            with(outbound_completed(), [](Event& e) { e.remote_receipt_operation_id.reset(); }),
            invalid("receipt identity and digest must be supplied together")},
        RuleCase{"AcceptedWithoutPeer",
                 with(inbound_observed(), [](Event& e) { e.authenticated_peer_id.reset(); }),
                 invalid("accepted exchange evidence requires an authenticated peer")},
        RuleCase{"AcceptedWithCategory",
                 with(inbound_observed(),
                      [](Event& e) { e.error_category = AuditErrorCategory::Refused; }),
                 invalid("successful or prepared evidence cannot carry an error")},
        RuleCase{"PreparedWithReason",
                 with(outbound_prepared(),
                      [](Event& e) { e.reason_code = RefusalReason::InvalidRequest; }),
                 invalid("successful or prepared evidence cannot carry an error")},
        RuleCase{"UnauthenticatedDiagnosticWithClaim", unauthenticated_observed(), ""},
        RuleCase{"UnauthenticatedDiagnosticWithPeer",
                 with(unauthenticated_observed(), [](Event& e) { e.authenticated_peer_id = "r2"; }),
                 invalid("unauthenticated diagnostics cannot assert a peer identity")},
        RuleCase{"UnauthenticatedDiagnosticWithoutReason",
                 with(unauthenticated_observed(), [](Event& e) { e.reason_code.reset(); }),
                 MALFORMED_FIELDS},
        RuleCase{"MalformedWithUnavailableCategory",
                 with(preauth_observed(),
                      [](Event& e) { e.error_category = AuditErrorCategory::Unavailable; }),
                 MALFORMED_FIELDS},
        RuleCase{
            "UnavailableForInvalidRequest",
            with(inbound_closed(), [](Event& e) { e.reason_code = RefusalReason::InvalidRequest; }),
            UNAVAILABLE_FIELDS},
        RuleCase{"UnavailableWithoutCategory",
                 with(inbound_closed(), [](Event& e) { e.error_category.reset(); }),
                 UNAVAILABLE_FIELDS},
        RuleCase{"RefusalForOperationReuse",
                 with(inbound_refused(),
                      [](Event& e) { e.reason_code = RefusalReason::OperationIdReused; }),
                 ""},
        RuleCase{
            "RefusalForStoreReason",
            with(inbound_refused(), [](Event& e) { e.reason_code = RefusalReason::UnsafeStore; }),
            invalid("authenticated refusal reason is not a peer-request refusal")},
        RuleCase{"RefusalWithoutPeer",
                 with(inbound_refused(), [](Event& e) { e.authenticated_peer_id.reset(); }),
                 REFUSAL_INCOMPLETE},
        // A wrong reason counts as missing evidence while the peer is missing too.
        RuleCase{"RefusalWithoutPeerForStoreReason",
                 with(inbound_refused(),
                      [](Event& e) {
                        // Resetting the peer decides the message; with the peer kept, the store
                        // reason alone gives the not-a-peer-request-refusal text.
                        e.authenticated_peer_id.reset();
                        e.reason_code = RefusalReason::UnsafeStore;
                      }),
                 REFUSAL_INCOMPLETE},
        RuleCase{"RefusalWithMalformedCategory",
                 with(inbound_refused(),
                      [](Event& e) { e.error_category = AuditErrorCategory::Malformed; }),
                 REFUSAL_INCOMPLETE},
        RuleCase{"RefusalWithoutReason",
                 with(inbound_refused(), [](Event& e) { e.reason_code.reset(); }),
                 REFUSAL_INCOMPLETE},
        RuleCase{"ReplayedWithoutReceipt",
                 with(inbound_observed(), [](Event& e) { e.replayed = true; }),
                 invalid("replayed evidence requires a receipt reference")},
        RuleCase{"ReplayedImport", with(inbound_imported(), [](Event& e) { e.replayed = true; }),
                 ""},
        RuleCase{"ClaimOtherThanPeer",
                 with(inbound_observed(), [](Event& e) { e.peer_claim = "r3"; }),
                 invalid("authenticated peer claim mismatch")}),
    case_name);

// --- Byte accounting by direction and phase. ---

class AuditByteRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(AuditByteRules, ValidateAudit) {
  // Byte cases reach validate_audit_byte_semantics only after the earlier record rules pass, so
  // each change keeps the other fields consistent.
  expect_outcome(validate_audit(GetParam().event), GetParam().error);
}

// One above the largest announceable body: inside the SQLite range, outside the frame bound.
constexpr std::uint64_t BEYOND_FRAME = MAX_ANNOUNCED_BODY_BYTES + 1;

// An outbound completion that failed in transit.
Event unavailable_completion() {
  // Turns the accepted sample into a failed completion with no reply moved. The remote receipt
  // goes too, since only accepted completions may name one, and both its fields go together so
  // receipts_paired still passes.
  return with(outbound_completed(), [](Event& e) {
    make_unavailable(e);
    // Zero bytes with no size and no digest is an empty reply side, which validate_transfer
    // accepts when the reply need not be whole.
    e.reply_frame_bytes = 0;
    e.reply_announced_body_bytes.reset();
    e.reply_sha256.reset();
    e.remote_receipt_operation_id.reset();
    e.remote_receipt_sha256.reset();
  });
}

// A request read that broke off.
Event unavailable_observation() {
  // A read that broke off: the digest goes because a digest alone would make
  // inbound_request_observed_bytes demand a whole frame.
  return with(inbound_observed(), [](Event& e) {
    make_unavailable(e);
    e.request_sha256.reset();
  });
}

// A signed reply write that broke off after 20 of its 54 bytes.
Event unavailable_reply_write() {
  // 20 is nonzero and short of 54, the only shape inbound_reply_write_observed_bytes accepts for
  // an Unavailable write.
  return with(inbound_reply_written(), [](Event& e) {
    make_unavailable(e);
    e.reply_frame_bytes = 20;
  });
}

// Texts from prepared_intent: the zero message covers moved bytes on the sent side and any
// evidence on the other side, the unbounded one a missing digest, or a missing size and digest
// together.
const std::string OUTBOUND_INTENT_ZERO =
    invalid("outbound request preparation records intent with zero transferred bytes");
const std::string OUTBOUND_INTENT_UNBOUNDED =
    invalid("outbound request preparation requires bounded request intent");
const std::string REPLY_INTENT_ZERO =
    invalid("inbound reply preparation records intent with zero transferred bytes");
const std::string REPLY_INTENT_UNBOUNDED =
    invalid("inbound reply preparation requires bounded reply intent");
// Diagnostic writes that moved nothing, lack a digest, or stop under 4 bytes with neither size nor
// digest.
const std::string DIAGNOSTIC_UNBOUNDED =
    invalid("diagnostic reply write requires bounded nonzero reply evidence");

// Overrun cases use one byte past the sample's whole frame: 105 for a 104-byte request, 55 for a
// 54-byte reply.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuditByteRules,
    ::testing::Values(
        // Outbound request preparation.
        RuleCase{"PreparedAtLargestFrame",
                 with(outbound_prepared(),
                      [](Event& e) { e.request_announced_body_bytes = MAX_ANNOUNCED_BODY_BYTES; }),
                 ""},
        RuleCase{"PreparedWithRequestBytes",
                 with(outbound_prepared(), [](Event& e) { e.request_frame_bytes = 104; }),
                 OUTBOUND_INTENT_ZERO},
        RuleCase{"PreparedWithReplySize",
                 with(outbound_prepared(), [](Event& e) { e.reply_announced_body_bytes = 50; }),
                 OUTBOUND_INTENT_ZERO},
        RuleCase{"PreparedBeyondLargestFrame",
                 with(outbound_prepared(),
                      [](Event& e) { e.request_announced_body_bytes = BEYOND_FRAME; }),
                 invalid("prepared outbound request frame byte accounting is invalid")},
        RuleCase{"PreparedWithoutDigest",
                 with(outbound_prepared(), [](Event& e) { e.request_sha256.reset(); }),
                 OUTBOUND_INTENT_UNBOUNDED},
        RuleCase{
            "PreparedDigestWithoutSize",
            with(outbound_prepared(), [](Event& e) { e.request_announced_body_bytes.reset(); }),
            invalid("prepared outbound request frame requires its announced body size")},
        RuleCase{"PreparedWithoutSizeOrDigest",
                 with(outbound_prepared(),
                      [](Event& e) {
                        // Neither size nor digest reaches the last branch of prepared_intent, so
                        // it reads as unbounded rather than as a missing size.
                        e.request_announced_body_bytes.reset();
                        e.request_sha256.reset();
                      }),
                 OUTBOUND_INTENT_UNBOUNDED},
        // Outbound completion.
        RuleCase{"CompletionRequestOverrun",
                 with(outbound_completed(), [](Event& e) { e.request_frame_bytes = 105; }),
                 invalid("outbound request frame byte accounting is invalid")},
        RuleCase{"UnavailableCompletionPartialRequest",
                 with(unavailable_completion(), [](Event& e) { e.request_frame_bytes = 50; }), ""},
        RuleCase{
            "AcceptedCompletionPartialRequest",
            with(outbound_completed(), [](Event& e) { e.request_frame_bytes = 50; }),
            invalid("complete outbound request frame requires digest and exact byte accounting")},
        RuleCase{"AcceptedCompletionReplyWithoutDigest",
                 with(outbound_completed(), [](Event& e) { e.reply_sha256.reset(); }),
                 invalid("complete inbound reply frame requires digest and exact byte accounting")},
        RuleCase{"UnavailableCompletionRequestWithoutSize",
                 with(unavailable_completion(),
                      [](Event& e) { e.request_announced_body_bytes.reset(); }),
                 invalid("outbound request frame requires its announced body size")},
        RuleCase{"CompletionReplyOverrun",
                 with(outbound_completed(), [](Event& e) { e.reply_frame_bytes = 55; }),
                 invalid("inbound reply frame byte accounting is invalid")},
        RuleCase{"UnavailableCompletionReplyPrefixRead",
                 with(unavailable_completion(), [](Event& e) { e.reply_frame_bytes = 3; }), ""},
        RuleCase{"UnavailableCompletionReplyWithoutSize",
                 with(unavailable_completion(), [](Event& e) { e.reply_frame_bytes = 4; }),
                 invalid("inbound reply frame requires its announced body size")},
        RuleCase{"OutboundDirectionInboundPhase",
                 with(inbound_observed(), [](Event& e) { e.direction = AuditDirection::Outbound; }),
                 invalid("inbound audit phase cannot use outbound direction")},
        RuleCase{
            "InboundDirectionOutboundPhase",
            with(outbound_completed(), [](Event& e) { e.direction = AuditDirection::Inbound; }),
            invalid("outbound audit phase cannot use inbound direction")},
        // Request observation.
        RuleCase{"ObservationPrefixPartlyRead",
                 with(unavailable_observation(),
                      [](Event& e) {
                        // Two prefix bytes with no size stay within validate_transfer's allowance
                        // of three, so the broken read passes.
                        e.request_frame_bytes = 2;
                        e.request_announced_body_bytes.reset();
                      }),
                 ""},
        RuleCase{"ObservationPrefixReadWithoutSize",
                 with(unavailable_observation(),
                      [](Event& e) {
                        // A whole 4-byte prefix would have carried the size, so reading it without
                        // recording one fails.
                        e.request_frame_bytes = 4;
                        e.request_announced_body_bytes.reset();
                      }),
                 invalid("inbound request frame requires its announced body size")},
        RuleCase{"UnavailableObservationPartialBody",
                 with(unavailable_observation(), [](Event& e) { e.request_frame_bytes = 50; }), ""},
        RuleCase{
            "AcceptedObservationPartialBody",
            with(inbound_observed(), [](Event& e) { e.request_frame_bytes = 50; }),
            invalid("complete inbound request frame requires digest and exact byte accounting")},
        RuleCase{
            "MalformedObservationDigestOfPartialBody",
            with(preauth_observed(), [](Event& e) { e.request_frame_bytes = 10; }),
            invalid("complete inbound request frame requires digest and exact byte accounting")},
        RuleCase{"ObservationOverrun",
                 with(inbound_observed(), [](Event& e) { e.request_frame_bytes = 105; }),
                 invalid("inbound request frame byte accounting is invalid")},
        RuleCase{"ObservationWithReplyBytes",
                 with(inbound_observed(), [](Event& e) { e.reply_frame_bytes = 1; }),
                 invalid("inbound request observation cannot carry reply transfer evidence")},
        // Decisions and close carry no transfer.
        RuleCase{"ImportWithRequestBytes",
                 with(inbound_imported(), [](Event& e) { e.request_frame_bytes = 1; }),
                 invalid("inbound import phase cannot carry transferred bytes or frame intent")},
        RuleCase{"RefusalWithReplyDigest",
                 with(inbound_refused(), [](Event& e) { e.reply_sha256 = REPLY_SHA; }),
                 invalid("inbound refusal phase cannot carry transferred bytes or frame intent")},
        RuleCase{
            "CloseWithRequestSize",
            with(inbound_closed(), [](Event& e) { e.request_announced_body_bytes = 100; }),
            invalid(
                "inbound connection close phase cannot carry transferred bytes or frame intent")},
        // Reply preparation.
        RuleCase{"ReplyPreparedWithRequestBytes",
                 with(inbound_reply_prepared(), [](Event& e) { e.request_frame_bytes = 4; }),
                 REPLY_INTENT_ZERO},
        RuleCase{"ReplyPreparedWithReplyBytes",
                 with(inbound_reply_prepared(), [](Event& e) { e.reply_frame_bytes = 54; }),
                 REPLY_INTENT_ZERO},
        RuleCase{"ReplyPreparedBeyondLargestFrame",
                 with(inbound_reply_prepared(),
                      [](Event& e) { e.reply_announced_body_bytes = BEYOND_FRAME; }),
                 invalid("prepared inbound reply frame byte accounting is invalid")},
        RuleCase{"ReplyPreparedWithoutDigest",
                 with(inbound_reply_prepared(), [](Event& e) { e.reply_sha256.reset(); }),
                 REPLY_INTENT_UNBOUNDED},
        RuleCase{
            "ReplyPreparedDigestWithoutSize",
            with(inbound_reply_prepared(), [](Event& e) { e.reply_announced_body_bytes.reset(); }),
            invalid("prepared inbound reply frame requires its announced body size")},
        RuleCase{"ReplyPreparedWithoutSizeOrDigest",
                 with(inbound_reply_prepared(),
                      [](Event& e) {
                        // The reply-side counterpart: no size and no digest reads as unbounded.
                        e.reply_announced_body_bytes.reset();
                        e.reply_sha256.reset();
                      }),
                 REPLY_INTENT_UNBOUNDED},
        // Signed reply write.
        RuleCase{"ReplyWriteWithRequestDigest",
                 with(inbound_reply_written(), [](Event& e) { e.request_sha256 = REQUEST_SHA; }),
                 invalid("inbound reply write cannot repeat request transfer evidence")},
        RuleCase{"ReplyWriteOverrun",
                 with(inbound_reply_written(), [](Event& e) { e.reply_frame_bytes = 55; }),
                 invalid("outbound reply frame byte accounting is invalid")},
        RuleCase{
            "AcceptedReplyWritePartial",
            with(inbound_reply_written(), [](Event& e) { e.reply_frame_bytes = 20; }),
            invalid("complete outbound reply frame requires digest and exact byte accounting")},
        RuleCase{"UnavailableReplyWritePartial", unavailable_reply_write(), ""},
        RuleCase{
            "UnavailableReplyWriteWithoutSize",
            with(unavailable_reply_write(), [](Event& e) { e.reply_announced_body_bytes.reset(); }),
            invalid("outbound reply frame requires its announced body size")},
        RuleCase{"UnavailableReplyWriteWhole",
                 with(unavailable_reply_write(), [](Event& e) { e.reply_frame_bytes = 54; }),
                 invalid("unavailable reply write requires a nonzero partial frame")},
        RuleCase{"UnavailableReplyWriteNothing",
                 with(unavailable_reply_write(), [](Event& e) { e.reply_frame_bytes = 0; }),
                 invalid("unavailable reply write requires a nonzero partial frame")},
        // Diagnostic reply write.
        RuleCase{"DiagnosticWithRequestBytes",
                 with(preauth_diagnostic(), [](Event& e) { e.request_frame_bytes = 14; }),
                 invalid("inbound diagnostic reply cannot repeat request transfer evidence")},
        RuleCase{"DiagnosticBeyondLargestFrame",
                 with(preauth_diagnostic(),
                      [](Event& e) { e.reply_announced_body_bytes = BEYOND_FRAME; }),
                 invalid("outbound diagnostic reply frame byte accounting is invalid")},
        RuleCase{"DiagnosticOverrun",
                 with(preauth_diagnostic(), [](Event& e) { e.reply_frame_bytes = 25; }),
                 invalid("outbound diagnostic reply frame byte accounting is invalid")},
        RuleCase{"DiagnosticNothingWritten",
                 with(preauth_diagnostic(), [](Event& e) { e.reply_frame_bytes = 0; }),
                 DIAGNOSTIC_UNBOUNDED},
        RuleCase{"DiagnosticWithoutDigest",
                 with(preauth_diagnostic(), [](Event& e) { e.reply_sha256.reset(); }),
                 DIAGNOSTIC_UNBOUNDED},
        RuleCase{"MalformedDiagnosticPartial",
                 with(preauth_diagnostic(), [](Event& e) { e.reply_frame_bytes = 10; }),
                 invalid("partial diagnostic reply write must record unavailability")},
        RuleCase{"UnavailableDiagnosticPartial",
                 with(preauth_diagnostic(),
                      [](Event& e) {
                        // The 10-byte partial write passes only once make_unavailable records
                        // unavailability; with the sample's own outcome the same count fails, as
                        // MalformedDiagnosticPartial shows.
                        e.reply_frame_bytes = 10;
                        make_unavailable(e);
                      }),
                 ""},
        RuleCase{"DiagnosticPrefixPartlyWritten",
                 with(preauth_diagnostic(),
                      [](Event& e) {
                        // Two bytes with neither size nor digest: validate_transfer would accept
                        // this, but a diagnostic write must carry bounded nonzero evidence.
                        e.reply_frame_bytes = 2;
                        e.reply_announced_body_bytes.reset();
                        e.reply_sha256.reset();
                      }),
                 DIAGNOSTIC_UNBOUNDED},
        RuleCase{"DiagnosticWithoutSize",
                 with(preauth_diagnostic(), [](Event& e) { e.reply_announced_body_bytes.reset(); }),
                 invalid("outbound diagnostic reply frame requires its announced body size")}),
    case_name);

// --- Outcomes each phase allows, and its receipt references. ---

class AuditPhaseRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(AuditPhaseRules, ValidateAudit) {
  // Phase cases reach the phase semantic rules, the last entry of RECORD_RULES, so every other
  // rule must pass first.
  expect_outcome(validate_audit(GetParam().event), GetParam().error);
}

// Message of outcome_allowed.
const std::string OUTCOME_INVALID = invalid("audit outcome is invalid for its phase");
// Message of remote_receipt_only_on_accepted_completion.
const std::string REMOTE_RECEIPT_MISPLACED =
    invalid("only an accepted outbound completion can reference a remote receipt");

INSTANTIATE_TEST_SUITE_P(
    Cases, AuditPhaseRules,
    ::testing::Values(
        RuleCase{"RefusalAtObservation",
                 with(inbound_observed(),
                      [](Event& e) {
                        // A complete peer refusal, so the error-field rules pass and only the
                        // observation phase's outcome set rejects it.
                        e.outcome = AuthenticatedRefusal;
                        e.error_category = AuditErrorCategory::Refused;
                        e.reason_code = RefusalReason::PolicyViolation;
                      }),
                 OUTCOME_INVALID},
        RuleCase{"UnavailableImport",
                 with(inbound_imported(), [](Event& e) { make_unavailable(e); }), OUTCOME_INVALID},
        RuleCase{"AcceptedRefusalRecord",
                 with(inbound_refused(),
                      [](Event& e) {
                        // Error fields cleared so success_carries_no_error passes and the refusal
                        // phase's outcome set is what rejects Accepted.
                        e.outcome = Accepted;
                        e.error_category.reset();
                        e.reason_code.reset();
                      }),
                 OUTCOME_INVALID},
        RuleCase{"MalformedReplyWrite",
                 with(unavailable_reply_write(), [](Event& e) { make_malformed(e); }),
                 OUTCOME_INVALID},
        RuleCase{"AcceptedClose",
                 with(inbound_closed(),
                      [](Event& e) {
                        // The same shape against the connection close phase.
                        e.outcome = Accepted;
                        e.error_category.reset();
                        e.reason_code.reset();
                      }),
                 OUTCOME_INVALID},
        RuleCase{"AcceptedDiagnostic",
                 with(preauth_diagnostic(),
                      [](Event& e) {
                        // An ordinary nonce and a peer, so the nonce and accepted_has_peer rules
                        // pass and the diagnostic phase's outcome set decides.
                        e.wire_nonce = "nonce-9";
                        e.authenticated_peer_id = "r2";
                        e.outcome = Accepted;
                        e.error_category.reset();
                        e.reason_code.reset();
                      }),
                 OUTCOME_INVALID},
        RuleCase{"AcceptedCompletionWithoutRemoteReceipt",
                 with(outbound_completed(),
                      [](Event& e) {
                        // Both fields go so receipts_paired passes and the phase rule reports the
                        // missing remote receipt.
                        e.remote_receipt_operation_id.reset();
                        e.remote_receipt_sha256.reset();
                      }),
                 invalid("accepted outbound completion requires remote receipt evidence")},
        RuleCase{"ImportWithoutLocalReceipt",
                 with(inbound_imported(),
                      [](Event& e) {
                        // Likewise for the local receipt an import must name.
                        e.local_receipt_operation_id.reset();
                        e.local_receipt_sha256.reset();
                      }),
                 invalid("inbound import evidence must reference its accepted local receipt")},
        RuleCase{"RemoteReceiptOnObservation",
                 with(inbound_observed(),
                      [](Event& e) {
                        // A paired receipt on an observation reaches the last phase rule; on an
                        // accepted completion the same receipt would be required.
                        e.remote_receipt_operation_id = REMOTE_RECEIPT;
                        e.remote_receipt_sha256 = REMOTE_SHA;
                      }),
                 REMOTE_RECEIPT_MISPLACED},
        RuleCase{"RemoteReceiptOnUnavailableCompletion",
                 with(unavailable_completion(),
                      [](Event& e) {
                        // A failed completion may not name a remote receipt even when it is fully
                        // paired.
                        e.remote_receipt_operation_id = REMOTE_RECEIPT;
                        e.remote_receipt_sha256 = REMOTE_SHA;
                      }),
                 REMOTE_RECEIPT_MISPLACED}),
    case_name);

// --- The remote receipt an accepted completion names. ---

class AuditIdentityRules : public ::testing::TestWithParam<RuleCase> {};

// r1 of logical manager "lm" checks its own completions.
TEST_P(AuditIdentityRules, ValidateAuditIdentity) {
  // The sample completion names the receipt mapped from "lm", "r1" and its operation ID, which the
  // first case below relies on.
  expect_outcome(validate_audit_identity("lm", "r1", GetParam().event), GetParam().error);
}

// Failure text of the final comparison in validate_audit_identity.
const std::string REMOTE_MISMATCH =
    invalid("remote receipt identity does not match the authenticated import mapping");

INSTANTIATE_TEST_SUITE_P(
    Cases, AuditIdentityRules,
    ::testing::Values(
        RuleCase{"AcceptedCompletion", outbound_completed(), ""},
        RuleCase{"WithoutOperation",
                 with(outbound_completed(), [](Event& e) { e.operation_id.reset(); }),
                 invalid("accepted outbound completion requires a wire operation ID")},
        RuleCase{"OfAnotherOperation",
                 with(outbound_completed(), [](Event& e) { e.operation_id = "op-2"; }),
                 REMOTE_MISMATCH},
        // The mapping computed for logical manager "lm-2" (Python's hashlib).
        RuleCase{
            "OfAnotherLogicalManager",
            with(outbound_completed(),
                 [](Event& e) {
                   // A well-formed receipt ID other than the one computed for "lm", "r1" and this
                   // operation; only equality is checked.
                   e.remote_receipt_operation_id =
                       "network:6e7b81c94c0660429edb52c126bb4238d80ebc0a42f9283d2cf80c8c367cec11";
                 }),
            REMOTE_MISMATCH},
        // Only accepted completions name a remote receipt.
        RuleCase{"UnavailableCompletionWithoutOperation",
                 with(unavailable_completion(), [](Event& e) { e.operation_id.reset(); }), ""},
        RuleCase{"ImportWithoutOperation",
                 with(inbound_imported(), [](Event& e) { e.operation_id.reset(); }), ""}),
    case_name);

// The mapping takes the local replica as sender, so the same accepted completion fails for any
// other replica.
TEST(AuditIdentity, TheSenderIsTheLocalReplica) {
  // The same record checked by r2 names a receipt r2 did not cause.
  EXPECT_EQ(validate_audit_identity("lm", "r2", outbound_completed()).error().text(),
            REMOTE_MISMATCH);
}

// --- The accounting of one transfer. ---

struct TransferCase {
  // Bytes moved, passed as frame_bytes.
  std::uint64_t frame_bytes;
  // Announced body size, or none.
  std::optional<std::uint64_t> announced;
  // Whether REQUEST_SHA is passed as the digest; only its presence matters to validate_transfer.
  bool digest;
  // Whether the transfer must be whole.
  bool complete;
  std::string error;  // message; empty when the transfer is valid
};

// Drives validate_transfer directly with the label "request", without building a record.
TEST(ValidateTransfer, FrameAccounting) {
  // Texts built from the label, with the same prefix validate_audit's errors carry.
  const std::string exceeds = "invalid_audit: request frame byte accounting is invalid";
  const std::string unsized = "invalid_audit: request frame requires its announced body size";
  const std::string incomplete =
      "invalid_audit: complete request frame requires digest and exact byte accounting";
  // The rows walk every branch: without a size, 0 to 3 bytes pass while 4 bytes, a digest or
  // completeness fail; with 100 announced, partial counts pass, completeness needs 104 and a
  // digest, and 105 or even the largest uint64 overrun; the largest announceable body passes whole
  // at MAX_ANNOUNCED_BODY_BYTES + 4, and one more fails even with 4 bytes.
  const TransferCase cases[] = {
      {0, std::nullopt, false, false, ""},
      {3, std::nullopt, false, false, ""},  // part of the prefix
      {4, std::nullopt, false, false, unsized},
      {0, std::nullopt, true, false, unsized},
      {0, std::nullopt, false, true, incomplete},
      {50, 100, false, false, ""},
      {104, 100, true, true, ""},
      {104, 100, false, true, incomplete},
      {103, 100, true, true, incomplete},
      {105, 100, true, false, exceeds},
      {std::numeric_limits<std::uint64_t>::max(), 100, true, false, exceeds},
      {MAX_ANNOUNCED_BODY_BYTES + 4, MAX_ANNOUNCED_BODY_BYTES, true, true, ""},
      {4, MAX_ANNOUNCED_BODY_BYTES + 1, false, false, exceeds},
  };
  // ASSERT inside expect_outcome only leaves the helper, so a failing row does not stop the later
  // rows.
  for (const TransferCase& c : cases) {
    // Maps the row's flag to a digest value.
    const std::optional<std::string> sha256 = c.digest ? std::optional(REQUEST_SHA) : std::nullopt;
    // Rows carry no names, so the trace prints the row's values with any failure.
    SCOPED_TRACE(::testing::Message() << "frame " << c.frame_bytes << " announced "
                                      << (c.announced ? std::to_string(*c.announced) : "none")
                                      << " digest " << c.digest << " complete " << c.complete);
    expect_outcome(validate_transfer("request", c.frame_bytes, c.announced, sha256, c.complete),
                   c.error);
  }
}

}  // namespace
}  // namespace corvane_manager_ha_lab::durable
