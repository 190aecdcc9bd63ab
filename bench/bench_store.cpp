/*
 * Builds, verifies and caches benchmark stores of a given shape: an audit trail of generated peer
 * exchanges plus local appended facts. cached_store returns an existing versioned file, or has
 * generate_store create a partial file, write every row through a private read-write connection
 * inside one immediate transaction (fill and Generator), check it with the store's own
 * verification (prove), and only then rename it into place. Generator keeps a written/target count
 * so the trail stops at exactly the requested row count, even partway through an exchange. The
 * ExchangeAttempt methods build each phase's audit event from the attempt's nonce and wire
 * operation, so every digest in a generated trail comes from those two strings.
 */
#include "bench_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "audit_event.h"
#include "digest.h"
#include "durable/audit_store.h"
#include "durable/execute.h"
#include "durable/import.h"
#include "durable/load.h"
#include "durable/receipt.h"
#include "durable/transaction.h"
#include "durable/verify.h"
#include "os_error.h"

namespace corvane_bench {

namespace {

namespace network = corvane_manager_network_lab;
using durable::AuditDirection;
using durable::AuditOutcome;
using durable::AuditPhase;
using durable::ExchangeAuditEvent;
using network::FrameEvidence;

// Bumped whenever the generator writes other stores, so that stale cached
// stores are never used.
constexpr std::string_view GENERATOR_VERSION = "v1";

// The sizes of the frames an exchange of empty histories moves: the
// snapshot request and the signed import reply.
constexpr std::uint64_t REQUEST_BODY_BYTES = 612;
constexpr std::uint64_t REPLY_BODY_BYTES = 498;
// Added to a body's size to give the size of a frame moved whole: the 612-byte request becomes a
// 616-byte frame.
constexpr std::uint64_t FRAME_PREFIX_BYTES = 4;

// Every failing step returns this, so an error text names the step and then the store's own
// reason.
std::unexpected<std::string> failed(std::string_view what, const durable::DurableError& error) {
  return std::unexpected(std::string(what) + ": " + error.text());
}

// The evidence of a frame of `body_bytes` moved whole.
FrameEvidence whole_frame(std::uint64_t body_bytes, std::string sha256) {
  // The first value counts the prefix; outbound_prepared passes 0 there instead, for a request
  // whose frame is only prepared.
  return FrameEvidence{body_bytes + FRAME_PREFIX_BYTES, body_bytes, std::move(sha256)};
}

// Request and reply digests differ only by their prefix, so one attempt yields the same pair each
// time it is generated.
std::string request_digest(const ExchangeAttempt& a) {
  return durable::digest("request:" + a.wire_operation_id + ":" + a.nonce);
}

std::string reply_digest(const ExchangeAttempt& a) {
  return durable::digest("reply:" + a.wire_operation_id + ":" + a.nonce);
}

// The attempt's peer fills two arguments of audit_event; phase and outcome come from the caller.
ExchangeAuditEvent event_of(const ExchangeAttempt& a, AuditPhase phase, AuditOutcome outcome) {
  return network::audit_event(a.attempt_id, a.nonce, phase, a.peer, a.peer, a.wire_operation_id,
                              outcome);
}

// `event` naming the local receipt of the stored import record `import`.
ExchangeAuditEvent with_receipt(ExchangeAuditEvent event, const ExchangeAuditEvent& import) {
  // Only the receipt identity, its digest and the replayed flag are taken from the import record;
  // `event` keeps its own phase, outcome and evidence.
  event.local_receipt_operation_id = import.local_receipt_operation_id;
  event.local_receipt_sha256 = import.local_receipt_sha256;
  event.replayed = import.replayed;
  return event;
}

// Writes the generated rows inside one open immediate transaction on the
// store's connection.
class Generator {
 public:
  // `local` is the replica loaded from the store; write_facts passes it to each execution and
  // ingests each new fact into it.
  Generator(durable::Store& store, durable::Connection& connection,
            corvane_manager_ha_lab::Replica local)
      : store_(store), connection_(connection), local_(std::move(local)) {}

  // Whole exchanges with r2 and r3 in turn until `rows` records are written.
  [[nodiscard]] std::expected<void, std::string> write_trail(std::uint64_t rows);
  // `count` appends of the local replica.
  [[nodiscard]] std::expected<void, std::string> write_facts(std::uint64_t count);

 private:
  // Exact equality works because record never lets written_ pass target_; target_ is 0 until
  // write_trail sets it.
  bool done() const { return written_ == target_; }
  // Stores one record of the current attempt; nothing once the target is met.
  [[nodiscard]] std::expected<void, std::string> record(const ExchangeAuditEvent& event,
                                                        bool import = false);
  [[nodiscard]] std::expected<void, std::string> outbound(const std::string& peer);
  [[nodiscard]] std::expected<void, std::string> inbound(const std::string& peer);
  // The import of the peer's empty history, as the store's authenticated
  // import executes it; the stored import record.
  [[nodiscard]] std::expected<ExchangeAuditEvent, std::string> import(
      const ExchangeAttempt& attempt);

  durable::Store& store_;
  durable::Connection& connection_;  // the generator's own, on the store's file
  corvane_manager_ha_lab::Replica local_;
  std::uint64_t written_ = 0;
  std::uint64_t target_ = 0;
  std::uint64_t attempts_ = 0;
  std::uint64_t pushes_ = 0;  // outbound exchanges completed so far
};

std::expected<void, std::string> Generator::record(const ExchangeAuditEvent& event, bool import) {
  // Records past the target are skipped without error, which cuts a trail exactly at `rows` even
  // in the middle of an exchange.
  if (done()) return {};
  auto evidence =
      durable::insert_audit(connection_, store_.topology(), store_.replica_id(), event, import);
  if (!evidence) return failed("generated audit record refused", evidence.error());
  ++written_;
  return {};
}

std::expected<void, std::string> Generator::outbound(const std::string& peer) {
  // The local history is unchanged, so every push to a peer offers it
  // under the same wire operation and the peer replays its receipt.
  auto attempt = new_attempt(store_, "generated", ++attempts_, peer,
                             bench_token("offer-to", peer == "r2" ? 2 : 3));
  if (!attempt) return std::unexpected(attempt.error());
  if (auto ok = record(attempt->outbound_prepared()); !ok) return ok;
  // pushes_ is 0 and 1 for the first pushes, to r2 and then r3, so those two are fresh; every
  // later push is written as replayed.
  const bool replayed = pushes_++ >= 2;
  return record(attempt->outbound_completed(store_.topology().logical_manager_id, replayed));
}

std::expected<ExchangeAuditEvent, std::string> Generator::import(const ExchangeAttempt& attempt) {
  // The decision event is checked against an empty snapshot of the peer's history before any
  // request is built.
  const ExchangeAuditEvent decision = attempt.import_decision();
  const durable::Snapshot snapshot{
      .configuration = store_.configuration(), .replica_id = attempt.peer, .facts = {}};
  if (auto ok = durable::check_import_event(attempt.wire_operation_id, snapshot, decision); !ok) {
    return failed("generated import refused", ok.error());
  }
  auto request =
      durable::authenticated_import(store_.topology(), attempt.wire_operation_id, snapshot);
  if (!request) return failed("generated import refused", request.error());
  // The receipt identity of the built import request, needed to prevalidate the import record.
  const auto& receipt_id = std::get<durable::Request::Import>(request->request.value).operation_id;
  // The audit record is prevalidated before the import executes, so a record the store would
  // refuse stops generation before the import is applied.
  if (auto ok = durable::prevalidate_authenticated_import_audit(
          connection_, store_.topology(), store_.replica_id(), decision, receipt_id);
      !ok) {
    return failed("generated import record refused", ok.error());
  }
  auto executed =
      durable::execute_transaction(connection_, store_.configuration(), store_.topology(), local_,
                                   request->request, request->context);
  if (!executed) return failed("generated import failed", executed.error());
  // Without a receipt the import record has no receipt identity or digest to carry.
  if (!executed->receipt) return std::unexpected(std::string("generated import left no receipt"));
  ExchangeAuditEvent completed = decision;
  completed.local_receipt_operation_id = executed->receipt->operation_id;
  completed.local_receipt_sha256 = executed->receipt->sha256;
  completed.replayed = executed->replayed;
  if (auto ok = record(completed, true); !ok) return std::unexpected(ok.error());
  return completed;
}

std::expected<void, std::string> Generator::inbound(const std::string& peer) {
  auto attempt = new_attempt(store_, "generated", ++attempts_, peer,
                             bench_token("offer-from", peer == "r2" ? 2 : 3));
  if (!attempt) return std::unexpected(attempt.error());
  // Stopping once the observed record meets the target means an import never runs without its own
  // record being written.
  if (auto ok = record(attempt->inbound_observed()); !ok || done()) return ok;
  auto imported = import(*attempt);
  if (!imported) return std::unexpected(imported.error());
  if (auto ok = record(attempt->reply_prepared(*imported)); !ok) return ok;
  return record(attempt->reply_written(*imported));
}

std::expected<void, std::string> Generator::write_trail(std::uint64_t rows) {
  // Each peer's turn writes up to six rows: two outbound and four inbound (observed, import, reply
  // prepared, reply written). Twelve per round, so for rows=1000, 83 rounds give 996. Round 84
  // reaches 1000 with r2's import record, and every later record is skipped. With rows=0 the loop
  // never runs.
  target_ = rows;
  while (!done()) {
    for (const std::string peer : {"r2", "r3"}) {
      if (auto ok = outbound(peer); !ok) return ok;
      if (auto ok = inbound(peer); !ok) return ok;
    }
  }
  return {};
}

// Subjects cycle through 64 names (i % 64), while operation ids and values are unique per fact.
std::expected<void, std::string> Generator::write_facts(std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    // What the daemon asks of its store for one append on the control socket.
    const durable::Request request{
        durable::Request::Observe{.operation_id = "append-" + std::to_string(i),
                                  .scope = std::string(LOCAL_SCOPE),
                                  .subject = "subject-" + std::to_string(i % 64),
                                  .exclusive_resource = std::nullopt,
                                  .active_claim = false,
                                  .value = "value-" + std::to_string(i)}};
    auto executed =
        durable::execute_transaction(connection_, store_.configuration(), store_.topology(), local_,
                                     request, durable::local_receipt_context(request));
    if (!executed) return failed("generated append failed", executed.error());
    // The daemon's append path expects an Observed response; std::get throws on any other
    // alternative.
    const auto& observed = std::get<durable::Response::Observed>(executed->response.value);
    if (auto ingested = local_.ingest(observed.fact); !ingested) {
      return std::unexpected("generated fact refused: " + ingested.error());
    }
  }
  return {};
}

[[nodiscard]] std::expected<void, std::string> fill(durable::Store& store,
                                                    durable::Connection& connection,
                                                    StoreShape shape) {
  // Both the trail and the facts are written in this one immediate transaction, and commit is
  // reached only after both succeed.
  auto transaction = durable::Transaction::begin(connection, durable::TransactionMode::Immediate);
  if (!transaction) return failed("cannot begin", transaction.error());
  // The local replica is loaded inside the transaction, before any generated row.
  auto local = durable::load(connection, store.topology(), store.replica_id());
  if (!local) return failed("cannot load", local.error());
  Generator generator(store, connection, std::move(*local));
  if (auto ok = generator.write_trail(shape.audit_rows); !ok) return ok;
  if (auto ok = generator.write_facts(shape.facts); !ok) return ok;
  if (auto committed = transaction->commit(); !committed)
    return failed("cannot commit", committed.error());
  return {};
}

// The store's own whole-store verification, and the sizes it found.
[[nodiscard]] std::expected<void, std::string> prove(durable::Store& store,
                                                     durable::Connection& connection,
                                                     StoreShape shape) {
  // A deferred transaction is enough for a read-only verification.
  auto transaction = durable::Transaction::begin(connection, durable::TransactionMode::Deferred);
  if (!transaction) return failed("cannot begin", transaction.error());
  auto verified = durable::verify_all(connection, store.topology(), store.replica_id());
  if (!verified) return failed("generated store fails verification", verified.error());
  // The counts must match the shape exactly; the row cap in Generator is what makes the audit
  // count exact.
  if (verified->audits.size() != shape.audit_rows || verified->local.facts.size() != shape.facts) {
    return std::unexpected("generated store holds " + std::to_string(verified->audits.size()) +
                           " audit rows and " + std::to_string(verified->local.facts.size()) +
                           " facts");
  }
  return {};
}

}  // namespace

// Three replicas with one grant each. append_latency writes this same configuration into the
// daemon's configuration file, so copied stores match the daemon.
durable::Configuration bench_configuration() {
  return durable::Configuration{
      .logical_manager_id = "bench",
      .replicas = {{"r1", "h1"}, {"r2", "h2"}, {"r3", "h3"}},
      .grants = {{"site/r1", "r1"}, {"site/r2", "r2"}, {"site/r3", "r3"}}};
}

// For example audit-1000-facts-0; cached_store builds its file name from it.
std::string StoreShape::name() const {
  return "audit-" + std::to_string(audit_rows) + "-facts-" + std::to_string(facts);
}

// Prepared but not yet moved: request evidence with zero whole-frame bytes and an incomplete
// outcome.
ExchangeAuditEvent ExchangeAttempt::outbound_prepared() const {
  return network::apply_request_evidence(
      event_of(*this, AuditPhase::OutboundRequestPrepared, AuditOutcome::Incomplete),
      FrameEvidence{0, REQUEST_BODY_BYTES, request_digest(*this)});
}

ExchangeAuditEvent ExchangeAttempt::outbound_completed(std::string_view logical_manager_id,
                                                       bool replayed) const {
  // A completed push carries both frames moved whole: request 616 and reply 502 bytes with their
  // prefixes.
  ExchangeAuditEvent event =
      event_of(*this, AuditPhase::OutboundExchangeCompleted, AuditOutcome::Accepted);
  event = network::apply_request_evidence(std::move(event),
                                          whole_frame(REQUEST_BODY_BYTES, request_digest(*this)));
  event = network::apply_reply_evidence(std::move(event),
                                        whole_frame(REPLY_BODY_BYTES, reply_digest(*this)));
  // The identity is derived from this replica and the wire operation;
  // the digest is the peer's to compute and is never checked here.
  auto receipt = durable::authenticated_import_receipt_id_parts(logical_manager_id, LOCAL_REPLICA,
                                                                wire_operation_id);
  event.remote_receipt_operation_id = std::move(receipt);
  event.remote_receipt_sha256 = durable::digest("receipt:" + wire_operation_id);
  event.replayed = replayed;
  return event;
}

// The peer's request seen whole, with the same digest the request of an attempt always gets.
ExchangeAuditEvent ExchangeAttempt::inbound_observed() const {
  return network::apply_request_evidence(
      event_of(*this, AuditPhase::InboundRequestObserved, AuditOutcome::Accepted),
      whole_frame(REQUEST_BODY_BYTES, request_digest(*this)));
}

// Carries no evidence or receipt; Generator::import adds the receipt from the executed import.
ExchangeAuditEvent ExchangeAttempt::import_decision() const {
  return event_of(*this, AuditPhase::InboundImportCommitted, AuditOutcome::Accepted);
}

ExchangeAuditEvent ExchangeAttempt::reply_prepared(const ExchangeAuditEvent& import) const {
  ExchangeAuditEvent event = with_receipt(
      event_of(*this, AuditPhase::InboundReplyPrepared, AuditOutcome::Incomplete), import);
  // The reply's size and digest are announced here, while its frame evidence is added only by
  // reply_written.
  event.reply_announced_body_bytes = REPLY_BODY_BYTES;
  event.reply_sha256 = reply_digest(*this);
  return event;
}

ExchangeAuditEvent ExchangeAttempt::reply_written(const ExchangeAuditEvent& import) const {
  return network::apply_reply_evidence(
      with_receipt(event_of(*this, AuditPhase::InboundReplyWriteObserved, AuditOutcome::Accepted),
                   import),
      whole_frame(REPLY_BODY_BYTES, reply_digest(*this)));
}

// Derived from the label and the number only, so a label and number give the same token in every
// generation.
std::string bench_token(std::string_view label, std::uint64_t n) {
  return durable::digest(std::string(label) + ":" + std::to_string(n));
}

[[nodiscard]] std::expected<ExchangeAttempt, std::string> new_attempt(
    const durable::Store& store, std::string_view label, std::uint64_t n, std::string peer,
    std::string wire_operation_id) {
  // The nonce follows the attempt number, while the attempt identity is the store's to assign from
  // it.
  std::string nonce = bench_token(std::string(label) + "-nonce", n);
  auto attempt_id = store.new_attempt_id(nonce);
  if (!attempt_id) return failed("no attempt identity", attempt_id.error());
  return ExchangeAttempt{.attempt_id = std::move(*attempt_id),
                         .nonce = std::move(nonce),
                         .peer = std::move(peer),
                         .wire_operation_id = std::move(wire_operation_id)};
}

[[nodiscard]] std::expected<void, std::string> generate_store(const std::filesystem::path& path,
                                                              StoreShape shape) {
  // Opening this path creates the store with the bench configuration as LOCAL_REPLICA.
  auto store = durable::Store::open(path, bench_configuration(), std::string(LOCAL_REPLICA));
  if (!store) return failed("cannot create " + path.string(), store.error());
  // The generator writes through a connection of its own: the store hands
  // out none.
  auto connection = durable::Connection::open(path, durable::OpenMode::ReadWrite);
  if (!connection) return failed("cannot connect to " + path.string(), connection.error());
  // The private connection waits up to the store's busy timeout for the write lock.
  if (auto busy = connection->set_busy_timeout(durable::STORE_BUSY_TIMEOUT); !busy) {
    return failed("cannot wait for the write lock", busy.error());
  }
  // A store that fills but fails proof is not returned as generated.
  if (auto filled = fill(*store, *connection, shape); !filled) return filled;
  return prove(*store, *connection, shape);
}

[[nodiscard]] std::expected<std::filesystem::path, std::string> cached_store(
    const std::filesystem::path& cache_dir, StoreShape shape) {
  // For example v1-audit-1000-facts-0.sqlite3. Any file that exists under this name is returned
  // without being checked again.
  const auto file = cache_dir / (std::string(GENERATOR_VERSION) + "-" + shape.name() + ".sqlite3");
  std::error_code error;
  if (std::filesystem::exists(file, error)) return file;
  std::filesystem::create_directories(cache_dir, error);
  if (error) return std::unexpected(cache_dir.string() + ": " + error.message());

  auto partial = file;
  partial += ".partial";
  // Clears leftovers of an earlier generation: the partial file and its -wal and -shm companions.
  // A missing file is not an error here.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(partial.string() + suffix, error);
  }
  std::fprintf(stderr, "generating %s (once; kept under %s)\n", shape.name().c_str(),
               cache_dir.c_str());
  const auto start = std::chrono::steady_clock::now();
  if (auto generated = generate_store(partial, shape); !generated) {
    return std::unexpected(generated.error());
  }
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "generated and verified %s in %.1f s\n", shape.name().c_str(), seconds);
  // The rename happens only after fill and proof succeed, so a failed run leaves just the .partial
  // file, which the next run removes.
  std::filesystem::rename(partial, file, error);
  if (error) return std::unexpected(file.string() + ": " + error.message());
  return file;
}

[[nodiscard]] std::expected<void, std::string> copy_store(const std::filesystem::path& from,
                                                          const std::filesystem::path& to) {
  std::error_code error;
  // Any file already at `to` is replaced.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return std::unexpected(to.string() + ": " + error.message());
  return {};
}

[[nodiscard]] std::expected<void, std::string> touch(const std::filesystem::path& path) {
  // Null times set both the access and modification times to now.
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) {
    return std::unexpected(path.string() + ": " + durable::os_error_text(errno));
  }
  return {};
}

}  // namespace corvane_bench
