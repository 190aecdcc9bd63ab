// Stores of a chosen size for the benchmarks: the group every benchmark
// store belongs to, the audit records the daemon writes for one exchange,
// a generator that fills a new store with an exchange audit trail and a
// fact history, and the on-disk cache that keeps every generated store for
// the next run.
//
// The generator writes in one immediate transaction exactly the rows the
// store's own operations would write: every audit record goes through the
// store's insert (`insert_audit`), every import and append through the
// store's request execution (`execute_transaction`), in the order a replica
// of a quiet group writes them (its exchanges, then its appends). Building
// the same store one store transaction at a time would verify the whole
// store before every row. Instead the result is proven once, by the store's
// whole-store verification, before it enters the cache.
//
// Plain functions and values; a cache directory is used by one process at a
// time.
#ifndef CORVANE_BENCH_BENCH_STORE_H
#define CORVANE_BENCH_BENCH_STORE_H

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "durable/audit_record.h"
#include "durable/store.h"

namespace corvane_bench {

namespace durable = corvane_manager_ha_lab::durable;

// Every benchmark store is the store of replica r1 of bench_configuration().
inline constexpr std::string_view LOCAL_REPLICA = "r1";
inline constexpr std::string_view LOCAL_SCOPE = "site/r1";

// The group: logical manager "bench", replicas r1, r2 and r3 on hosts h1 to
// h3, each owning the scope site/<replica>.
durable::Configuration bench_configuration();

struct StoreShape {
  std::uint64_t audit_rows = 0;
  std::uint64_t facts = 0;

  // "audit-<rows>-facts-<facts>".
  std::string name() const;
};

// One exchange attempt of the local replica with `peer` under the wire
// operation `wire_operation_id`, and the records the daemon writes for each
// of its phases when everything succeeds. The peer offers an unchanged
// history under the same wire operation every time, so every import after
// its first replays the first one's receipt.
struct ExchangeAttempt {
  std::string attempt_id;
  std::string nonce;
  std::string peer;
  std::string wire_operation_id;

  // The local replica pushes: its request prepared, then the exchange
  // completed with the receipt the peer's import left in the peer's store.
  durable::ExchangeAuditEvent outbound_prepared() const;
  durable::ExchangeAuditEvent outbound_completed(std::string_view logical_manager_id,
                                                 bool replayed) const;

  // The peer pushes: its request observed, the import decision as handed to
  // the store's import (without the receipt), then the signed reply prepared
  // and written, naming the receipt of `import`, the stored import record.
  durable::ExchangeAuditEvent inbound_observed() const;
  durable::ExchangeAuditEvent import_decision() const;
  durable::ExchangeAuditEvent reply_prepared(const durable::ExchangeAuditEvent& import) const;
  durable::ExchangeAuditEvent reply_written(const durable::ExchangeAuditEvent& import) const;
};

// A 64-digit hexadecimal token, standing for the random tokens the daemon
// draws for nonces and wire operations: the digest of `label` and `n`.
std::string bench_token(std::string_view label, std::uint64_t n);

// A new attempt of `store` with `peer`: a fresh nonce and attempt identity
// under `label` and `n`.
[[nodiscard]] std::expected<ExchangeAttempt, std::string> new_attempt(
    const durable::Store& store, std::string_view label, std::uint64_t n, std::string peer,
    std::string wire_operation_id);

// Creates the store at `path`, which must not exist, and fills it with
// `shape`: the trail of whole exchanges with r2 and r3 in turn (each an
// outbound attempt of 2 records and an inbound one of 4, the last attempt
// cut short at the requested count), then the appends. Fails unless the
// whole-store verification then finds exactly `shape`.
[[nodiscard]] std::expected<void, std::string> generate_store(const std::filesystem::path& path,
                                                              StoreShape shape);

// The cached store of `shape` under `cache_dir`, generated (and announced
// on standard error) on first use. A cached file exists only once its
// verification passed.
[[nodiscard]] std::expected<std::filesystem::path, std::string> cached_store(
    const std::filesystem::path& cache_dir, StoreShape shape);

// Copies the store file `from` (closed, so without a write-ahead log) to `to`.
[[nodiscard]] std::expected<void, std::string> copy_store(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);

// Sets the file's access and modification times to now, as `touch` or any
// writer outside the store does: the store can no longer tell that the file
// is as its own last commit left it.
[[nodiscard]] std::expected<void, std::string> touch(const std::filesystem::path& path);

}  // namespace corvane_bench

#endif
