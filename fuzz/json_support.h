// The properties every typed JSON reader must keep, whatever it reads.
//
// A value that was read writes canonical JSON that reads back to the same
// value and writes the same bytes again: stored bytes are hashed and
// compared, so one value must have exactly one written form. A refusal
// names a place that exists in the text it refused.
//
// Stateless; each fuzzer runs single-threaded.
#ifndef CORVANE_FUZZ_JSON_SUPPORT_H
#define CORVANE_FUZZ_JSON_SUPPORT_H

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "json_record.h"
#include "utf8.h"

namespace corvane_fuzz {

// `value` written, read back and written again: the same value, the same bytes.
template <class T>
std::string require_canonical(const T& value) {
  namespace json = corvane_manager_ha_lab::json;
  std::string text = json::to_json(value);
  require(corvane_manager_ha_lab::is_valid_utf8(text));
  auto again = json::from_json<T>(text);
  require(again.has_value());
  require(*again == value);
  require(json::to_json(*again) == text);
  return text;
}

// The refusal's line and column lie inside `text` (or just past its end).
inline void require_position_in(std::string_view text,
                                const corvane_manager_ha_lab::json::Position& position) {
  require(position.line >= 1 && position.column >= 1);
  std::size_t line_start = 0;
  for (std::size_t line = 1; line < position.line; ++line) {
    const std::size_t newline = text.find('\n', line_start);
    require(newline != std::string_view::npos);
    line_start = newline + 1;
  }
  const std::size_t line_end = std::min(text.find('\n', line_start), text.size());
  require(position.column - 1 <= line_end - line_start);
}

// Reads `text` as a T, checking the properties of whichever way it went.
template <class T>
std::expected<T, corvane_manager_ha_lab::json::Error> read_checked(std::string_view text) {
  auto value = corvane_manager_ha_lab::json::from_json<T>(text);
  if (value) {
    require_canonical(*value);
  } else {
    require_position_in(text, value.error().position);
  }
  return value;
}

}  // namespace corvane_fuzz

#endif
