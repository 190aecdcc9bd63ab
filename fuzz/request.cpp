// Feeds arbitrary bytes to the reader of a stored request (a receipt's
// request column), and restores an imported snapshot under a small fixed
// group as an import does.
//
// A request reads back to itself from its canonical JSON, which is what a
// replay is compared with. Exactly the requests that keep a receipt (observe
// and import) name an operation. A snapshot that restores yields a replica
// holding every fact it carried.
#include <string>
#include <variant>

#include "durable/request.h"
#include "durable/snapshot.h"
#include "fixed_group.h"
#include "fuzz_support.h"
#include "json_support.h"

namespace {

using corvane_fuzz::require;
using corvane_manager_ha_lab::durable::Request;

void check_import(const Request::Import& import) {
  auto restored = corvane_manager_ha_lab::durable::restore_snapshot(corvane_fuzz::fixed_topology(),
                                                                    import.snapshot);
  if (!restored) return;
  require(restored->replica_id == import.snapshot.replica_id);
  for (const auto& fact : import.snapshot.facts) {
    const auto held = restored->facts.find(fact.event_id);
    require(held != restored->facts.end() && held->second == fact);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = corvane_fuzz::read_checked<Request>(corvane_fuzz::input_text(data, size));
  if (!request) return 0;
  const std::string* operation = corvane_manager_ha_lab::durable::operation_id(*request);
  if (const auto* observe = std::get_if<Request::Observe>(&request->value)) {
    require(operation == &observe->operation_id);
  } else if (const auto* import = std::get_if<Request::Import>(&request->value)) {
    require(operation == &import->operation_id);
    check_import(*import);
  } else {
    require(operation == nullptr);
  }
  return 0;
}
