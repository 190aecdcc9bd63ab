// Feeds arbitrary bytes to the reader of a stored response (a receipt's
// response column, which a replay hands back parsed).
//
// A response reads back to itself from its canonical JSON, the bytes a
// receipt's digest covers; a refusal names a place inside the text.
#include "durable/response.h"
#include "fuzz_support.h"
#include "json_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)corvane_fuzz::read_checked<corvane_manager_ha_lab::durable::Response>(
      corvane_fuzz::input_text(data, size));
  return 0;
}
