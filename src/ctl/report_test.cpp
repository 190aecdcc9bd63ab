/*
 * Exercises the HTML report and its command-line wrapper. Two store builders feed render_report:
 * an empty inspection, and a contested one whose facts, conflicts and blocked resource reach each
 * section. The tests search the page for exact markup fragments, so they pin attribute order and
 * class names as well as content. Escaping is checked on its own and then through every
 * peer-supplied field. The run_report tests send the contested store through JSON on standard
 * input and check the exit codes for bad documents, missing files and wrong arguments.
 */
#include "ctl/report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "json_record.h"

namespace corvane_manager_resident_lab::ctl {
namespace {

namespace durable = corvane_manager_ha_lab::durable;
using corvane_manager_ha_lab::Conflict;
using corvane_manager_ha_lab::ConflictKind;
using corvane_manager_ha_lab::Fact;

// Builds one fact of replica `origin`. The scope is derived from the origin, so facts from
// different replicas fall under different scopes even when they share a subject. A claim is active
// only when a resource is given.
Fact fact(std::string origin, std::uint64_t sequence, std::string subject, std::string value,
          std::optional<std::string> resource = std::nullopt) {
  Fact f;
  f.event_id = corvane_manager_ha_lab::event_id(origin, sequence);
  f.logical_manager_id = "lm";
  f.origin_host_id = "host-" + origin;
  // `origin` is read for the event id and the host id before it is moved here. The scope below
  // therefore reads origin_replica_id, because the parameter has been moved from.
  f.origin_replica_id = std::move(origin);
  f.producer_sequence = sequence;
  f.scope = "site/" + f.origin_replica_id;
  f.subject = std::move(subject);
  f.subject_revision = 1;
  f.exclusive_resource = std::move(resource);
  f.active_claim = f.exclusive_resource.has_value();
  f.value = std::move(value);
  return f;
}

durable::CanonicalStoreInspection empty_store() {
  durable::CanonicalStoreInspection store;
  store.schema_version = 3;
  store.logical_manager_id = "lm";
  store.replica_id = "r1";
  // Distinct 64-character digests, so the empty-store test can find each one verbatim on the page.
  store.logical_history_sha256 = std::string(64, 'a');
  store.receipt_set_sha256 = std::string(64, 'b');
  store.audit_set_sha256 = std::string(64, 'c');
  store.sqlite_integrity_result = "ok";
  return store;
}

// Two replicas claim the exclusive resource "gpu"; r1's door has a chain.
durable::CanonicalStoreInspection contested_store() {
  durable::CanonicalStoreInspection store = empty_store();
  Fact door = fact("r1", 1, "door", "open");
  Fact door_2 = fact("r1", 2, "door", "closed");
  door_2.subject_revision = 2;
  door_2.predecessor = door.event_id;
  const Fact claim_1 = fact("r1", 3, "lease", "mine", "gpu");
  const Fact claim_2 = fact("r2", 1, "lease", "mine too", "gpu");
  // Positions in ordered_facts become the anchors fact-0 to fact-3: the two door facts first, then
  // the two claims. The conflict test relies on this order.
  store.ordered_facts = {door, door_2, claim_1, claim_2};
  store.history_count = 4;
  // Only the second door fact is current; the first is superseded through its predecessor link.
  store.current = {door_2};
  store.conflicts = {
      Conflict{ConflictKind::ExclusiveResource, "gpu", {claim_1.event_id, claim_2.event_id}}};
  store.blocked_exclusive_resources = {"gpu"};
  return store;
}

// Counts the occurrences of `part`. Restarting the search one past each hit counts overlapping
// matches too, and an absent part gives 0.
std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST(EscapeHtml, WritesMarkupAndControlsAsText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {R"(" onmouseover="x)", "&quot; onmouseover=&quot;x"},
      {"a&amp;b", "a&amp;amp;b"},
      {std::string("nul\0here", 8), "nul\xEF\xBF\xBDhere"},
      {"tab\tline\nbell\a", "tab\tline\nbell\xEF\xBF\xBD"},
      {"héllo", "héllo"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escape_html(text), escaped) << text;
}

TEST(RenderReport, AnEmptyStore) {
  const std::string page = render_report(empty_store());
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(page.ends_with("</html>\n"));
  for (const std::string_view part :
       {"No conflicts.", "No facts.", "No receipts.", "No records.", "badge ok\">no conflicts"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  // An empty store renders no conflict rows, yet every section still appears with its placeholder
  // text.
  EXPECT_EQ(page.find("class=\"conflict\""), std::string::npos);
  EXPECT_NE(page.find(std::string(64, 'a')), std::string::npos);
  EXPECT_NE(page.find(std::string(64, 'b')), std::string::npos);
  EXPECT_NE(page.find(std::string(64, 'c')), std::string::npos);
}

TEST(RenderReport, FetchesNothingAndRunsNothing) {
  const std::string page = render_report(contested_store());
  // The content security policy forbids loading anything. The loop then checks that no markup
  // references outside content or runs script.
  EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
  for (const std::string_view part : {"<script", "src=", "@import", "url(", "http:", "https:"}) {
    EXPECT_EQ(page.find(part), std::string::npos) << part;
  }
}

TEST(RenderReport, ConflictsAreHighlightedAndLinkedToTheirFacts) {
  const std::string page = render_report(contested_store());
  EXPECT_NE(page.find("badge bad\">1 conflict<"), std::string::npos);
  EXPECT_NE(page.find("<tr class=\"conflict\"><td>ExclusiveResource</td><td><code>gpu</code>"),
            std::string::npos);
  // Both claims link to their rows, and the rows are marked.
  EXPECT_NE(page.find("<a href=\"#fact-2\">"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"#fact-3\">"), std::string::npos);
  EXPECT_NE(page.find("<tr id=\"fact-2\" class=\"conflict\">"), std::string::npos);
  EXPECT_NE(page.find("<tr id=\"fact-3\" class=\"conflict\">"), std::string::npos);
  // fact-0, the first door fact, carries no conflict class, and its first cell shows 1.
  EXPECT_NE(page.find("<tr id=\"fact-0\"><td>1</td>"), std::string::npos);
  // Each claim is its own subject's; the door is not in the conflict.
  EXPECT_EQ(count(page, "<div class=\"subject conflict\">"), 2u);
  EXPECT_NE(page.find("<div class=\"subject\"><h3><code>site/r1</code> / <code>door</code></h3>"),
            std::string::npos);
  EXPECT_NE(page.find("badge bad\">blocked</span> <code>gpu</code>"), std::string::npos);
  // The door's chain: revision 2 follows revision 1 and is current.
  EXPECT_LT(page.find("<tr id=\"fact-0\">"), page.find("<tr id=\"fact-1\">"));
  EXPECT_NE(page.find("<tr id=\"fact-1\"><td>2 <span class=\"badge ok\">current</span>"),
            std::string::npos);
}

TEST(RenderReport, HostileTextFromPeersStaysText) {
  durable::CanonicalStoreInspection store = contested_store();
  // Holds markup, both kinds of quote and an ampersand, so every escaped character is exercised in
  // each field.
  const std::string hostile = "<img src=x onerror=alert(1)>\"'&";
  store.replica_id = hostile;
  store.ordered_facts[0].value = hostile;
  store.conflicts[0].resource = hostile;
  store.blocked_exclusive_resources = {hostile};
  durable::ExchangeAuditEvidence record;
  record.event.attempt_id = "attempt:1";
  record.event.wire_nonce = hostile;
  record.event.peer_claim = hostile;
  record.event.operation_id = hostile;
  store.ordered_audit_events = {record};
  durable::ReceiptEvidence receipt;
  receipt.operation_id = hostile;
  receipt.source_replica_id = hostile;
  store.ordered_receipts = {receipt};
  const std::string page = render_report(store);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find(hostile), std::string::npos);
  // Nine fields hold the text: the replica id, the fact value, the conflict resource, the blocked
  // resource, the audit record's nonce, peer claim and operation id, and the receipt's operation
  // id and source replica. So the escaped form must appear at least nine times.
  EXPECT_GE(count(page, escape_html(hostile)), 9u);
}

TEST(RenderReport, TheTrailByPeerAndAttemptWithIncompleteAttemptsMarked) {
  durable::CanonicalStoreInspection store = empty_store();
  // Every record is outbound from the same authenticated peer, r2, so all three land under one
  // peer heading.
  auto record = [](std::string attempt, durable::AuditPhase phase, durable::AuditOutcome outcome) {
    durable::ExchangeAuditEvidence e;
    e.event.attempt_id = std::move(attempt);
    e.event.wire_nonce = "n";
    e.event.direction = durable::AuditDirection::Outbound;
    e.event.phase = phase;
    e.event.outcome = outcome;
    e.event.authenticated_peer_id = "r2";
    return e;
  };
  // Listed out of phase order, as a digest order may list them.
  store.ordered_audit_events = {
      record("attempt:done", durable::AuditPhase::OutboundExchangeCompleted,
             durable::AuditOutcome::Accepted),
      record("attempt:open", durable::AuditPhase::OutboundRequestPrepared,
             durable::AuditOutcome::Incomplete),
      record("attempt:done", durable::AuditPhase::OutboundRequestPrepared,
             durable::AuditOutcome::Incomplete),
  };
  // Only attempt:open is listed as incomplete. attempt:done also has an incomplete prepared event,
  // but it is not listed, so exactly one attempt is marked.
  store.incomplete_attempts = {
      durable::IncompleteAttempt{durable::AuditDirection::Outbound, "attempt:open", "n",
                                 std::nullopt, durable::AuditPhase::OutboundRequestPrepared}};
  const std::string page = render_report(store);
  // Three events count as two attempts here, because the two attempt:done records are counted
  // once.
  EXPECT_EQ(count(page, "<h3>Peer <code>r2</code> &middot; 2 attempts</h3>"), 1u);
  const std::size_t done = page.find("<code>attempt:done</code>");
  const std::size_t open = page.find("<code>attempt:open</code>");
  ASSERT_NE(done, std::string::npos);
  ASSERT_NE(open, std::string::npos);
  // Searching from attempt:done, the prepared phase appears before the completed one, although the
  // store lists them the other way round.
  EXPECT_LT(page.find("outbound_request_prepared", done),
            page.find("outbound_exchange_completed", done));
  EXPECT_NE(page.find("incomplete: last phase outbound_request_prepared", open), std::string::npos);
  EXPECT_EQ(count(page, "<div class=\"attempt incomplete\">"), 1u);
}

// Runs run_report over in-memory streams and hands back both outputs and the status.
int report(std::vector<std::string_view> args, const std::string& input, std::string& out,
           std::string& err) {
  std::istringstream in(input);
  std::ostringstream o, e;
  const int status = run_report(args, in, o, e);
  out = o.str();
  err = e.str();
  return status;
}

TEST(RunReport, ReadsTheDocumentFromStandardInput) {
  std::string out, err;
  const std::string document = corvane_manager_ha_lab::json::to_json(contested_store());
  // The document is read from standard input both with no arguments and with "-". The page equals
  // rendering the store directly, so the JSON round trip keeps everything the report shows.
  EXPECT_EQ(report({}, document, out, err), 0) << err;
  EXPECT_EQ(out, render_report(contested_store()));
  EXPECT_EQ(report({"-"}, document, out, err), 0) << err;
  EXPECT_EQ(out, render_report(contested_store()));
}

TEST(RunReport, RefusesWhatIsNoInspection) {
  std::string out, err;
  // A document that lacks the inspection's other fields fails with status 1 and prints nothing.
  // The error names the position where reading failed.
  EXPECT_EQ(report({}, R"({"schema_version":3})", out, err), 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("not an inspection document"), std::string::npos) << err;
  EXPECT_NE(err.find(" at line 1 column"), std::string::npos) << err;
  // An unreadable file also gives 1, with the system's error text.
  EXPECT_EQ(report({"/nonexistent/r1.json"}, "", out, err), 1);
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
  // Argument mistakes give 2 instead: two paths, or flags that run_report does not accept.
  EXPECT_EQ(report({"a.json", "b.json"}, "", out, err), 2);
  EXPECT_EQ(report({"--out"}, "", out, err), 2);
  EXPECT_EQ(report({"--table"}, "", out, err), 2);
}

}  // namespace
}  // namespace corvane_manager_resident_lab::ctl
