// Feeds arbitrary bytes to the control socket's request reader, as any local
// client can.
//
// An accepted request is written canonically (as corvane-managerctl sends
// it: one object, "operation" first) and reads back to itself; a refusal
// carries the reader's message with a place inside the request.
#include <string>

#include "fuzz_support.h"
#include "json_support.h"
#include "lib/control.h"

namespace {

using corvane_fuzz::require;
using corvane_manager_resident_lab::Control;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = corvane_fuzz::input_text(data, size);
  auto control = Control::parse(input);
  auto typed = corvane_fuzz::read_checked<Control>(input);
  require(control.has_value() == typed.has_value());
  if (!control) {
    require(control.error() == typed.error().text());
    return 0;
  }
  require(*control == *typed);
  const std::string text = corvane_fuzz::require_canonical(*control);
  require(text.starts_with(R"({"operation":")"));
  return 0;
}
