// The replication worker: the one thread that pushes to every configured
// peer, in turn, the facts the peer is not known to hold, and books each
// attempt in the peer table.
//
// Peers are visited in configuration order, one exchange at a time. A push
// carries the local facts the peer is not known to hold (peer_knowledge.h),
// as many as fit one frame; what remains goes in the next exchanges, one
// after another. A peer that lacks nothing is pushed again when the local
// history changes (an interval after its last attempt), when it pushed to
// this replica two intervals or more after its last confirmation (it may
// have restarted, and lost its store), and otherwise once per keepalive,
// an empty push that shows it alive. Each failure doubles its
// delay up to `max_backoff_ms`; a success resets it. A push retried after a
// failure is offered under the same operation identifier while it is
// unchanged, so the peer's receipts make the repeat idempotent; any other
// push gets a fresh one. A peer whose confirmed history is shorter than what
// it was known to hold plus what it was sent has lost facts: what it was
// known to hold is forgotten and it is brought up to date from the start.
//
// `synchronize` runs on its own thread with its own copy of the
// configuration; the delay, offer and progress maps are private to it. The
// peer-table and knowledge locks are taken only for in-memory work, never
// across store or network work.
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

// The last push offered to a peer and not yet confirmed (the SHA-256 of its
// snapshot in hexadecimal) and the operation identifier it was offered under.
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
// `snapshot_sha256` to `peer_id`: the previous unconfirmed offer's while the
// snapshot is unchanged, otherwise a fresh random token, remembered until
// the peer confirms it.
[[nodiscard]] std::expected<std::string, std::string> offer_operation_id(
    OfferMap& offers, const std::string& peer_id, const std::string& snapshot_sha256);

// What the worker knows of one peer's progress between its exchanges.
struct PeerProgress {
  // `Shared::history_changes` when a confirmed push left the peer lacking
  // nothing; absent while something may remain to send.
  std::optional<std::uint64_t> settled_at;
  std::optional<Clock::time_point> last_confirmed;  // of a push of ours
  std::optional<Clock::time_point> last_attempt;

  friend bool operator==(const PeerProgress&, const PeerProgress&) = default;
};
using ProgressMap = std::map<std::string, PeerProgress>;

// Two intervals, or half the keepalive when that is shorter.
std::chrono::milliseconds prompt_gap(std::uint64_t interval_ms, std::uint64_t keepalive_ms);

// Whether a peer is due for a push at `now`: once `scheduled` (the peer
// table's next attempt: at once while facts remain to send, the backoff
// after a failure, the keepalive once settled) is reached; and, once it is
// settled, when the local history has moved past `settled_at`, an interval
// after its last attempt; and when it pushed to this replica `prompt_gap`
// or more after its last confirmation of ours (it may have restarted, even
// with a fresh store). A peer's push that answers one of ours comes
// moments after our confirmation and prompts nothing, so two quiet
// replicas never keep each other busy.
bool is_due(const PeerProgress& progress, Clock::time_point now, Clock::time_point scheduled,
            std::uint64_t history_changes, std::optional<Clock::time_point> last_pushed_by_peer,
            std::uint64_t interval_ms, std::uint64_t keepalive_ms);

// Whether a confirmed import shows that the peer lost facts: it now holds
// fewer than the `held` it was known to hold plus the `sent` new to it. A
// replayed confirmation tells the length of an earlier import, so it shows
// nothing.
bool lost_facts(std::uint64_t held, std::uint64_t sent,
                const corvane_manager_network_lab::ImportResult& result);

// Returns success when stopped by the stop flag, or the error that ended it.
[[nodiscard]] std::expected<void, std::string> synchronize(Configuration configuration,
                                                           std::shared_ptr<Shared> shared);

}  // namespace corvane_manager_resident_lab

#endif
