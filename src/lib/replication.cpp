/*
 * Runs the replication worker. synchronize loops over the configured peers and asks is_due whether
 * each should be pushed now. attempt exports the local facts beyond the peer's known marks, keeps
 * those the peer is not known to hold and that fit one frame, and pushes them. Each result is
 * booked into the shared peer table (status, backoff delay, next_attempt) under its lock, and then
 * KnowledgeTable is updated. Delays, pending offers and per-peer progress belong to the worker
 * thread alone, and an unchanged snapshot reuses its operation ID.
 */
#include "lib/replication.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include "durable/request.h"
#include "json_record.h"
#include "lib/append_store.h"
#include "lib/node.h"
#include "lib/random_token.h"
#include "sha256.h"

namespace corvane_manager_resident_lab {

namespace {

namespace durable = corvane_manager_ha_lab::durable;
namespace net = corvane_manager_network_lab;

using Failure = std::unexpected<std::string>;

// The peer's delay, starting from the interval before its first result.
std::uint64_t& delay_of(DelayMap& delays, const std::string& peer_id, std::uint64_t interval_ms) {
  // try_emplace inserts the interval only when the peer has no delay yet. The returned reference
  // lets callers change the stored delay in place.
  return delays.try_emplace(peer_id, interval_ms).first->second;
}

Clock::time_point after(Clock::time_point now, std::uint64_t delay_ms) {
  return now + std::chrono::milliseconds(delay_ms);
}

std::uint64_t saturating_increment(std::uint64_t count) {
  // The count stops at the largest uint64_t value instead of wrapping to 0.
  return count == std::numeric_limits<std::uint64_t>::max() ? count : count + 1;
}

// The peer's row under the held lock, or UNKNOWN_PEER.
[[nodiscard]] std::expected<PeerEntry*, std::string> entry_of(const PeerTable::Guard& guard,
                                                              const std::string& peer_id) {
  auto found = guard.entries().find(peer_id);
  // A configured peer with no row in the table makes every caller return this error, which ends
  // the worker.
  if (found == guard.entries().end()) return Failure(UNKNOWN_PEER);
  return &found->second;
}

// When the peer is next due.
[[nodiscard]] std::expected<Clock::time_point, std::string> next_attempt(
    Shared& shared, const std::string& peer_id) {
  auto guard = shared.peers.lock();
  if (!guard) return Failure(guard.error());
  auto entry = entry_of(*guard, peer_id);
  if (!entry) return Failure(entry.error());
  return (*entry)->next_attempt;
}

// Sets when the peer is next due.
[[nodiscard]] std::expected<void, std::string> schedule(Shared& shared, const std::string& peer_id,
                                                        Clock::time_point when) {
  auto guard = shared.peers.lock();
  if (!guard) return Failure(guard.error());
  auto entry = entry_of(*guard, peer_id);
  if (!entry) return Failure(entry.error());
  (*entry)->next_attempt = when;
  return {};
}

// The local facts `peer_id` may lack (those beyond what it is known to
// hold up to each origin's mark) and the local history's length, with the
// store connection closed again at once.
std::optional<durable::Store::PartialExport> export_for(const Configuration& configuration,
                                                        const KnowledgeTable& knowledge,
                                                        const std::string& peer_id) {
  auto opened = store(configuration);
  if (!opened) return std::nullopt;
  // A peer with no marks yet gets every local fact exported.
  auto exported = opened->export_beyond(knowledge.marks(peer_id));
  if (!exported) return std::nullopt;
  return std::move(*exported);
}

// The worker's private state.
struct WorkerState {
  // Per peer: the current backoff delay in milliseconds.
  DelayMap delays;
  // Per peer: the digest and operation ID of the last push that was not confirmed.
  OfferMap offers;
  // Per peer: the last attempt, the last confirmation, and the change counter at which the peer
  // was last settled.
  ProgressMap progress;
};

// The next push to a peer: of the exported facts, those it is not known to
// hold, as many as fit one frame.
struct PlannedPush {
  durable::Snapshot snapshot;
  std::uint64_t held = 0;     // facts the peer was known to hold
  bool rest_remains = false;  // more facts than one frame carries
};

// Absent when not even one missing fact fits a frame: such a fact stops
// this peer's pushes at it, each one failing visibly, instead of leaving
// the peer silently behind.
std::optional<PlannedPush> plan_push(const net::Node& node, const KnowledgeTable& knowledge,
                                     const std::string& peer_id, durable::Snapshot local) {
  auto missing = knowledge.missing(peer_id, std::move(local.facts));
  // facts_within_frame gives how many leading facts fit one frame; if it fails, no push is
  // planned.
  auto fitting = node.facts_within_frame(peer_id, missing.facts);
  // With nothing missing, a count of 0 still plans an empty push, which keeps the exchange with
  // the peer alive.
  if (!fitting || (*fitting == 0 && !missing.facts.empty())) return std::nullopt;
  // Example: 10 missing facts of which 7 fit give a push of the first 7, with rest_remains set.
  const bool rest_remains = *fitting < missing.facts.size();
  missing.facts.resize(*fitting);
  return PlannedPush{durable::Snapshot{std::move(local.configuration), std::move(local.replica_id),
                                       std::move(missing.facts)},
                     missing.held, rest_remains};
}

// One push to a due peer, booked whatever its end. Only a booking failure or
// missing randomness is returned: both end the worker.
[[nodiscard]] std::expected<void, std::string> attempt(const Configuration& configuration,
                                                       Shared& shared, WorkerState& state,
                                                       const std::string& peer_id) {
  const std::uint64_t interval = configuration.interval_ms;
  const std::uint64_t max_backoff = configuration.max_backoff_ms;
  // Read before the export: a change that lands during this attempt leaves
  // the peer due again.
  const std::uint64_t changes = shared.history_changes.load();
  PeerProgress& progress = state.progress[peer_id];
  // Set before the export, so a failed attempt also holds back the next change-driven attempt for
  // one interval in is_due.
  progress.last_attempt = Clock::now();
  auto exported = export_for(configuration, shared.knowledge, peer_id);
  if (!exported) {
    return record_local_failure(interval, max_backoff, shared, state.delays, peer_id, std::nullopt);
  }
  const std::uint64_t local_len = exported->history_len;
  std::expected<net::ImportResult, net::Error> result;
  std::vector<corvane_manager_ha_lab::Fact> sent;
  std::uint64_t held = 0;
  bool rest_remains = false;
  {
    // A node of its own for this exchange, released before the booking.
    auto node = configuration.network.open();
    // A node that cannot be opened is booked the same way as a plan that cannot be made.
    auto planned = node ? plan_push(*node, shared.knowledge, peer_id, std::move(exported->snapshot))
                        : std::nullopt;
    if (!planned) {
      // Unlike an export failure, the local history length is known here and is recorded in the
      // status.
      return record_local_failure(interval, max_backoff, shared, state.delays, peer_id, local_len);
    }
    // Copied before the snapshot is moved into push_to, because the knowledge update after booking
    // needs the facts that were sent.
    sent = planned->snapshot.facts;
    held = planned->held;
    rest_remains = planned->rest_remains;
    const std::string digest =
        net::sha256(corvane_manager_ha_lab::json::to_json(planned->snapshot));
    // The digest of the snapshot's JSON selects the operation ID, so a retry with identical
    // content repeats the same operation.
    auto operation_id = offer_operation_id(state.offers, peer_id, digest);
    if (!operation_id) return Failure(operation_id.error());
    auto nonce = random_token();
    if (!nonce) return Failure(nonce.error());
    result = node->push_to(peer_id, *operation_id, *nonce, std::move(planned->snapshot));
  }
  // Every exchange is booked before anything else happens. A failed push returns the booking's own
  // result, so an ordinary exchange failure does not end the worker.
  if (auto booked =
          book_exchange(interval, max_backoff, shared, state.delays, peer_id, local_len, result);
      !booked || !result) {
    return booked;
  }
  const Clock::time_point now = Clock::now();
  // The confirmed offer is dropped, so the next push gets a fresh operation ID even if its digest
  // matches.
  state.offers.erase(peer_id);
  progress.last_confirmed = now;
  // If the peer's history is shorter than what it held plus what was sent, its knowledge is
  // cleared and the peer is due at once, for a full export.
  if (lost_facts(held, sent.size(), *result)) {
    shared.knowledge.forget(peer_id);
    progress.settled_at.reset();
    return schedule(shared, peer_id, now);
  }
  shared.knowledge.learn(peer_id, sent);
  // Facts that did not fit the frame are sent at once, and the peer is not settled until they are.
  if (rest_remains) {
    progress.settled_at.reset();
    return schedule(shared, peer_id, now);
  }
  // Stores the change counter read before the export, so any change since then makes is_due true
  // again.
  progress.settled_at = changes;
  return schedule(shared, peer_id, after(now, configuration.keepalive()));
}

}  // namespace

// Example: with max 30000, the delay 16000 becomes 30000, since its doubling to 32000 is capped.
// The doubling saturates instead of overflowing, and a cap below the current delay lowers the
// delay to the cap.
std::uint64_t backed_off(std::uint64_t delay_ms, std::uint64_t max_backoff_ms) {
  const std::uint64_t doubled = delay_ms > std::numeric_limits<std::uint64_t>::max() / 2
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : 2 * delay_ms;
  return std::min(max_backoff_ms, doubled);
}

[[nodiscard]] std::expected<void, std::string> record_local_failure(
    std::uint64_t interval_ms, std::uint64_t max_backoff_ms, Shared& shared, DelayMap& delays,
    const std::string& peer_id, std::optional<std::uint64_t> local_history_len) {
  auto guard = shared.peers.lock();
  if (!guard) return Failure(guard.error());
  auto entry = entry_of(*guard, peer_id);
  if (!entry) return Failure(entry.error());
  PeerStatus& status = (*entry)->status;
  // Left empty when the export itself failed and the local length was never learned.
  status.local_history_len_at_attempt = local_history_len;
  status.history_count_delta.reset();
  status.failures = saturating_increment(status.failures);
  status.outcome = PeerOutcome::LocalExchangeFailure;
  // A peer's first failure starts from the interval, so with an interval of 1000 the delay becomes
  // 2000.
  std::uint64_t& delay = delay_of(delays, peer_id, interval_ms);
  delay = backed_off(delay, max_backoff_ms);
  (*entry)->next_attempt = after(Clock::now(), delay);
  return {};
}

[[nodiscard]] std::expected<void, std::string> book_exchange(
    std::uint64_t interval_ms, std::uint64_t max_backoff_ms, Shared& shared, DelayMap& delays,
    const std::string& peer_id, std::uint64_t local_history_len,
    const std::expected<net::ImportResult, net::Error>& result) {
  auto guard = shared.peers.lock();
  if (!guard) return Failure(guard.error());
  auto entry = entry_of(*guard, peer_id);
  if (!entry) return Failure(entry.error());
  const Clock::time_point now = Clock::now();
  PeerStatus& status = (*entry)->status;
  status.local_history_len_at_attempt = local_history_len;
  std::uint64_t& delay = delay_of(delays, peer_id, interval_ms);
  if (result) {
    status.authenticated_successes = saturating_increment(status.authenticated_successes);
    status.acknowledged_history_len = result->history_len;
    // Int128 holds any difference of two uint64_t lengths. For example, a peer at 5 with a local
    // length of 8 gives -3.
    status.history_count_delta = Int128(result->history_len) - Int128(local_history_len);
    status.outcome = PeerOutcome::AuthenticatedImportReceipt;
    (*entry)->last_success = now;
    // Success resets the delay to the interval. attempt later overrides this next_attempt through
    // schedule.
    delay = interval_ms;
  } else {
    status.history_count_delta.reset();
    status.failures = saturating_increment(status.failures);
    status.outcome = failure_outcome(result.error().source);
    delay = backed_off(delay, max_backoff_ms);
  }
  (*entry)->next_attempt = after(now, delay);
  return {};
}

[[nodiscard]] std::expected<std::string, std::string> offer_operation_id(
    OfferMap& offers, const std::string& peer_id, const std::string& snapshot_sha256) {
  auto found = offers.find(peer_id);
  // The same peer and the same digest return the stored ID unchanged.
  if (found != offers.end() && found->second.snapshot_sha256 == snapshot_sha256) {
    return found->second.operation_id;
  }
  auto token = random_token();
  if (!token) return Failure(token.error());
  // Any earlier offer for the peer is replaced by the new digest and its fresh token.
  offers.insert_or_assign(peer_id, Offer{snapshot_sha256, *token});
  return *token;
}

std::chrono::milliseconds prompt_gap(std::uint64_t interval_ms, std::uint64_t keepalive_ms) {
  // Example: interval 1000 and keepalive 10000 give min(2000, 5000) = 2000 ms.
  return std::chrono::milliseconds(std::min(2 * interval_ms, keepalive_ms / 2));
}

bool is_due(const PeerProgress& progress, Clock::time_point now, Clock::time_point scheduled,
            std::uint64_t history_changes, std::optional<Clock::time_point> last_pushed_by_peer,
            std::uint64_t interval_ms, std::uint64_t keepalive_ms) {
  // Reaching the scheduled time makes a peer due in every case.
  if (now >= scheduled) return true;
  // A peer with facts still to receive, or one that failed, keeps to its
  // schedule: at once, or after its backoff.
  if (!progress.settled_at) return false;
  // A settled peer is due early when its last push to this replica came at least prompt_gap after
  // this replica's last confirmed push to it.
  if (last_pushed_by_peer && progress.last_confirmed &&
      *last_pushed_by_peer >= *progress.last_confirmed + prompt_gap(interval_ms, keepalive_ms)) {
    return true;
  }
  // Otherwise a settled peer is due when the history has changed since it settled, but at most
  // once per interval after the last attempt.
  return history_changes != *progress.settled_at &&
         (!progress.last_attempt || now >= after(*progress.last_attempt, interval_ms));
}

bool lost_facts(std::uint64_t held, std::uint64_t sent, const net::ImportResult& result) {
  // Example: held 5 and sent 3 expect at least 8, so a reported length of 6 means lost facts. A
  // replayed result is never treated as a loss.
  return !result.replayed && result.history_len < held + sent;
}

[[nodiscard]] std::expected<void, std::string> synchronize(Configuration configuration,
                                                           std::shared_ptr<Shared> shared) {
  const auto& peers = configuration.network.peers;
  WorkerState state;
  for (;;) {
    for (const auto& peer : peers) {
      // The stop flag is checked before each peer, so a stop takes effect within at most one
      // attempt.
      if (shared->stop.load()) return {};
      auto scheduled = next_attempt(*shared, peer.replica_id);
      if (!scheduled) return Failure(scheduled.error());
      if (!is_due(state.progress[peer.replica_id], Clock::now(), *scheduled,
                  shared->history_changes.load(), shared->knowledge.last_pushed(peer.replica_id),
                  configuration.interval_ms, configuration.keepalive())) {
        continue;
      }
      // Only errors from attempt end the worker; failed exchanges are booked and the loop goes on.
      if (auto ok = attempt(configuration, *shared, state, peer.replica_id); !ok) return ok;
    }
    if (shared->stop.load()) return {};
    // Sleeps between passes, so an idle worker does not spin through the peer list.
    std::this_thread::sleep_for(REPLICATION_PASS_SLEEP);
  }
}

}  // namespace corvane_manager_resident_lab
