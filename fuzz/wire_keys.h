// The pair key the wire fuzzers sign and verify with (the one of the
// repository's test vectors, so that their messages verify), and the check
// that a code's input names the values it covers unambiguously.
//
// Pure; each fuzzer runs single-threaded.
#ifndef CORVANE_FUZZ_WIRE_KEYS_H
#define CORVANE_FUZZ_WIRE_KEYS_H

#include <string_view>

#include "fuzz_support.h"
#include "json_record.h"

namespace corvane_fuzz {

inline constexpr std::string_view TEST_KEY =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The array of values a code covers reads back as exactly `fields`: two
// messages that differ in a covered value never share a code's input.
template <class Fields>
void require_unambiguous_cover(const Fields& fields) {
  namespace json = corvane_manager_ha_lab::json;
  json::Writer w;
  json::write_values(w, fields);
  auto again = json::from_json<Fields>(w.text());
  require(again.has_value() && *again == fields);
}

}  // namespace corvane_fuzz

#endif
