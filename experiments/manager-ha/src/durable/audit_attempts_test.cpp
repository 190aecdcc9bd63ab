// The rules over the records of whole attempts: each case is a valid sample
// attempt with one record added, removed or changed in one field, and the
// exact message it must fail with, or none when the result is still valid.
#include "durable/audit_attempts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "durable/audit_rules.h"
#include "durable/audit_test_support.h"
#include "durable/audit_verify.h"
#include "durable/request_test_support.h"
#include "durable/schema.h"

namespace corvane_manager_ha_lab::durable {
namespace {

using namespace testing_support;
using Event = ExchangeAuditEvent;
using Records = std::vector<Event>;
using enum AuditOutcome;

// --- Sample attempts. ---

Records outbound_attempt() { return {outbound_prepared(), outbound_completed()}; }

// The four inbound phases of an accepted exchange: the request observation, the import decision,
// the prepared reply and its written reply. It is the valid baseline that most SignedReply and
// Close cases change in one record.
Records imported_attempt() {
  return {inbound_observed(), inbound_imported(), inbound_reply_prepared(),
          inbound_reply_written()};
}

// A refusal carries no local receipt. Clearing both receipt fields keeps the prepared reply equal
// to the refused decision, which the rule behind "inbound reply preparation does not match its
// durable decision" requires.
Event refusal_reply_prepared() {
  return with(inbound_reply_prepared(), [](Event& e) {
    e.local_receipt_operation_id.reset();
    e.local_receipt_sha256.reset();
  });
}

// The written reply must repeat the refusal's outcome, category and reason;
// RefusalAnsweredWithAnotherReason shows that a reason differing alone fails. Its receipt is
// cleared to match the prepared reply, because ReplyWrittenWithoutReceipt shows that the write
// must carry the prepared receipt.
Event refusal_reply_written() {
  return with(inbound_reply_written(), [](Event& e) {
    e.outcome = AuthenticatedRefusal;
    e.error_category = AuditErrorCategory::Refused;
    e.reason_code = RefusalReason::PolicyViolation;
    e.local_receipt_operation_id.reset();
    e.local_receipt_sha256.reset();
  });
}

// The refused counterpart of imported_attempt. The same four phases follow one another, with a
// refusal decision and receipt-free replies in place of the import.
Records refused_attempt() {
  return {inbound_observed(), inbound_refused(), refusal_reply_prepared(), refusal_reply_written()};
}

// The diagnostic r2 was sent after its authenticated request, broken off.
Event authenticated_diagnostic() {
  // It keeps the preauth diagnostic's shape but names the authenticated peer r2, operation op-9
  // and a 10-byte frame. It also records unavailability, which the AfterAuthenticatedRequestWhole
  // case shows is required after an authenticated observation.
  return with(preauth_diagnostic(), [](Event& e) {
    e.wire_nonce = "nonce-9";
    e.authenticated_peer_id = "r2";
    e.operation_id = "op-9";
    e.reply_frame_bytes = 10;
    make_unavailable(e);
  });
}

// A close of the unauthenticated request "op-9" that claimed r2.
Event unauthenticated_close() {
  // The peer is only claimed, never authenticated. The outcome marks an unauthenticated
  // diagnostic, so the close matches unauthenticated_observed; changing the claim to r3 breaks
  // that match in the Close suite.
  return with(preauth_closed(), [](Event& e) {
    e.wire_nonce = "nonce-9";
    e.peer_claim = "r2";
    e.operation_id = "op-9";
    e.outcome = UnauthenticatedDiagnostic;
  });
}

// The records are taken by value, so the sample passed in stays unchanged; the returned copy holds
// one more record at the end.
Records plus(Records records, const Event& event) {
  records.push_back(event);
  return records;
}

// `records` with the record of phase `phase` changed by `change`.
Records changing(Records records, AuditPhase phase, const std::function<void(Event&)>& change) {
  // Every record of that phase is changed. A valid sample holds at most one per phase, so one
  // record is touched, and when no record has the phase the records come back unchanged.
  for (Event& e : records) {
    if (e.phase == phase) change(e);
  }
  return records;
}

// --- Cases. ---

struct AttemptCase {
  // It serves as the gtest parameter name through case_name. It must therefore be a valid
  // identifier and unique within its suite.
  const char* name;
  Records records;
  // The comparison is exact, so any change to a rule's message wording must be made here too.
  std::string error;  // the rule's message; empty when the attempts are valid
};

// gtest prints a failing parameter with this, so a failure shows the case name instead of a dump
// of every record.
void PrintTo(const AttemptCase& c, std::ostream* out) { *out << c.name; }

// It turns each case's name into the generated test name, for example
// Outbound/AuditAttemptRules.CompletedAlone/….
std::string case_name(const ::testing::TestParamInfo<AttemptCase>& info) { return info.param.name; }

// An empty expected message means the attempts must be valid. Otherwise the result must fail with
// exactly that message.
void expect_outcome(const std::expected<void, std::string>& result, const std::string& error) {
  if (error.empty()) {
    // gtest evaluates the streamed message only when the expectation fails. error() is therefore
    // read only when the result holds one.
    EXPECT_TRUE(result.has_value()) << result.error();
    return;
  }
  // ASSERT stops the test here, so the next line never calls error() on a successful result.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), error);
}

// Every instantiation below shares this fixture and the one test body.
class AuditAttemptRules : public ::testing::TestWithParam<AttemptCase> {};

// Each case goes through the vector overload, which groups the records and then checks every
// attempt.
TEST_P(AuditAttemptRules, ValidateAuditAttempts) {
  expect_outcome(validate_audit_attempts(GetParam().records), GetParam().error);
}

using enum AuditPhase;

// These are failures found while grouping. ATTEMPT_A is the identity of the outbound samples, so
// relabelling an inbound record with it puts one identity in both directions. Both orders are
// tested, so the check works whichever direction is seen first. PhaseTwice gives the repeated
// completion a fresh audit_event_id, so only the phase repeats.
INSTANTIATE_TEST_SUITE_P(
    Grouping, AuditAttemptRules,
    ::testing::Values(
        AttemptCase{"NoRecords", {}, ""},
        AttemptCase{"AttemptInBothDirections",
                    {outbound_prepared(),
                     with(inbound_observed(), [](Event& e) { e.attempt_id = ATTEMPT_A; })},
                    "one attempt ID cannot span both audit directions"},
        AttemptCase{"AttemptInBothDirectionsInboundFirst",
                    {with(preauth_closed(), [](Event& e) { e.attempt_id = ATTEMPT_A; }),
                     outbound_completed()},
                    "one attempt ID cannot span both audit directions"},
        AttemptCase{"PhaseTwice",
                    plus(outbound_attempt(), with(outbound_completed(),
                                                  [](Event& e) { e.audit_event_id = "e-again"; })),
                    "exchange attempt already contains this phase"}),
    case_name);

// The outbound rules. A prepared request may stand alone, and a completion must agree with it on
// operation, nonce, peer reference, request size and digest.
INSTANTIATE_TEST_SUITE_P(
    Outbound, AuditAttemptRules,
    ::testing::Values(AttemptCase{"PreparedAndCompleted", outbound_attempt(), ""},
                      AttemptCase{"PreparedAlone", {outbound_prepared()}, ""},
                      AttemptCase{"InboundPhase",
                                  {outbound_prepared(), with(inbound_observed(),
                                                             [](Event& e) {
                                                               // Relabelled as outbound in ATTEMPT_A, the
                                                               // observation joins the prepared request's attempt,
                                                               // so grouping succeeds and the outbound rule sees an
                                                               // inbound phase.
                                                               e.attempt_id = ATTEMPT_A;
                                                               e.direction =
                                                                   AuditDirection::Outbound;
                                                             })},
                                  "outbound attempt contains an inbound phase"},
                      AttemptCase{"CompletedAlone",
                                  {outbound_completed()},
                                  "outbound exchange lacks its prepared predecessor"},
                      AttemptCase{"CompletionOfAnotherOperation",
                                  changing(outbound_attempt(), OutboundExchangeCompleted,
                                           [](Event& e) { e.operation_id = "op-2"; }),
                                  "outbound exchange phases do not describe one attempt"},
                      AttemptCase{"CompletionWithoutOperation",
                                  changing(outbound_attempt(), OutboundExchangeCompleted,
                                           [](Event& e) { e.operation_id.reset(); }),
                                  "outbound exchange phases do not describe one attempt"},
                      AttemptCase{"CompletionOfAnotherNonce",
                                  changing(outbound_attempt(), OutboundExchangeCompleted,
                                           [](Event& e) { e.wire_nonce = "nonce-2"; }),
                                  "outbound exchange phases do not describe one attempt"},
                      AttemptCase{"CompletionForAnotherPeer",
                                  changing(outbound_attempt(), OutboundExchangeCompleted,
                                           [](Event& e) {
                                             // Both are changed because the peer reference prefers
                                             // the authenticated peer. Changing only the claim
                                             // would leave the reference at the prepared peer, and
                                             // the completion would still match.
                                             e.authenticated_peer_id = "r3";
                                             e.peer_claim = "r3";
                                           }),
                                  "outbound exchange phases do not describe one attempt"},
                      // The peer reference falls back to the claim.
                      AttemptCase{"CompletionClaimingThePreparedPeer",
                                  changing(outbound_attempt(), OutboundExchangeCompleted,
                                           [](Event& e) {
                                             // Without an authenticated peer the reference falls
                                             // back to the claim, which still names the prepared
                                             // peer. The comparison holds, and the case stays
                                             // valid.
                                             e.authenticated_peer_id.reset();
                                             make_unavailable(e);
                                           }),
                                  ""},
                      AttemptCase{"CompletionOfAnotherRequestSize",
                                  changing(outbound_attempt(), OutboundExchangeCompleted,
                                           [](Event& e) { e.request_announced_body_bytes = 101; }),
                                  "outbound completion does not match its prepared request"},
                      AttemptCase{"CompletionWithoutRequestDigest",
                                  changing(outbound_attempt(), OutboundExchangeCompleted,
                                           [](Event& e) { e.request_sha256.reset(); }),
                                  "outbound completion does not match its prepared request"}),
    case_name);

// The inbound attempts that end in a signed reply. Every later phase must agree with the
// observation, the decision and the prepared frame in turn.
INSTANTIATE_TEST_SUITE_P(
    SignedReply, AuditAttemptRules,
    ::testing::Values(
        AttemptCase{"Imported", imported_attempt(), ""},
        AttemptCase{"Refused", refused_attempt(), ""},
        AttemptCase{"ObservedAlone", {inbound_observed()}, ""},
        AttemptCase{"OutboundPhase",
                    {inbound_observed(), with(outbound_prepared(),
                                              [](Event& e) {
                                                // Moved into the observation's identity ATTEMPT_B
                                                // and marked inbound, the prepared request becomes
                                                // an outbound phase inside an inbound attempt.
                                                e.attempt_id = ATTEMPT_B;
                                                e.direction = AuditDirection::Inbound;
                                              })},
                    "inbound attempt contains an outbound phase"},
        AttemptCase{"DecisionWithoutObservation",
                    {inbound_imported()},
                    "inbound exchange lacks its request observation"},
        AttemptCase{"ImportOfAnotherNonce",
                    changing(imported_attempt(), InboundImportCommitted,
                             [](Event& e) { e.wire_nonce = "nonce-8"; }),
                    "inbound exchange phases do not describe one attempt"},
        AttemptCase{"ReplyWriteOfAnotherOperation",
                    changing(imported_attempt(), InboundReplyWriteObserved,
                             [](Event& e) { e.operation_id = "op-8"; }),
                    "inbound exchange phases do not describe one attempt"},
        AttemptCase{"ImportAndRefusal", plus(imported_attempt(), inbound_refused()),
                    "inbound exchange contains both accepted and refused decisions"},
        AttemptCase{
            "ImportAfterUnauthenticatedObservation",
            {unauthenticated_observed(), inbound_imported()},
            "authenticated inbound decision requires an authenticated accepted observation"},
        AttemptCase{
            "ImportForAnotherPeer",
            changing(imported_attempt(), InboundImportCommitted,
                     [](Event& e) { e.authenticated_peer_id = "r3"; }),
            "authenticated inbound decision requires an authenticated accepted observation"},
        AttemptCase{"ReplyPreparedForAnotherPeer",
                    changing(imported_attempt(), InboundReplyPrepared,
                             [](Event& e) { e.authenticated_peer_id = "r3"; }),
                    "inbound reply preparation does not match its durable decision"},
        AttemptCase{"ReplyPreparedForAnotherReceiptDigest",
                    changing(imported_attempt(), InboundReplyPrepared,
                             [](Event& e) { e.local_receipt_sha256 = REMOTE_SHA; }),
                    "inbound reply preparation does not match its durable decision"},
        AttemptCase{"ReplyWrittenForAnotherPeer",
                    changing(imported_attempt(), InboundReplyWriteObserved,
                             [](Event& e) { e.authenticated_peer_id = "r3"; }),
                    "inbound reply write does not match its prepared decision"},
        AttemptCase{"ReplyWrittenWithoutReceipt",
                    changing(imported_attempt(), InboundReplyWriteObserved,
                             [](Event& e) {
                               // Dropping both receipt fields makes the write disagree with the
                               // prepared reply's receipt. It is reported as a decision mismatch,
                               // not a frame mismatch.
                               e.local_receipt_operation_id.reset();
                               e.local_receipt_sha256.reset();
                             }),
                    "inbound reply write does not match its prepared decision"},
        AttemptCase{"ReplyWrittenOfAnotherDigest",
                    changing(imported_attempt(), InboundReplyWriteObserved,
                             [](Event& e) { e.reply_sha256 = REMOTE_SHA; }),
                    "inbound reply write does not match its prepared frame"},
        AttemptCase{"ReplyWrittenOfAnotherSize",
                    changing(imported_attempt(), InboundReplyWriteObserved,
                             [](Event& e) {
                               // Both sizes change together, so the write describes a frame of
                               // another size than the prepared one, and the frame rule is the one
                               // that fails.
                               e.reply_announced_body_bytes = 51;
                               e.reply_frame_bytes = 55;
                             }),
                    "inbound reply write does not match its prepared frame"},
        AttemptCase{"ImportAnsweredWithRefusal",
                    changing(imported_attempt(), InboundReplyWriteObserved,
                             [](Event& e) {
                               // The written reply reports a refusal while the durable decision
                               // was an import, so the outcome rule fails.
                               e.outcome = AuthenticatedRefusal;
                               e.error_category = AuditErrorCategory::Refused;
                               e.reason_code = RefusalReason::PolicyViolation;
                             }),
                    "inbound reply outcome does not match its durable decision"},
        AttemptCase{"ImportReplyBrokenOff",
                    changing(imported_attempt(), InboundReplyWriteObserved,
                             [](Event& e) {
                               // A write broken off after 20 bytes records unavailability instead
                               // of the decision's outcome. The outcome comparison therefore
                               // accepts it, both here and for a refusal.
                               make_unavailable(e);
                               e.reply_frame_bytes = 20;
                             }),
                    ""},
        AttemptCase{"RefusalAnsweredAccepted",
                    changing(refused_attempt(), InboundReplyWriteObserved,
                             [](Event& e) {
                               // The opposite of ImportAnsweredWithRefusal: a refused decision
                               // answered as accepted, with the refusal's category and reason
                               // removed.
                               e.outcome = Accepted;
                               e.error_category.reset();
                               e.reason_code.reset();
                             }),
                    "inbound reply outcome does not match its durable decision"},
        AttemptCase{"RefusalAnsweredWithAnotherReason",
                    changing(refused_attempt(), InboundReplyWriteObserved,
                             [](Event& e) { e.reason_code = RefusalReason::OperationIdReused; }),
                    "inbound reply outcome does not match its durable decision"},
        AttemptCase{"RefusalReplyBrokenOff",
                    changing(refused_attempt(), InboundReplyWriteObserved,
                             [](Event& e) {
                               // A partial write of a refusal is valid for the same reason as the
                               // partial write of an import.
                               make_unavailable(e);
                               e.reply_frame_bytes = 20;
                             }),
                    ""},
        AttemptCase{"ReplyPreparedWithoutDecision",
                    {inbound_observed(), inbound_reply_prepared()},
                    "inbound reply preparation lacks a durable decision"},
        AttemptCase{"ReplyWrittenWithoutPreparation",
                    {inbound_observed(), inbound_imported(), inbound_reply_written()},
                    "inbound reply write lacks its prepared predecessor"},
        AttemptCase{"ReplyWrittenWithoutDecision",
                    {inbound_observed(), inbound_reply_written()},
                    "inbound reply write lacks its prepared predecessor"}),
    case_name);

// Diagnostic replies. They may follow an observation but not a decision, and they may not appear
// alongside a close. After an authenticated observation, a diagnostic must record unavailability
// for the same peer.
INSTANTIATE_TEST_SUITE_P(
    Diagnostic, AuditAttemptRules,
    ::testing::Values(
        AttemptCase{"AfterMalformedRequest", {preauth_observed(), preauth_diagnostic()}, ""},
        AttemptCase{
            "AfterAuthenticatedRequest", {inbound_observed(), authenticated_diagnostic()}, ""},
        AttemptCase{"AfterImport",
                    {inbound_observed(), inbound_imported(), authenticated_diagnostic()},
                    "diagnostic reply cannot follow a durable or prepared signed decision"},
        AttemptCase{"AndClose",
                    {preauth_observed(), preauth_diagnostic(), preauth_closed()},
                    "an inbound attempt cannot both write a diagnostic and close"},
        AttemptCase{
            "AfterAuthenticatedRequestWhole",
            {inbound_observed(), with(authenticated_diagnostic(),
                                      [](Event& e) {
                                        // A 24-byte frame marked malformed claims a finished
                                        // verdict instead of unavailability, which is not allowed
                                        // after an authenticated observation.
                                        e.reply_frame_bytes = 24;
                                        make_malformed(e);
                                      })},
            "diagnostic after authenticated observation must record matching unavailability"},
        AttemptCase{
            "AfterAuthenticatedRequestForAnotherPeer",
            {inbound_observed(),
             with(authenticated_diagnostic(), [](Event& e) { e.authenticated_peer_id = "r3"; })},
            "diagnostic after authenticated observation must record matching unavailability"},
        AttemptCase{
            "AfterUnauthenticatedRequestNamingAPeer",
            {unauthenticated_observed(), authenticated_diagnostic()},
            "diagnostic after unauthenticated observation cannot assert an authenticated peer"},
        AttemptCase{"AfterUnauthenticatedRequestOfAnotherClaim",
                    {unauthenticated_observed(), with(authenticated_diagnostic(),
                                                      [](Event& e) {
                                                        // With the authenticated peer removed, the
                                                        // diagnostic falls back to its claim of r3. That
                                                        // reference differs from the observed claim, so it
                                                        // fails the match against the observation rather
                                                        // than the peer assertion rule.
                                                        e.authenticated_peer_id.reset();
                                                        e.peer_claim = "r3";
                                                      })},
                    "diagnostic reply does not match its observed diagnostic"},
        AttemptCase{
            "WholeWithAnotherVerdict",
            {preauth_observed(),
             with(preauth_diagnostic(), [](Event& e) { e.outcome = UnauthenticatedDiagnostic; })},
            "diagnostic reply does not match its observed diagnostic"},
        // A partial diagnostic records unavailability, not the verdict.
        AttemptCase{"PartialAfterMalformedRequest",
                    {preauth_observed(), with(preauth_diagnostic(),
                                              [](Event& e) {
                                                // A 10-byte partial frame records unavailability. It
                                                // passes even though the whole diagnostic's verdict,
                                                // as WholeWithAnotherVerdict shows, must match the
                                                // observation.
                                                e.reply_frame_bytes = 10;
                                                make_unavailable(e);
                                              })},
                    ""}),
    case_name);

// Closes. A close may follow any observation or a prepared reply. It may not follow a decision
// that has no prepared reply, and it may not follow a written reply. Its outcome must match what
// was observed.
INSTANTIATE_TEST_SUITE_P(
    Close, AuditAttemptRules,
    ::testing::Values(
        AttemptCase{"AfterMalformedRequest", {preauth_observed(), preauth_closed()}, ""},
        AttemptCase{"AfterUnauthenticatedRequest",
                    {unauthenticated_observed(), unauthenticated_close()},
                    ""},
        AttemptCase{"AfterAuthenticatedRequest", {inbound_observed(), inbound_closed()}, ""},
        AttemptCase{
            "AfterReplyPreparation",
            {inbound_observed(), inbound_imported(), inbound_reply_prepared(), inbound_closed()},
            ""},
        AttemptCase{"AfterImportWithoutReplyPreparation",
                    {inbound_observed(), inbound_imported(), inbound_closed()},
                    "a durable inbound decision must prepare a reply before close"},
        AttemptCase{"AfterRefusalWithoutReplyPreparation",
                    {inbound_observed(), inbound_refused(), inbound_closed()},
                    "a durable inbound decision must prepare a reply before close"},
        AttemptCase{"AfterReplyWrite", plus(imported_attempt(), inbound_closed()),
                    "an inbound attempt cannot both write a reply and close without one"},
        AttemptCase{"AfterReplyPreparationMalformed",
                    {inbound_observed(), inbound_imported(), inbound_reply_prepared(),
                     with(inbound_closed(), [](Event& e) { make_malformed(e); })},
                    "close after reply preparation must record matching unavailability"},
        AttemptCase{"AfterReplyPreparationForAnotherPeer",
                    {inbound_observed(), inbound_imported(), inbound_reply_prepared(),
                     with(inbound_closed(), [](Event& e) { e.authenticated_peer_id = "r3"; })},
                    "close after reply preparation must record matching unavailability"},
        AttemptCase{"AfterAuthenticatedRequestWithoutPeer",
                    {inbound_observed(),
                     with(inbound_closed(), [](Event& e) { e.authenticated_peer_id.reset(); })},
                    "close after authenticated observation must record matching unavailability"},
        AttemptCase{
            "AfterAuthenticatedRequestMalformed",
            {inbound_observed(), with(inbound_closed(), [](Event& e) { make_malformed(e); })},
            "close after authenticated observation must record matching unavailability"},
        AttemptCase{"AfterMalformedRequestUnavailable",
                    {preauth_observed(), with(preauth_closed(), make_unavailable)},
                    "unauthenticated close does not match its observed diagnostic"},
        AttemptCase{"AfterUnauthenticatedRequestOfAnotherClaim",
                    {unauthenticated_observed(),
                     with(unauthenticated_close(), [](Event& e) { e.peer_claim = "r3"; })},
                    "unauthenticated close does not match its observed diagnostic"}),
    case_name);

// The samples built in this file pass the single-record rules. A failure in the cases above
// therefore comes from an attempt rule and not from one record being invalid on its own.
TEST(AuditAttemptSamples, EveryRecordPassesTheSingleRecordRules) {
  for (const Records& attempt :
       {refused_attempt(), Records{authenticated_diagnostic()}, Records{unauthenticated_close()}}) {
    for (const Event& event : attempt) {
      auto valid = validate_audit(event);
      EXPECT_TRUE(valid.has_value()) << event.audit_event_id << ": " << valid.error().text();
    }
  }
}

// The first failure found is reported, so the message shows which attempt is checked first.
TEST(AuditAttemptOrder, InboundAttemptsFirstThenIdentityOrder) {
  // Three broken attempts, fed in reverse of the order they are checked in.
  const Event late_outbound = with(
      outbound_completed(), [](Event& e) { e.attempt_id = "attempt:" + std::string(64, 'f'); });
  // The completion with another operation breaks the attempt under the outbound samples' own
  // identity, which the test treats as the early one.
  const Records early_outbound = changing(outbound_attempt(), OutboundExchangeCompleted,
                                          [](Event& e) { e.operation_id = "op-2"; });
  const Event inbound =
      with(inbound_imported(), [](Event& e) { e.attempt_id = "attempt:" + std::string(64, 'e'); });

  // The late completion stands alone and would fail with "lacks its prepared predecessor". The
  // early attempt's message is returned instead, so identity order decides the checking order, not
  // input order.
  Records records = {late_outbound};
  records.insert(records.end(), early_outbound.begin(), early_outbound.end());
  expect_outcome(validate_audit_attempts(records),
                 "outbound exchange phases do not describe one attempt");
  // The inbound decision is added last and stands without an observation. Its message wins because
  // inbound attempts are checked before any outbound one.
  records.push_back(inbound);
  expect_outcome(validate_audit_attempts(records),
                 "inbound exchange lacks its request observation");
}

// Three records make two attempts. The inbound one comes first even though an outbound record sits
// between its records in the input.
TEST(AuditAttempts, GroupsByDirectionThenIdentity) {
  auto attempts =
      group_attempts({inbound_reply_written(), outbound_prepared(), inbound_observed()});
  ASSERT_TRUE(attempts.has_value()) << attempts.error();
  ASSERT_EQ(attempts->size(), 2U);
  // The first map entry is the inbound attempt, since the key's direction puts Inbound before
  // Outbound.
  const auto& [inbound_key, inbound_phases] = *attempts->begin();
  EXPECT_EQ(inbound_key, (AttemptKey{AuditDirection::Inbound, ATTEMPT_B}));
  // Phases in declaration order, whatever the order of the records.
  std::vector<AuditPhase> phases;
  // Map iteration yields phases in enum order. The written reply, given first, comes out after the
  // observation.
  for (const auto& [phase, event] : inbound_phases) phases.push_back(phase);
  EXPECT_EQ(phases, (std::vector{InboundRequestObserved, InboundReplyWriteObserved}));
  // The last entry is the outbound attempt, holding only the prepared request.
  EXPECT_EQ(attempts->rbegin()->first, (AttemptKey{AuditDirection::Outbound, ATTEMPT_A}));
}

// It walks every phase value from 0 to InboundConnectionClosed. Exactly the four listed phases may
// be terminal.
TEST(AuditAttempts, TerminalPhases) {
  const std::vector<AuditPhase> terminal = {OutboundExchangeCompleted, InboundReplyWriteObserved,
                                            InboundDiagnosticReplyWritten, InboundConnectionClosed};
  for (int i = 0; i <= static_cast<int>(InboundConnectionClosed); ++i) {
    const auto phase = static_cast<AuditPhase>(i);
    EXPECT_EQ(is_terminal_phase(phase), std::ranges::find(terminal, phase) != terminal.end()) << i;
  }
}

// inbound_observed carries peer r2 both as its authenticated peer and as its claim. The variants
// below remove or change one of the two.
TEST(AuditReferences, PeerReferenceAndLocalReceipt) {
  const Event authenticated = inbound_observed();  // peer r2, claim r2
  const Event claimed = with(authenticated, [](Event& e) { e.authenticated_peer_id.reset(); });
  const Event other_claim = with(claimed, [](Event& e) { e.peer_claim = "r3"; });
  const Event nobody = with(claimed, [](Event& e) { e.peer_claim.reset(); });
  // The authenticated peer outranks a differing claim.
  const Event peer_over_claim = with(authenticated, [](Event& e) { e.peer_claim = "r3"; });
  // The authenticated record resolves to r2, and the claim-only record falls back to its claim r2,
  // so the references are equal.
  EXPECT_TRUE(same_peer_reference(authenticated, claimed));
  EXPECT_TRUE(same_peer_reference(authenticated, peer_over_claim));
  // Both references come from claims, r2 against r3, so they differ.
  EXPECT_FALSE(same_peer_reference(claimed, other_claim));
  // A claim against no reference at all counts as different.
  EXPECT_FALSE(same_peer_reference(claimed, nobody));
  // Two records that name no peer count as the same reference.
  EXPECT_TRUE(same_peer_reference(nobody, preauth_observed()));

  const Event imported = inbound_imported();
  // The prepared reply repeats the import's receipt identity and digest, so they match.
  EXPECT_TRUE(same_local_receipt(imported, inbound_reply_prepared()));
  // Neither record carries a receipt, which also counts as the same.
  EXPECT_TRUE(same_local_receipt(inbound_observed(), inbound_refused()));  // both none
  EXPECT_FALSE(same_local_receipt(imported, inbound_observed()));
  // Changing either the digest or the receipt identity alone is enough to break the match.
  EXPECT_FALSE(same_local_receipt(
      imported, with(imported, [](Event& e) { e.local_receipt_sha256 = REMOTE_SHA; })));
  EXPECT_FALSE(same_local_receipt(
      imported, with(imported, [](Event& e) { e.local_receipt_operation_id = "network:other"; })));
}

TEST(ValidateCandidateAuditSequence, ChecksTheCandidateWithTheStoredRecords) {
  // A fresh in-memory database with the schema applied; each run starts with no stored audits.
  auto connection = Connection::open_in_memory();
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(connection->execute_batch(SCHEMA_BATCH).has_value());
  // load_audits needs the topology to read stored records.
  auto topology = vectors_configuration().topology();
  ASSERT_TRUE(topology.has_value());
  // As a store transaction checks a record: against the records it loaded.
  auto check = [&](const Event& candidate) -> std::expected<void, DurableError> {
    auto stored = load_audits(*connection, *topology, "r1");
    if (!stored) return std::unexpected(stored.error());
    return validate_candidate_audit_sequence(*stored, candidate);
  };

  // With nothing stored, the import stands alone. The rule's message comes back wrapped as an
  // invalid-audit error, not as corruption.
  EXPECT_EQ(check(inbound_imported()), std::unexpected(DurableError::invalid_audit(
                                           "inbound exchange lacks its request observation")));
  // The observation and the import are stored together with a linked receipt row, forming a valid
  // partial attempt.
  ASSERT_TRUE(connection
                  ->execute_batch(linked_receipt_row_sql() +
                                  recorded_audit_row_sql(inbound_observed()) +
                                  recorded_audit_row_sql(inbound_imported()))
                  .has_value());
  // A prepared reply is the next allowed phase for the stored attempt, so the candidate passes.
  EXPECT_TRUE(check(inbound_reply_prepared()).has_value());
  // A refusal added to an attempt that already holds an import gives two conflicting decisions.
  EXPECT_EQ(check(inbound_refused()),
            std::unexpected(DurableError::invalid_audit(
                "inbound exchange contains both accepted and refused decisions")));
  // The stored import again, under another identity.
  EXPECT_EQ(
      check(with(inbound_imported(), [](Event& e) { e.audit_event_id = "e-again"; })),
      std::unexpected(DurableError::invalid_audit("exchange attempt already contains this phase")));
}

}  // namespace
}  // namespace corvane_manager_ha_lab::durable
