// The replication worker: the one thread that pushes the local history to
// every configured peer in turn and books each attempt in the peer table.
//
// Peers are visited in configuration order, one exchange at a time. A peer
// is due again `interval_ms` after a success; each failure doubles its delay
// up to `max_backoff_ms`. An unchanged history is offered to a peer under
// the same operation identifier every time, so the peer's receipts make the
// repeats idempotent; any change of the exported snapshot gets a fresh one.
//
// `synchronize` runs on its own thread with its own copy of the
// configuration; the delay and offer maps are private to it. The peer-table
// lock is taken only for in-memory work, never across store or network
// work.
#ifndef CORVANE_MANAGERD_REPLICATION_H
#define CORVANE_MANAGERD_REPLICATION_H

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "import_result.h"
#include "lib/configuration.h"
#include "lib/error.h"
#include "lib/shared.h"

namespace corvane_manager_resident_lab {

// How long the worker sleeps after each pass over the peers.
inline constexpr std::chrono::milliseconds REPLICATION_PASS_SLEEP{10};

inline constexpr const char* UNKNOWN_PEER = "unknown peer";

// Each peer's current retry delay in milliseconds; absent until the peer's
// first recorded result.
using DelayMap = std::map<std::string, std::uint64_t>;

// The last snapshot offered to a peer (its SHA-256 in hexadecimal) and the
// operation identifier it was offered under.
struct Offer {
  std::string snapshot_sha256;
  std::string operation_id;

  friend bool operator==(const Offer&, const Offer&) = default;
};
using OfferMap = std::map<std::string, Offer>;

// The delay after one more failure: min(max_backoff_ms, 2 × delay_ms),
// the doubling saturating.
std::uint64_t backed_off(std::uint64_t delay_ms, std::uint64_t max_backoff_ms);

// Books a failure on this side, before or instead of an exchange: the
// snapshot's length when one was taken, the peer's delay doubled.
[[nodiscard]] std::expected<void, std::string> record_local_failure(
    std::uint64_t interval_ms, std::uint64_t max_backoff_ms, Shared& shared, DelayMap& delays,
    const std::string& peer_id, std::optional<std::uint64_t> local_history_len);

// Books the result of one exchange that pushed `local_history_len` facts:
// a success resets the peer's delay to the interval, any error doubles it.
[[nodiscard]] std::expected<void, std::string> book_exchange(
    std::uint64_t interval_ms, std::uint64_t max_backoff_ms, Shared& shared, DelayMap& delays,
    const std::string& peer_id, std::uint64_t local_history_len,
    const std::expected<corvane_manager_network_lab::ImportResult,
                        corvane_manager_network_lab::Error>& result);

// The operation identifier for offering the snapshot whose digest is
// `snapshot_sha256` to `peer_id`: the previous one while the snapshot is
// unchanged, otherwise a fresh random token, remembered for next time.
[[nodiscard]] std::expected<std::string, std::string> offer_operation_id(
    OfferMap& offers, const std::string& peer_id, const std::string& snapshot_sha256);

// Returns success when stopped by the stop flag, or the error that ended it.
[[nodiscard]] std::expected<void, std::string> synchronize(Configuration configuration,
                                                           std::shared_ptr<Shared> shared);

}  // namespace corvane_manager_resident_lab

#endif
