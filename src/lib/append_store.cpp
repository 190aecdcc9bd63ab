/*
 * Turns one append request into a durable store execution and sorts the result into stored,
 * refused or uncertain. Each call opens the replica's store anew.
 */
#include "lib/append_store.h"

#include "durable/request.h"
#include "json_record.h"

namespace corvane_manager_resident_lab {

namespace durable = corvane_manager_ha_lab::durable;

[[nodiscard]] std::expected<durable::Store, durable::DurableError> store(
    const Configuration& configuration) {
  const auto& network = configuration.network;
  return durable::Store::open(network.database_path, network.manager, network.replica_id);
}

AppendCompletion append_observation_store(const Configuration& configuration,
                                          const AppendObservationRequest& request) {
  auto opened = store(configuration);
  // A store that will not open leaves the outcome unknown, so the answer is uncertain rather than
  // refused.
  if (!opened) return AppendUncertain{};
  const durable::Request observe{durable::Request::Observe{
      request.operation_id, request.scope, request.subject, request.exclusive_resource,
      request.active_claim.value_or(false), request.value}};
  auto executed = opened->execute_with_receipt(observe);
  if (!executed) {
    // Only the store's own rules give a final answer; corruption, storage and
    // audit failures leave the outcome unknown to the writer.
    if (executed.error().refusal()) return AppendRefused{};
    return AppendUncertain{};
  }
  // On success, the executed record is returned as its JSON text.
  return AppendStored{corvane_manager_ha_lab::json::to_json(*executed)};
}

}  // namespace corvane_manager_resident_lab
