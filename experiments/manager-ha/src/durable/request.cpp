/*
 * Picks the operation identifier out of the request variants that carry one and returns a pointer
 * into the request itself.
 */
#include "durable/request.h"

namespace corvane_manager_ha_lab::durable {

const std::string* operation_id(const Request& request) {
  if (const auto* observe = std::get_if<Request::Observe>(&request.value)) {
    return &observe->operation_id;
  }
  if (const auto* import = std::get_if<Request::Import>(&request.value)) {
    return &import->operation_id;
  }
  return nullptr;
}

}  // namespace corvane_manager_ha_lab::durable
