// Store requests end to end: each request in its own transaction, receipts
// and replays, identifier rules, imports between stores, and writers that
// meet in SQLite's write lock, in one process and in two.
#include "durable/execute.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "durable/import.h"
#include "durable/request_test_support.h"
#include "durable/transaction.h"

namespace corvane_manager_ha_lab::durable {
namespace {

using testing_support::export_of;
using testing_support::import;
using testing_support::no_transaction_open;
using testing_support::observe;
using testing_support::open_connection;
using testing_support::open_store;
using testing_support::RawDb;
using testing_support::row_count;
using testing_support::TempDir;
using testing_support::vector_text;

// The three refusals the tests compare against: INVALID for a malformed identifier, POLICY for
// what the configuration forbids, REUSED for a used identifier with other content.
const DurableError INVALID = DurableError::refused(RefusalReason::InvalidRequest);
const DurableError POLICY = DurableError::refused(RefusalReason::PolicyViolation);
const DurableError REUSED = DurableError::refused(RefusalReason::OperationIdReused);

// std::get throws std::bad_variant_access unless the response holds an Observed, so this is only
// called on results of observe requests.
const Fact& observed_fact(const Executed& executed) {
  return std::get<Response::Observed>(executed.response.value).fact;
}

// Like observed_fact, this needs a response that holds Imported, or std::get throws.
const Response::Imported& imported(const Response& response) {
  return std::get<Response::Imported>(response.value);
}

// A store of replica r1 of the vectors' group.
class ExecuteTest : public ::testing::Test {
 protected:
  // Each store gets its own file under the temporary directory, named after the replica: "r1"
  // gives r1.sqlite there.
  std::filesystem::path path(const std::string& name) const { return dir_ / (name + ".sqlite"); }
  // These counts read the file directly, so they show what was committed, whatever the store
  // object holds in memory.
  std::int64_t facts() const { return row_count(path("r1"), "facts"); }
  std::int64_t receipts() const { return row_count(path("r1"), "receipts"); }

  // dir_ is declared before r1_ so it is constructed first; r1_'s initializer calls path(), which
  // reads dir_.
  TempDir dir_;
  Store r1_ = open_store(path("r1"), "r1");
};

// The first observe gets event identity "r1:" plus sequence 1 zero-padded to twenty digits, and
// both the executed JSON and the stored rows must match the shared vectors byte for byte.
TEST_F(ExecuteTest, ObserveStoresTheVectorFactAndReceipt) {
  auto executed = r1_.execute_with_receipt(observe("op-1", "ops-x", "disk", "ok"));
  ASSERT_TRUE(executed.has_value()) << executed.error().text();
  EXPECT_EQ(json::to_json(*executed), vector_text("observe_receipt", "executed_json"));

  RawDb db(path("r1"));
  // rows() joins the selected columns with "|", one string per row.
  EXPECT_EQ(db.rows("SELECT event_id, fact_json, sha256 FROM facts"),
            std::vector<std::string>{
                "r1:00000000000000000001|" + testing_support::vector_fact_json(0) + "|" +
                "bdadddae54ba98830aa57dd3b2b40bc0a32756e71ac79a453591812987a815ff"});
  // A request submitted directly has no source replica and no wire operation, so both columns are
  // NULL.
  EXPECT_EQ(
      db.rows("SELECT operation_id, kind, source_replica_id, wire_operation_id, request_json, "
              "response_json, sha256 FROM receipts"),
      std::vector<std::string>{"op-1|observe|NULL|NULL|" +
                               vector_text("observe_receipt", "request_json") + "|" +
                               vector_text("observe_receipt", "response_json") + "|" +
                               vector_text("observe_receipt", "receipt_sha256")});
}

// The repeat is answered from the stored receipt: the result is the vectors' replayed form, and
// the counts stay at one fact and one receipt.
TEST_F(ExecuteTest, IdenticalRepeatReplaysTheStoredResponseAndWritesNothing) {
  ASSERT_TRUE(r1_.execute_with_receipt(observe("op-1", "ops-x", "disk", "ok")));
  auto again = r1_.execute_with_receipt(observe("op-1", "ops-x", "disk", "ok"));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(json::to_json(*again), vector_text("observe_receipt", "executed_replayed_json"));
  EXPECT_EQ(facts(), 1);
  EXPECT_EQ(receipts(), 1);
}

// Each variant changes one thing under "op-1": the value, an extra argument, or the request kind.
TEST_F(ExecuteTest, OtherContentUnderAUsedIdentifierIsRefusedAndAddsNothing) {
  ASSERT_TRUE(r1_.execute_with_receipt(observe("op-1", "ops-x", "disk", "ok")));
  const Request others[] = {
      observe("op-1", "ops-x", "disk", "full"),
      observe("op-1", "ops-x", "disk", "ok", "gpu"),
      // An Import never matches an Observe receipt, whatever its content.
      import("op-1", export_of(r1_)),
  };
  // Every refusal rolls back, so after all three the counts are still one.
  for (const Request& other : others) {
    EXPECT_EQ(r1_.execute_with_receipt(other).error(), REUSED) << json::to_json(other);
  }
  EXPECT_EQ(facts(), 1);
  EXPECT_EQ(receipts(), 1);
}

// Two later facts move the subject to revision 3, yet the replay still carries revision 1 with no
// predecessor. That shows the answer comes from the receipt and is not executed again.
TEST_F(ExecuteTest, ReplayAfterLaterObservationsReturnsTheFirstFact) {
  auto first = r1_.execute_with_receipt(observe("op-1", "ops-x", "disk", "ok"));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(r1_.execute_with_receipt(observe("op-2", "ops-x", "disk", "full")));
  ASSERT_TRUE(r1_.execute_with_receipt(observe("op-3", "ops-x", "disk", "ok")));

  auto replay = r1_.execute_with_receipt(observe("op-1", "ops-x", "disk", "ok"));
  ASSERT_TRUE(replay.has_value()) << replay.error().text();
  EXPECT_TRUE(replay->replayed);
  EXPECT_EQ(observed_fact(*replay), observed_fact(*first));
  EXPECT_EQ(observed_fact(*replay).subject_revision, 1U);
  EXPECT_EQ(observed_fact(*replay).predecessor, std::nullopt);
  EXPECT_EQ(replay->receipt, first->receipt);
  EXPECT_EQ(facts(), 3);
}

// The second call reuses "op-1" after the first was refused; an empty value is a policy violation
// as well.
TEST_F(ExecuteTest, PolicyViolationStoresNeitherFactNorReceipt) {
  // "ops/db" belongs to r2.
  EXPECT_EQ(r1_.execute_with_receipt(observe("op-1", "ops/db", "disk", "ok")).error(), POLICY);
  // Reaching POLICY here shows the first refusal kept no receipt, or this call would get REUSED.
  EXPECT_EQ(r1_.execute_with_receipt(observe("op-1", "ops-x", "disk", "")).error(), POLICY);
  EXPECT_EQ(facts(), 0);
  EXPECT_EQ(receipts(), 0);
  // Nothing was kept under the identifier, so it still serves a good request.
  auto later = r1_.execute_with_receipt(observe("op-1", "ops-x", "disk", "ok"));
  ASSERT_TRUE(later.has_value()) << later.error().text();
  EXPECT_FALSE(later->replayed);
}

// The second value has a quote and a newline, so matching the vectors' second fact also covers
// their escaping, along with the chain to the first fact.
TEST_F(ExecuteTest, SuccessiveObservationsChainTheSubject) {
  ASSERT_TRUE(r1_.execute_with_receipt(observe("op-1", "ops-x", "disk", "ok")));
  auto second = r1_.execute_with_receipt(observe("op-2", "ops-x", "disk", "full \"90%\"\n"));
  ASSERT_TRUE(second.has_value());
  // The history was reloaded from the rows: the vectors' second fact.
  EXPECT_EQ(json::to_json(observed_fact(*second)), testing_support::vector_fact_json(1));
}

// The first Inspect runs on an empty store; the loop then runs every read-only kind twice, so the
// second pass would see a receipt if the first had written one.
TEST_F(ExecuteTest, ExportInspectAndCheckServiceNeverWriteAReceipt) {
  auto inspection = r1_.execute(Request{Request::Inspect{}});
  ASSERT_TRUE(inspection.has_value()) << inspection.error().text();
  EXPECT_EQ(json::to_json(*inspection),
            R"({"result":"inspection","history_len":0,"current":[],"conflicts":[],)"
            R"("blocked_exclusive_resources":[]})");

  ASSERT_TRUE(r1_.execute_with_receipt(observe("op-1", "ops-x", "disk", "ok")));
  // CheckService with no snapshots is refused, so only Export and Inspect reach the receipt
  // checks.
  for (int i = 0; i < 2; ++i) {
    for (const Request& request :
         {Request{Request::Export{}}, Request{Request::Inspect{}},
          Request{Request::CheckService{.snapshots = {}, .exclusive_service = "svc"}}}) {
      auto executed = r1_.execute_with_receipt(request);
      if (std::holds_alternative<Request::CheckService>(request.value)) {
        // Too few participants: refused, but still nothing written.
        EXPECT_EQ(executed.error(), POLICY);
        continue;
      }
      ASSERT_TRUE(executed.has_value()) << executed.error().text();
      EXPECT_EQ(executed->receipt, std::nullopt);
      EXPECT_FALSE(executed->replayed);
    }
  }
  EXPECT_EQ(facts(), 1);
  EXPECT_EQ(receipts(), 1);
}

// Two facts, with the second value escaped as in the chaining test, make up the snapshot the
// import vector expects.
TEST_F(ExecuteTest, ExportKeepsTheConfigurationAsConfigured) {
  ASSERT_TRUE(r1_.execute_with_receipt(observe("op-1", "ops-x", "disk", "ok")));
  ASSERT_TRUE(r1_.execute_with_receipt(observe("op-2", "ops-x", "disk", "full \"90%\"\n")));
  const Snapshot snapshot = export_of(r1_);
  // The import vector's snapshot is r1's export of these two facts.
  EXPECT_EQ(json::to_json(snapshot), vector_text("import_receipt", "snapshot_json"));
}

// Operation identifiers, checked before anything else in the request.
TEST_F(ExecuteTest, OperationIdentifierRules) {
  // 128 bytes is the longest identifier accepted; one more byte is refused for observes and
  // imports alike.
  const std::string longest(128, 'a');
  // Each case sets the identifier, whether the request is an Import, the receipt kind in the
  // context, and whether it is accepted.
  const struct {
    const char* name;
    std::string operation_id;
    bool as_import;
    ReceiptKind kind;
    bool accepted;
  } cases[] = {
      {"slash in an observe", "a/b", false, ReceiptKind::Observe, false},
      {"slash in an import", "a/b", true, ReceiptKind::LaboratoryImport, true},
      {"128 bytes", longest, false, ReceiptKind::Observe, true},
      {"129 bytes", longest + "a", false, ReceiptKind::Observe, false},
      {"129 bytes in an import", longest + "a", true, ReceiptKind::LaboratoryImport, false},
      {"empty", "", false, ReceiptKind::Observe, false},
      {"space", "a b", false, ReceiptKind::Observe, false},
      {"network prefix on an observe", "network:abc", false, ReceiptKind::Observe, false},
      {"network prefix on a laboratory import", "network:abc", true, ReceiptKind::LaboratoryImport,
       false},
      {"network prefix on an authenticated import", "network:abc", true,
       ReceiptKind::AuthenticatedImport, true},
      {"authenticated import without the prefix", "abc", true, ReceiptKind::AuthenticatedImport,
       false},
      {"prefix in another case", "Network:abc", true, ReceiptKind::AuthenticatedImport, false},
  };
  // r1's own export makes a valid Import, so only the identifier and the receipt kind decide each
  // case.
  const Snapshot own = export_of(r1_);
  // A separate connection drives execute_transaction directly, so the context's kind can be set
  // freely, which the store's own calls do not allow.
  Connection connection = open_connection(path("r1"));
  for (const auto& c : cases) {
    const Request request =
        c.as_import ? import(c.operation_id, own) : observe(c.operation_id, "ops-x", "disk", "ok");
    // An import context names r1 as its source, and an authenticated one also gets a wire
    // operation, so that only the identifier is left to decide.
    ReceiptMetadata context{
        .source_replica_id = std::nullopt, .wire_operation_id = std::nullopt, .kind = c.kind};
    if (c.as_import) context.source_replica_id = "r1";
    if (c.kind == ReceiptKind::AuthenticatedImport) context.wire_operation_id = "w-1";

    // Each case gets its own immediate transaction, which is never committed; beginning one each
    // time needs the previous one closed at the end of its iteration.
    auto transaction = Transaction::begin(connection, TransactionMode::Immediate);
    ASSERT_TRUE(transaction.has_value());
    auto executed = execute_transaction(connection, r1_.configuration(), r1_.topology(),
                                        r1_.replica_id(), request, context);
    // Accepted cases include "a/b" on a laboratory import and "network:abc" on an authenticated
    // import, while the same identifiers are refused elsewhere.
    if (c.accepted) {
      EXPECT_TRUE(executed.has_value()) << c.name << ": " << executed.error().text();
    } else {
      EXPECT_EQ(executed.error(), INVALID) << c.name;
    }
  }
  // No case committed, so even the accepted ones left no fact in the file.
  EXPECT_EQ(facts(), 0);
}

// Dropping the receipts table makes any receipt look-up fail with a storage error. Invalid
// identifiers still get INVALID, which shows they are refused before the receipts are read.
TEST_F(ExecuteTest, InvalidIdentifierNeverConsultsTheReceipts) {
  Connection connection = open_connection(path("r1"));
  auto transaction = Transaction::begin(connection, TransactionMode::Immediate);
  ASSERT_TRUE(transaction.has_value());
  // Inside the transaction (rolled back below): without a receipts table,
  // any look-up fails with SQLite's own error.
  ASSERT_TRUE(connection.execute_batch(
      "DROP TRIGGER receipts_no_update; DROP TRIGGER receipts_no_delete; DROP TABLE receipts;"));
  // Default ReceiptMetadata is enough here, since no call gets as far as storing a receipt.
  auto run = [&](const std::string& operation_id) {
    return execute_transaction(connection, r1_.configuration(), r1_.topology(), r1_.replica_id(),
                               observe(operation_id, "ops-x", "disk", "ok"), ReceiptMetadata{});
  };
  // A valid identifier does reach the look-up, which confirms that the dropped table is the one
  // being read.
  EXPECT_EQ(run("op-1").error(), DurableError::storage("no such table: receipts"));
  EXPECT_EQ(run("op/1").error(), INVALID);
  EXPECT_EQ(run(std::string(129, 'a')).error(), INVALID);
  EXPECT_EQ(run("network:op-1").error(), INVALID);
}

// After a REUSED refusal the write lock must be free: a second store on the same file and this
// store both append at once.
TEST_F(ExecuteTest, AFailedRequestRollsBackAndLeavesNoTransactionOpen) {
  ASSERT_TRUE(r1_.execute_with_receipt(observe("op-1", "ops-x", "disk", "ok")));
  EXPECT_EQ(r1_.execute_with_receipt(observe("op-1", "ops-x", "disk", "ko")).error(), REUSED);
  EXPECT_TRUE(no_transaction_open(path("r1")));
  // Another store can write at once, and so can this one.
  Store other = open_store(path("r1"), "r1");
  EXPECT_TRUE(other.execute_with_receipt(observe("op-2", "ops-x", "disk", "ok")).has_value());
  EXPECT_TRUE(r1_.execute_with_receipt(observe("op-3", "ops-x", "disk", "ok")).has_value());
}

// r1 and r2 of the vectors' group, each with history of its own.
class ImportTest : public ExecuteTest {
 protected:
  // r1 gets two facts on subject "disk" in "ops-x", r2 one on "load" in "ops/db"; both can use
  // "op-1" because each store keeps its own receipts.
  void SetUp() override {
    ASSERT_TRUE(r1_.execute_with_receipt(observe("op-1", "ops-x", "disk", "ok")));
    ASSERT_TRUE(r1_.execute_with_receipt(observe("op-2", "ops-x", "disk", "full")));
    ASSERT_TRUE(r2_.execute_with_receipt(observe("op-1", "ops/db", "load", "low")));
  }
  std::int64_t r2_facts() const { return row_count(path("r2"), "facts"); }
  std::int64_t r2_receipts() const { return row_count(path("r2"), "receipts"); }

  // r2_ is r2's own file, set up in the same way as r1_.
  Store r2_ = open_store(path("r2"), "r2");
};

// r2 lacks both of r1's facts, so the first import inserts 2 and brings the history to 3.
TEST_F(ImportTest, ImportInsertsWhatTheImporterLacksAndReplaysTheFirstCounts) {
  const Snapshot from_r1 = export_of(r1_);
  auto first = r2_.execute_with_receipt(import("imp-1", from_r1));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(imported(first->response), (Response::Imported{.inserted = 2, .history_len = 3}));
  EXPECT_EQ(first->receipt->kind, ReceiptKind::LaboratoryImport);
  EXPECT_EQ(first->receipt->source_replica_id, "r1");
  EXPECT_EQ(first->receipt->wire_operation_id, std::nullopt);
  EXPECT_EQ(r2_facts(), 3);

  // execute returns only the response, yet it still stores a receipt: the count of 3 below is r2's
  // observe, imp-1 and imp-2.
  auto again = r2_.execute(import("imp-2", from_r1));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(imported(*again), (Response::Imported{.inserted = 0, .history_len = 3}));

  // The replay returns the first counts, inserted 2, not the 0 that running it again would give.
  auto replay = r2_.execute_with_receipt(import("imp-1", from_r1));
  ASSERT_TRUE(replay.has_value()) << replay.error().text();
  EXPECT_TRUE(replay->replayed);
  EXPECT_EQ(imported(replay->response), (Response::Imported{.inserted = 2, .history_len = 3}));
  EXPECT_EQ(replay->receipt, first->receipt);
  EXPECT_EQ(r2_facts(), 3);
  EXPECT_EQ(r2_receipts(), 3);

  // The importer's export now carries r1's facts byte for byte.
  const Snapshot from_r2 = export_of(r2_);
  // Every fact of r1's export appears unchanged in r2's export.
  for (const Fact& fact : from_r1.facts) {
    EXPECT_NE(std::ranges::find(from_r2.facts, fact), from_r2.facts.end()) << fact.event_id;
  }
}

// Importing its own export inserts nothing, but the import still stores a receipt: two observes
// plus this one make 3.
TEST_F(ImportTest, ImportingTheOwnExportInsertsNothingButKeepsAReceipt) {
  auto executed = r1_.execute(import("self", export_of(r1_)));
  ASSERT_TRUE(executed.has_value()) << executed.error().text();
  EXPECT_EQ(imported(*executed), (Response::Imported{.inserted = 0, .history_len = 2}));
  EXPECT_EQ(facts(), 2);
  EXPECT_EQ(receipts(), 3);
}

// The reversed order of replicas and grants is accepted, so configurations are compared by
// content. One added grant gets POLICY, and receipts stay at op-1 plus imp-1.
TEST_F(ImportTest, ConfigurationOrderDoesNotMatterButItsContentDoes) {
  Snapshot reordered = export_of(r1_);
  std::ranges::reverse(reordered.configuration.replicas);
  std::ranges::reverse(reordered.configuration.grants);
  auto accepted = r2_.execute(import("imp-1", reordered));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
  EXPECT_EQ(imported(*accepted).inserted, 2U);

  Snapshot extra_grant = export_of(r1_);
  extra_grant.configuration.grants.push_back({"beta", "r3"});
  EXPECT_EQ(r2_.execute(import("imp-2", extra_grant)).error(), POLICY);
  EXPECT_EQ(r2_receipts(), 2);
}

// Mutations of r1's export that must refuse the whole snapshot.
TEST_F(ImportTest, ARefusedSnapshotImportsNothing) {
  // Each case below builds on r1's two good facts, changing one thing.
  const Snapshot good = export_of(r1_);
  auto fact_of = [&](std::size_t index) { return good.facts.at(index); };
  // Sequence 3, revision 1 and no predecessor leave only the scope wrong: "ops/db" belongs to r2.
  Fact out_of_scope = fact_of(1);
  out_of_scope.event_id = "r1:00000000000000000003";
  out_of_scope.producer_sequence = 3;
  out_of_scope.scope = "ops/db";
  out_of_scope.subject_revision = 1;
  out_of_scope.predecessor = std::nullopt;
  // twin keeps fact 0's event identity with another value.
  Fact twin = fact_of(0);
  twin.value = "other";
  // Counts no replica reaches one append at a time: a forger's, which would
  // leave r1 no sequence, or the subject no revision, to write.
  auto at_sequence = [&](std::uint64_t sequence) {
    Fact fact = fact_of(0);
    fact.producer_sequence = sequence;
    fact.event_id = event_id("r1", sequence);
    return fact;
  };
  // Only the revision is out of range here; the rest of fact 1 stays valid.
  Fact far_revision = fact_of(1);
  far_revision.subject_revision = MAX_HONEST_COUNT + 1;

  // Each case has a name for failure messages and a snapshot built from the parts above.
  const struct {
    const char* name;
    Snapshot snapshot;
  } cases[] = {
      {"a fact in a scope its origin does not own",
       Snapshot{good.configuration, "r1", {fact_of(0), fact_of(1), out_of_scope}}},
      {"two facts sharing an event identity with different values",
       Snapshot{good.configuration, "r1", {fact_of(0), twin, fact_of(1)}}},
      {"an undeclared exporter", Snapshot{good.configuration, "r9", good.facts}},
      {"another logical manager",
       Snapshot{Configuration{"lm-2", good.configuration.replicas, good.configuration.grants}, "r1",
                good.facts}},
      {"an invalid configuration", Snapshot{Configuration{"lm", {}, {}}, "r1", good.facts}},
      {"a producer sequence of 2^63",
       Snapshot{good.configuration, "r1", {at_sequence(MAX_HONEST_COUNT + 1)}}},
      {"a producer sequence of 2^64 - 1",
       Snapshot{good.configuration, "r1", {at_sequence(~std::uint64_t{0})}}},
      {"a subject revision of 2^63", Snapshot{good.configuration, "r1", {far_revision}}},
  };
  // All cases use "imp-1", which still works because each refusal rolls back without a receipt; r2
  // keeps its one fact and one receipt.
  for (const auto& c : cases) {
    EXPECT_EQ(r2_.execute(import("imp-1", c.snapshot)).error(), POLICY) << c.name;
  }
  EXPECT_EQ(r2_facts(), 1);
  EXPECT_EQ(r2_receipts(), 1);
  // The highest count an honest history can reach is admitted.
  auto edge = r2_.execute(
      import("imp-2", Snapshot{good.configuration, "r1", {at_sequence(MAX_HONEST_COUNT)}}));
  ASSERT_TRUE(edge) << edge.error().text();
  EXPECT_EQ(imported(*edge).inserted, 1u);
}

// After the import r2 holds r1:1, r1:2 and r2:1.
TEST_F(ImportTest, APartialExportHoldsOnlyTheFactsBeyondEachOriginsMark) {
  ASSERT_TRUE(r2_.execute(import("imp-1", export_of(r1_))));
  const Snapshot whole = export_of(r2_);
  ASSERT_EQ(whole.facts.size(), 3u);
  // The snapshot has only facts past their origin's mark, while history_len and the configuration
  // stay those of the whole store.
  auto ids_beyond = [&](const OriginMarks& marks) {
    auto exported = r2_.export_beyond(marks);
    EXPECT_TRUE(exported) << exported.error().text();
    EXPECT_EQ(exported->history_len, 3u);
    EXPECT_EQ(exported->snapshot.configuration, whole.configuration);
    std::vector<std::string> ids;
    for (const Fact& fact : exported->snapshot.facts) ids.push_back(fact.event_id);
    return ids;
  };
  const std::string r1_1 = event_id("r1", 1), r1_2 = event_id("r1", 2), r2_1 = event_id("r2", 1);
  // No marks return everything. Marking r1 at 1 drops r1:1. Marks at each origin's last sequence
  // return nothing.
  EXPECT_EQ(ids_beyond({}), (std::vector<std::string>{r1_1, r1_2, r2_1}));
  EXPECT_EQ(ids_beyond({{"r1", 1}}), (std::vector<std::string>{r1_2, r2_1}));
  EXPECT_EQ(ids_beyond({{"r1", 2}, {"r2", 1}}), std::vector<std::string>{});
  // r1's mark at the largest value excludes all its facts; the unknown r9 is ignored, and unmarked
  // r2 returns r2:1.
  EXPECT_EQ(ids_beyond({{"r1", ~std::uint64_t{0}}, {"r9", 4}}), std::vector<std::string>{r2_1});
}

// r2 already holds r1's fact 1, so an import with the same identity but another value is refused,
// and the count stays 3.
TEST_F(ImportTest, AKnownIdentityWithOtherBytesRefusesTheImport) {
  ASSERT_TRUE(r2_.execute(import("imp-1", export_of(r1_))));
  Snapshot altered = export_of(r1_);
  altered.facts.at(1).value = "altered";
  EXPECT_EQ(r2_.execute(import("imp-2", altered)).error(), POLICY);
  EXPECT_EQ(r2_facts(), 3);
}

// authenticated_import turns the sender's topology, a wire operation and a snapshot into a request
// and a context; the request must match the vector.
TEST_F(ExecuteTest, AuthenticatedImportCoreMatchesTheImportVector) {
  Store r2 = open_store(path("r2"), "r2");
  auto snapshot = json::from_json<Snapshot>(vector_text("import_receipt", "snapshot_json"));
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text();
  auto core = authenticated_import(r2.topology(), "wire-9", *snapshot);
  ASSERT_TRUE(core.has_value()) << core.error().text();
  EXPECT_EQ(json::to_json(core->request), vector_text("import_receipt", "request_json"));

  Connection connection = open_connection(path("r2"));
  // run begins its own immediate transaction and commits only after success, so a failing step
  // leaves the transaction uncommitted.
  auto run = [&]() -> std::expected<Executed, DurableError> {
    auto transaction = Transaction::begin(connection, TransactionMode::Immediate);
    if (!transaction) return std::unexpected(transaction.error());
    auto executed = execute_transaction(connection, r2.configuration(), r2.topology(),
                                        r2.replica_id(), core->request, core->context);
    if (!executed) return executed;
    // A failed commit is returned as the request's error, not as success.
    if (auto committed = transaction->commit(); !committed) {
      return std::unexpected(committed.error());
    }
    return executed;
  };
  auto executed = run();
  ASSERT_TRUE(executed.has_value()) << executed.error().text();
  EXPECT_EQ(json::to_json(executed->response), vector_text("import_receipt", "response_json"));
  const json::Value all = testing_support::vectors();
  const json::Value& receipt = testing_support::vector_member(
      testing_support::vector_member(all, "import_receipt"), "receipt");
  // The expected receipt is read from the vectors, so the stored evidence must match them field
  // for field.
  auto expected = json::read<ReceiptEvidence>(receipt);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(executed->receipt, *expected);

  // The stored receipt passes verification, and the same exchange replays.
  auto inspected = r2.execute(Request{Request::Inspect{}});
  ASSERT_TRUE(inspected.has_value()) << inspected.error().text();
  // The same request and context through run replay the response; no second execution happens.
  auto replay = run();
  ASSERT_TRUE(replay.has_value()) << replay.error().text();
  EXPECT_TRUE(replay->replayed);
  EXPECT_EQ(replay->response, executed->response);
  // "network:" identifiers are reserved for authenticated imports.
  EXPECT_EQ(r2.execute(core->request).error(), INVALID);
}

// A wire operation containing "/" and an empty sender are both refused as INVALID.
TEST(AuthenticatedImport, RefusesSendersAndWireOperationsThatAreNotTokens) {
  auto topology = testing_support::vectors_configuration().topology();
  ASSERT_TRUE(topology.has_value());
  Snapshot snapshot{testing_support::vectors_configuration(), "r1", {}};
  EXPECT_EQ(authenticated_import(*topology, "wire/9", snapshot).error(), INVALID);
  snapshot.replica_id = "";
  EXPECT_EQ(authenticated_import(*topology, "wire-9", snapshot).error(), INVALID);
}

// The two stores alternate appends on one file, and each sees the other's facts.
TEST_F(ExecuteTest, TwoStoresOnOneFileInOneProcessShareOneHistory) {
  Store other = open_store(path("r1"), "r1");
  for (int i = 0; i < 10; ++i) {
    // Even i use r1_, odd i use other.
    Store& store = i % 2 == 0 ? r1_ : other;
    auto executed = store.execute_with_receipt(
        observe("op-" + std::to_string(i), "ops-x", "disk", "v" + std::to_string(i)));
    ASSERT_TRUE(executed.has_value()) << executed.error().text();
    // Each store reloads what the other wrote: one chain, one sequence.
    EXPECT_EQ(observed_fact(*executed).producer_sequence, static_cast<std::uint64_t>(i + 1));
    EXPECT_EQ(observed_fact(*executed).subject_revision, static_cast<std::uint64_t>(i + 1));
  }
  EXPECT_EQ(facts(), 10);
}

// Child processes that wait until the parent releases them all at once.
class ForkedWriters {
 public:
  // The pipe is the gate: each child blocks reading one byte, and once every write end is closed
  // the read returns end of file and all children go at once.
  ForkedWriters() {
    if (::pipe(gate_) != 0) std::abort();
  }
  // Releasing on destruction keeps children from blocking forever if a test ends before wait_all.
  ~ForkedWriters() { release(); }

  // Runs `work` in a child once released; its result is the exit status.
  template <class Work>
  void spawn(Work work) {
    // The process aborts on a failed fork, since the test could not run with fewer writers.
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    // The child closes its copy of the write end, or its own read could never see end of file. It
    // leaves through _exit, so it runs no atexit handlers and flushes no copied stdio buffers.
    if (pid == 0) {
      ::close(gate_[1]);
      char byte;
      // The result does not matter: a byte or end of file both unblock the child.
      static_cast<void>(::read(gate_[0], &byte, 1));
      ::_exit(work());
    }
    // Only the parent gets here; pids are kept in spawn order for wait_all.
    children_.push_back(pid);
  }

  // Resetting both ends to -1 lets release run more than once, from wait_all and from the
  // destructor.
  void release() {
    if (gate_[1] >= 0) ::close(gate_[1]);
    if (gate_[0] >= 0) ::close(gate_[0]);
    gate_[0] = gate_[1] = -1;
  }

  // Exit statuses in spawn order (-1 for a child that did not exit).
  std::vector<int> wait_all() {
    // The gate opens before waiting, or waitpid would wait on children still blocked on it.
    release();
    std::vector<int> statuses;
    for (const pid_t pid : children_) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      // A child ended by a signal reports -1; exit codes 10, 11 and 12 come back as given.
      statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    children_.clear();
    return statuses;
  }

 private:
  // Index 0 is the read end and 1 the write end; -1 marks a closed end.
  int gate_[2] = {-1, -1};
  std::vector<pid_t> children_;
};

// A store file that no connection of this process holds open, so that
// forked children start with no SQLite state inherited from the parent.
class ConcurrentWritersTest : public ::testing::Test {
 protected:
  // The store from open_store is a temporary discarded at the end of the statement, so the
  // children find only the file.
  void SetUp() override { static_cast<void>(open_store(file_, "r1")); }

  TempDir dir_;
  // file_ follows dir_ so that dir_ exists when it is built.
  const std::filesystem::path file_ = dir_ / "r1.sqlite";
};

TEST_F(ConcurrentWritersTest, TwoProcessesAppendingMeetInTheWriteLock) {
  ForkedWriters writers;
  // Each child appends 200 observes, with its prefix as the subject and the identifier as the
  // value. Exits 10, 11 and 12 mark a failed open, a failed append or an unexpected replay.
  for (const std::string prefix : {"a", "b"}) {
    writers.spawn([this, prefix] {
      auto store = Store::open(file_, testing_support::vectors_configuration(), "r1");
      if (!store) {
        std::fprintf(stderr, "open: %s\n", store.error().text().c_str());
        return 10;
      }
      for (int i = 0; i < 200; ++i) {
        const std::string id = prefix + "-" + std::to_string(i);
        auto executed = store->execute_with_receipt(observe(id, "ops-x", prefix, id));
        if (!executed) {
          std::fprintf(stderr, "append %d: %s\n", i, executed.error().text().c_str());
          return 11;
        }
        if (executed->replayed) return 12;
      }
      return 0;
    });
  }
  // Both children must succeed, for 400 facts and 400 receipts in total.
  EXPECT_EQ(writers.wait_all(), (std::vector<int>{0, 0}));
  EXPECT_EQ(row_count(file_, "facts"), 400);
  EXPECT_EQ(row_count(file_, "receipts"), 400);
  RawDb db(file_);
  // The event identities are zero-padded, so the largest string is also the largest sequence: 400
  // appends from two processes used sequences up to 400.
  EXPECT_EQ(db.value("SELECT max(event_id) FROM facts"), "r1:00000000000000000400");
  Store store = open_store(file_, "r1");
  auto inspection = store.execute(Request{Request::Inspect{}});
  ASSERT_TRUE(inspection.has_value()) << inspection.error().text();
  // A fresh store loads all 400 facts, with no conflicts between the two processes' chains.
  const auto& view = std::get<Response::Inspection>(inspection->value);
  EXPECT_EQ(view.history_len, 400U);
  EXPECT_TRUE(view.conflicts.empty());
}

// Two processes that append back to back for ten seconds: the write lock
// changes hands between them instead of staying with whichever holds it, so
// both keep appending and neither waits out its busy timeout.
TEST_F(ConcurrentWritersTest, TwoProcessesAppendingBackToBackTakeTurns) {
  // Each child appends until ten seconds pass; an error, such as a busy timeout, exits with 11.
  const auto duration = std::chrono::seconds(10);
  ForkedWriters writers;
  for (const std::string prefix : {"a", "b"}) {
    writers.spawn([this, prefix, duration] {
      auto store = Store::open(file_, testing_support::vectors_configuration(), "r1");
      if (!store) return 10;
      const auto end = std::chrono::steady_clock::now() + duration;
      for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        const std::string id = prefix + "-" + std::to_string(i);
        auto executed = store->execute_with_receipt(observe(id, "ops-x", prefix, id));
        if (!executed) {
          std::fprintf(stderr, "%s: %s\n", id.c_str(), executed.error().text().c_str());
          return 11;
        }
      }
      return 0;
    });
  }
  EXPECT_EQ(writers.wait_all(), (std::vector<int>{0, 0}));

  // The subjects of the facts in the order they were committed.
  Store store = open_store(file_, "r1");
  // appends counts facts per subject; longest_run is the longest stretch of consecutive facts with
  // one subject, in export order.
  std::map<std::string, int> appends;
  std::size_t longest_run = 0;
  std::size_t run = 0;
  std::string previous;
  for (const Fact& fact : export_of(store).facts) {
    ++appends[fact.subject];
    // For subjects a, a, b the run goes 1, 2, 1 and longest_run becomes 2.
    run = fact.subject == previous ? run + 1 : 1;
    longest_run = std::max(longest_run, run);
    previous = fact.subject;
  }
  // Each writer must have at least a quarter of all appends: with 1000 in total, at least 250
  // each.
  const int total = appends["a"] + appends["b"];
  EXPECT_GE(appends["a"], total / 4) << appends["b"];
  EXPECT_GE(appends["b"], total / 4) << appends["a"];
  // Without turns the lock stays with one writer for dozens of appends in a row.
  EXPECT_LE(longest_run, 16u) << "of " << total;
}

// Both children race "op-1": one executes and exits 0, the other gets the replay and exits 1.
TEST_F(ConcurrentWritersTest, TheSameIdentifierRacedFromTwoProcessesExecutesOnce) {
  ForkedWriters writers;
  for (int child = 0; child < 2; ++child) {
    writers.spawn([this] {
      auto store = Store::open(file_, testing_support::vectors_configuration(), "r1");
      if (!store) return 10;
      auto executed = store->execute_with_receipt(observe("op-1", "ops-x", "disk", "ok"));
      if (!executed) return 11;
      return executed->replayed ? 1 : 0;
    });
  }
  std::vector<int> statuses = writers.wait_all();
  // Sorting removes the dependence on which child won; in either order the file holds one fact and
  // one receipt.
  std::ranges::sort(statuses);
  EXPECT_EQ(statuses, (std::vector<int>{0, 1}));
  EXPECT_EQ(row_count(file_, "facts"), 1);
  EXPECT_EQ(row_count(file_, "receipts"), 1);
}

}  // namespace
}  // namespace corvane_manager_ha_lab::durable
