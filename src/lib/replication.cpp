#include "lib/replication.h"

#include <limits>
#include <thread>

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
  return delays.try_emplace(peer_id, interval_ms).first->second;
}

Clock::time_point after(Clock::time_point now, std::uint64_t delay_ms) {
  return now + std::chrono::milliseconds(delay_ms);
}

std::uint64_t saturating_increment(std::uint64_t count) {
  return count == std::numeric_limits<std::uint64_t>::max() ? count : count + 1;
}

// The peer's row under the held lock, or UNKNOWN_PEER.
[[nodiscard]] std::expected<PeerEntry*, std::string> entry_of(const PeerTable::Guard& guard,
                                                              const std::string& peer_id) {
  auto found = guard.entries().find(peer_id);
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

// The local snapshot, with the store connection closed again at once.
std::optional<durable::Snapshot> export_local(const Configuration& configuration) {
  auto opened = store(configuration);
  if (!opened) return std::nullopt;
  auto exported = opened->execute(durable::Request{durable::Request::Export{}});
  if (!exported) return std::nullopt;
  auto* snapshot = std::get_if<durable::Response::Snapshot>(&exported->value);
  if (snapshot == nullptr) return std::nullopt;
  return std::move(snapshot->snapshot);
}

// One attempt with a due peer, booked whatever its end. Only a booking
// failure or missing randomness is returned: both end the worker.
[[nodiscard]] std::expected<void, std::string> attempt(const Configuration& configuration,
                                                       Shared& shared, DelayMap& delays,
                                                       OfferMap& offers,
                                                       const std::string& peer_id) {
  const std::uint64_t interval = configuration.interval_ms;
  const std::uint64_t max_backoff = configuration.max_backoff_ms;
  auto snapshot = export_local(configuration);
  if (!snapshot) {
    return record_local_failure(interval, max_backoff, shared, delays, peer_id, std::nullopt);
  }
  const std::uint64_t local_len = snapshot->facts.size();
  const std::string digest = net::sha256(corvane_manager_ha_lab::json::to_json(*snapshot));
  auto operation_id = offer_operation_id(offers, peer_id, digest);
  if (!operation_id) return Failure(operation_id.error());
  std::expected<net::ImportResult, net::Error> result;
  {
    // A node of its own for this exchange, released before the booking.
    auto node = configuration.network.open();
    if (!node) {
      return record_local_failure(interval, max_backoff, shared, delays, peer_id, local_len);
    }
    auto nonce = random_token();
    if (!nonce) return Failure(nonce.error());
    result = node->sync_to(peer_id, *operation_id, *nonce);
  }
  return book_exchange(interval, max_backoff, shared, delays, peer_id, local_len, result);
}

}  // namespace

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
  status.local_history_len_at_attempt = local_history_len;
  status.history_count_delta.reset();
  status.failures = saturating_increment(status.failures);
  status.outcome = PeerOutcome::LocalExchangeFailure;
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
    status.history_count_delta = Int128(result->history_len) - Int128(local_history_len);
    status.outcome = PeerOutcome::AuthenticatedImportReceipt;
    (*entry)->last_success = now;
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
  if (found != offers.end() && found->second.snapshot_sha256 == snapshot_sha256) {
    return found->second.operation_id;
  }
  auto token = random_token();
  if (!token) return Failure(token.error());
  offers.insert_or_assign(peer_id, Offer{snapshot_sha256, *token});
  return *token;
}

[[nodiscard]] std::expected<void, std::string> synchronize(Configuration configuration,
                                                           std::shared_ptr<Shared> shared) {
  const auto& peers = configuration.network.peers;
  DelayMap delays;
  OfferMap offers;
  for (;;) {
    for (const auto& peer : peers) {
      if (shared->stop.load()) return {};
      auto due = next_attempt(*shared, peer.replica_id);
      if (!due) return Failure(due.error());
      if (Clock::now() < *due) continue;
      if (auto ok = attempt(configuration, *shared, delays, offers, peer.replica_id); !ok) {
        return ok;
      }
    }
    if (shared->stop.load()) return {};
    std::this_thread::sleep_for(REPLICATION_PASS_SLEEP);
  }
}

}  // namespace corvane_manager_resident_lab
