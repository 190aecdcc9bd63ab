/*
 * Executes one request against a replica and writes what it changed through the caller's
 * connection. execute_transaction checks the operation ID, returns a stored receipt when that ID
 * already ran, and otherwise runs the request in memory, inserts the new facts in event_id order
 * and stores a receipt. ReplicaChange records which facts the run adds and restores the replica's
 * facts and producer sequence on every early return.
 */
#include "durable/execute.h"

#include <set>
#include <string_view>
#include <utility>

#include "digest.h"
#include "durable/canonical_json.h"
#include "durable/fact_table.h"
#include "durable/import.h"
#include "durable/load.h"
#include "durable/receipt_table.h"
#include "durable/service_check.h"
#include "durable/token.h"
#include "materialize.h"

namespace corvane_manager_ha_lab::durable {

namespace {

std::unexpected<DurableError> refused(RefusalReason reason) {
  return std::unexpected(DurableError::refused(reason));
}

// An operation identifier is a token (an Import's may also hold `/`), and it
// starts with "network:" exactly when it names an authenticated import.
[[nodiscard]] std::expected<void, DurableError> validate_operation_id(
    const Request& request, const std::string& operation_id, const ReceiptMetadata& context) {
  const bool import = std::holds_alternative<Request::Import>(request.value);
  // Import IDs may also contain '/', so is_token is told whether this request is an import.
  if (!is_token(operation_id, import)) return refused(RefusalReason::InvalidRequest);
  const bool network = is_network_operation_id(operation_id);
  // A network: ID needs an authenticated-import context and the reverse: a laboratory import named
  // network:x, or an authenticated import without the prefix, is InvalidRequest.
  if (network != (context.kind == ReceiptKind::AuthenticatedImport)) {
    return refused(RefusalReason::InvalidRequest);
  }
  return {};
}

Response::Inspection inspect(const Replica& local) {
  // history_len counts every fact held, while current facts, conflicts and blocked resources come
  // from the materialized view.
  View view = materialize(local.facts);
  return Response::Inspection{
      .history_len = local.facts.size(),
      .current = view.current_facts(),
      .conflicts = std::move(view.conflicts),
      .blocked_exclusive_resources = {view.blocked_exclusive_resources.begin(),
                                      view.blocked_exclusive_resources.end()}};
}

// Runs the request on the loaded replica; fact-model refusals become
// Refused(policy_violation) without their text.
[[nodiscard]] std::expected<Response, DurableError> run(const Configuration& configuration,
                                                        const Topology& topology, Replica& local,
                                                        const Request& request) {
  struct Visitor {
    const Configuration& configuration;
    const Topology& topology;
    Replica& local;

    [[nodiscard]] std::expected<Response, DurableError> operator()(
        const Request::Observe& observe) const {
      auto fact = local.observe(observe.scope, observe.subject, observe.exclusive_resource,
                                observe.active_claim, observe.value);
      if (!fact) return refused(RefusalReason::PolicyViolation);
      return Response{Response::Observed{std::move(*fact)}};
    }
    [[nodiscard]] std::expected<Response, DurableError> operator()(
        const Request::Import& import) const {
      auto imported = import_snapshot(topology, local, import.snapshot);
      // Import and service-check errors pass through unchanged, unlike observation refusals.
      if (!imported) return std::unexpected(imported.error());
      return Response{*imported};
    }
    [[nodiscard]] std::expected<Response, DurableError> operator()(const Request::Export&) const {
      return Response{Response::Snapshot{export_snapshot(configuration, local)}};
    }
    [[nodiscard]] std::expected<Response, DurableError> operator()(const Request::Inspect&) const {
      return Response{inspect(local)};
    }
    [[nodiscard]] std::expected<Response, DurableError> operator()(
        const Request::CheckService& check) const {
      auto answer = check_service(topology, local, check.snapshots, check.exclusive_service);
      if (!answer) return std::unexpected(answer.error());
      return Response{std::move(*answer)};
    }
  };
  return std::visit(Visitor{configuration, topology, local}, request.value);
}

// The facts one request adds to a replica, and the replica put back as it
// was unless the request is kept: facts are only ever added, and an
// observation spends a producer sequence even when it is refused.
class ReplicaChange {
 public:
  // Before `request` runs on `local`: notes the facts of an import that
  // `local` lacks.
  ReplicaChange(Replica& local, const Request& request)
      : local_(local), sequence_(local.next_producer_sequence) {
    // Only import facts missing from the replica are noted: with local facts {b} and a snapshot of
    // a, b and c, the set becomes {a, c}, so undoing the change cannot erase b.
    if (const auto* import = std::get_if<Request::Import>(&request.value)) {
      for (const Fact& fact : import->snapshot.facts) {
        if (!local.facts.contains(fact.event_id)) added_.insert(fact.event_id);
      }
    }
  }
  ReplicaChange(const ReplicaChange&) = delete;
  ReplicaChange& operator=(const ReplicaChange&) = delete;
  // Undoes the run unless keep was called: erases each noted fact and puts back the producer
  // sequence recorded at construction, even after an observation advanced it.
  ~ReplicaChange() {
    if (kept_) return;
    for (const std::string& id : added_) local_.facts.erase(id);
    local_.next_producer_sequence = sequence_;
  }

  // After the request ran: the fact an observation made.
  void observed(const Response& response) {
    // Called after a successful run, because the observed fact's ID is known only from the
    // response.
    if (const auto* observed = std::get_if<Response::Observed>(&response.value)) {
      added_.insert(observed->fact.event_id);
    }
  }
  const std::set<std::string>& added() const { return added_; }
  void keep() { kept_ = true; }

 private:
  Replica& local_;
  const std::uint64_t sequence_;
  std::set<std::string> added_;  // event_id order
  bool kept_ = false;
};

// Writes every fact the request added, in event_id order.
[[nodiscard]] std::expected<void, DurableError> persist_new_facts(Connection& connection,
                                                                  const Replica& local,
                                                                  const ReplicaChange& change) {
  for (const std::string& id : change.added()) {
    auto fact = local.facts.find(id);
    // An ID noted before the run that the import did not actually add is skipped rather than
    // treated as an error.
    if (fact == local.facts.end()) continue;
    if (auto inserted = insert_fact(connection, id, fact->second); !inserted) return inserted;
  }
  return {};
}

}  // namespace

ReceiptMetadata local_receipt_context(const Request& request) {
  // Laboratory imports record the snapshot's replica as source with no wire ID; every other
  // request gets default metadata.
  if (const auto* import = std::get_if<Request::Import>(&request.value)) {
    return ReceiptMetadata{.source_replica_id = import->snapshot.replica_id,
                           .wire_operation_id = std::nullopt,
                           .kind = ReceiptKind::LaboratoryImport};
  }
  return ReceiptMetadata{};
}

[[nodiscard]] std::expected<Executed, DurableError> execute_transaction(
    Connection& connection, const Configuration& configuration, const Topology& topology,
    const std::string& replica_id, const Request& request, const ReceiptMetadata& context) {
  // Loads the replica from the store and executes on that copy, which ends with this call.
  auto local = load(connection, topology, replica_id);
  if (!local) return std::unexpected(local.error());
  return execute_transaction(connection, configuration, topology, *local, request, context);
}

[[nodiscard]] std::expected<Executed, DurableError> execute_transaction(
    Connection& connection, const Configuration& configuration, const Topology& topology,
    Replica& local, const Request& request, const ReceiptMetadata& context) {
  // Serialized once and used both to match a replayed receipt and to store the new one.
  const std::string request_json = json(request);

  const std::string* operation = operation_id(request);
  if (operation != nullptr) {
    if (auto valid = validate_operation_id(request, *operation, context); !valid) {
      return std::unexpected(valid.error());
    }
    // A known operation ID returns its stored result before anything runs, so a repeat adds no
    // facts and spends no producer sequence.
    auto replayed = replay_receipt(connection, *operation, request_json, context);
    if (!replayed) return std::unexpected(replayed.error());
    if (*replayed) return std::move(**replayed);
  }

  // Must be built before run so it captures the producer sequence and the missing import facts as
  // they were.
  ReplicaChange change(local, request);
  auto response = run(configuration, topology, local, request);
  if (!response) return std::unexpected(response.error());
  change.observed(*response);
  // Facts are written before the receipt; if a write fails, the early return lets ReplicaChange
  // undo the in-memory changes.
  if (auto persisted = persist_new_facts(connection, local, change); !persisted) {
    return std::unexpected(persisted.error());
  }
  // Requests without an operation ID keep their changes but store no receipt.
  if (operation == nullptr) {
    change.keep();
    return Executed{.response = std::move(*response), .receipt = std::nullopt, .replayed = false};
  }
  auto receipt = store_receipt(connection, topology.logical_manager_id, *operation, context,
                               request_json, *response);
  if (!receipt) return std::unexpected(receipt.error());
  // keep is called only after the receipt is stored, so a failed receipt also rolls back the
  // in-memory replica.
  change.keep();
  return Executed{
      .response = std::move(*response), .receipt = std::move(*receipt), .replayed = false};
}

}  // namespace corvane_manager_ha_lab::durable
