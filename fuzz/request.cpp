// Feeds arbitrary bytes to the reader of a stored request (a receipt's
// request column), and restores an imported snapshot under a small fixed
// group as an import does.
//
// A request reads back to itself from its canonical JSON, which is what a
// replay is compared with. Exactly the requests that keep a receipt (observe
// and import) name an operation. Imported and checked snapshots keep the
// properties of snapshot_checks.h.
#include <string>
#include <variant>

#include "durable/request.h"
#include "fuzz_support.h"
#include "json_support.h"
#include "snapshot_checks.h"

namespace {

using corvane_fuzz::require;
using corvane_manager_ha_lab::durable::Request;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = corvane_fuzz::read_checked<Request>(corvane_fuzz::input_text(data, size));
  if (!request) return 0;
  const std::string* operation = corvane_manager_ha_lab::durable::operation_id(*request);
  if (const auto* observe = std::get_if<Request::Observe>(&request->value)) {
    require(operation == &observe->operation_id);
  } else if (const auto* import = std::get_if<Request::Import>(&request->value)) {
    require(operation == &import->operation_id);
    corvane_fuzz::check_restore(import->snapshot);
  } else {
    require(operation == nullptr);
    if (const auto* check = std::get_if<Request::CheckService>(&request->value)) {
      for (const auto& snapshot : check->snapshots) corvane_fuzz::check_restore(snapshot);
    }
  }
  return 0;
}
